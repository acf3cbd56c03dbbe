/*
 * Turns the stored push-to-talk key code into a permitted key and keeps one HotKey for the stored
 * combination, rebuilt whenever either setting changes. The hot key's handlers set a holding flag
 * and mirror it into AppState. A press also empties the audio bridge's queue.
 */
#include "core/hotkey/PushToTalk.h"

#include "model/AppSettings.h"
#include "core/AppState.h"
#include "engine/AudioBridge.h"

#include <algorithm>
#include <array>

namespace zv {

namespace {

// Only membership is tested, with std::find, so the order of the entries does not matter.
constexpr std::array kPushToTalkKeys{
    Key::a, Key::s, Key::d, Key::f, Key::h, Key::g, Key::z, Key::x, Key::c, Key::v, Key::b, Key::q, Key::w,
    Key::e, Key::r, Key::y, Key::t, Key::o, Key::u, Key::i, Key::p, Key::l, Key::j, Key::k, Key::n, Key::m,
    Key::one, Key::two, Key::three, Key::four, Key::six, Key::five, Key::nine, Key::seven, Key::eight,
    Key::zero,
    Key::return_, Key::tab, Key::space,
    Key::f5, Key::f6, Key::f7, Key::f3, Key::f8, Key::f9, Key::f11, Key::f10, Key::f12, Key::f4, Key::f2,
    Key::f1,
};
// Guards the size of the set, so adding or removing a key means updating this count too.
static_assert(kPushToTalkKeys.size() == 51);

}  // namespace

// Two steps: code to key, then membership in the permitted set. For example, 49 gives space, while
// 123 gives leftArrow, which is not permitted, so the result is none.
std::optional<Key> pushToTalkKey(std::uint32_t keyCode) {
  const auto key = keyFromCarbonKeyCode(keyCode);
  if (!key || std::find(kPushToTalkKeys.begin(), kPushToTalkKeys.end(), *key) == kPushToTalkKeys.end()) {
    return std::nullopt;
  }
  return key;
}

PushToTalk::PushToTalk(AppState* state, AudioBridge* bridge, QObject* parent)
    : QObject(parent), state_(state), bridge_(bridge), settings_(&state->settings()), hotKeys_(state->hotKeys()) {
  registerHotKey();
  // Qt signals fire on changes only, so the combination current now causes no registration.
  connect(settings_, &AppSettings::pttKeyCodeChanged, this, &PushToTalk::registerHotKey);
  connect(settings_, &AppSettings::pttModifiersChanged, this, &PushToTalk::registerHotKey);
}

PushToTalk::~PushToTalk() = default;

void PushToTalk::registerHotKey() {
  // The old hot key is destroyed, and so unregistered, before a new one is registered.
  hotKey_.reset();
  if (holding_) {
    // The old combination's release can no longer arrive.
    holding_ = false;
    if (state_) state_->setPttHeld(false);
  }
  // If the settings object is gone, no hot key is registered.
  if (!settings_) return;
  const auto key = pushToTalkKey(settings_->pttKeyCode());
  if (!key) return;
  // The constructor registers with the controller. If the backend refuses, the object still
  // exists, so hotKey() is non-null but never fires.
  auto hotKey = std::make_unique<HotKey>(hotKeys_, *key, ModifierFlags(settings_->pttModifiers()));
  // The QPointer makes the handler do nothing once this object is gone.
  hotKey->keyDownHandler = [self = QPointer(this)] {
    if (self) self->handleKeyDown();
  };
  hotKey->keyUpHandler = [self = QPointer(this)] {
    if (self) self->handleKeyUp();
  };
  hotKey_ = std::move(hotKey);
}

void PushToTalk::handleKeyDown() {
  holding_ = true;
  if (state_) state_->setPttHeld(true);
  // Drops queued audio that has not yet been written, so a press cuts off pending speech.
  if (bridge_) bridge_->clear();
}

void PushToTalk::handleKeyUp() {
  holding_ = false;
  if (state_) state_->setPttHeld(false);
}

}  // namespace zv
