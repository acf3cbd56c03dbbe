/*
 * Calls the layer only when its state differs from the one wanted.
 */
#include "core/LaunchAtLogin.h"

#include "platform/log/Log.h"
#include "platform/login/LoginItemLayer.h"

ZV_LOG_CATEGORY(lcLaunchAtLogin, "LaunchAtLogin")

namespace zv {

bool setLaunchAtLogin(LoginItemLayer& layer, bool enabled) {
  if (layer.isEnabled() == enabled) return enabled;
  if (const std::optional<QString> error = layer.setEnabled(enabled)) {
    qCCritical(lcLaunchAtLogin, "toggle failed: %s", qUtf8Printable(*error));
  }
  // Re-read, so a refused toggle returns the unchanged state.
  return layer.isEnabled();
}

}  // namespace zv
