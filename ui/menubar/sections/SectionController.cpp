/*
 * Relays AppState changes to section views as a single changed signal, and converts menu entries
 * into lists QML can read.
 */
#include "ui/menubar/sections/SectionController.h"

#include <QVariantMap>

namespace zv::ui {

void SectionController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) state_->disconnect(this);
  state_ = state;
  // Every AppState change is forwarded; a state swap also emits changed so that bindings read the
  // values again.
  if (state_) connect(state_, &AppState::changed, this, &SectionController::changed);
  Q_EMIT appStateChanged();
  Q_EMIT changed();
}

QVariantList menuVariant(const std::vector<MenuEntry>& entries) {
  QVariantList list;
  for (const MenuEntry& e : entries) {
    // Each entry becomes a map with all five keys, dividers included, so every map has the same
    // keys.
    list.append(QVariantMap{{QStringLiteral("divider"), e.divider},
                            {QStringLiteral("title"), e.title},
                            {QStringLiteral("checked"), e.checked},
                            {QStringLiteral("action"), e.action},
                            {QStringLiteral("value"), e.value}});
  }
  return list;
}

}  // namespace zv::ui
