#pragma once

#include "platform/hotkeys/HotKeyBackend.h"

#include <map>
#include <optional>

namespace zv {

// An in-memory backend for tests: records the registrations, can refuse them, and delivers the
// events a test sends, synchronously.
class FakeHotKeyBackend final : public HotKeyBackend {
 public:
  struct Grab {
    std::uint32_t keyCode;
    std::uint32_t modifiers;
    HotKeyID id;
  };

  // Set by the test: refuse registrations, or refuse to install the event handler.
  bool refuseRegistrations = false;
  bool refuseEventHandler = false;

  Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyID id) override {
    if (refuseRegistrations) return 0;
    grabs_[++lastRegistration_] = {keyCode, modifiers, id};
    return lastRegistration_;
  }
  void unregisterHotKey(Registration registration) override { grabs_.erase(registration); }
  bool installEventHandler(EventHandler handler) override {
    if (refuseEventHandler) return false;
    handler_ = std::move(handler);
    ++handlerInstalls;
    return true;
  }

  const std::map<Registration, Grab>& grabs() const { return grabs_; }
  int handlerInstalls = 0;

  // Delivers an event as the desktop would; false when no handler is installed or it was not ours.
  bool send(HotKeyID id, HotKeyEvent event) {
    if (!handler_) return false;
    auto handler = handler_;
    return handler(id, event);
  }
  // Presses or releases a registered combination; false when none matches.
  bool send(std::uint32_t keyCode, std::uint32_t modifiers, HotKeyEvent event) {
    const auto grab = find(keyCode, modifiers);
    return grab && send(grab->id, event);
  }
  std::optional<Grab> find(std::uint32_t keyCode, std::uint32_t modifiers) const {
    for (const auto& [registration, grab] : grabs_) {
      if (grab.keyCode == keyCode && grab.modifiers == modifiers) return grab;
    }
    return std::nullopt;
  }

 private:
  std::map<Registration, Grab> grabs_;
  Registration lastRegistration_ = 0;
  EventHandler handler_;
};

}  // namespace zv
