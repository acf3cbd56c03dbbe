#pragma once

#include "core/hotkey/HotKey.h"
#include "core/hotkey/Key.h"

#include <QObject>
#include <QPointer>

#include <memory>
#include <optional>

namespace zv {

class AppSettings;
class AppState;
class AudioBridge;

// The key of a stored push-to-talk key code: letters, digits, return, tab, space and F1 to F12.
// Every other code, arrows, keypad and punctuation included, has none, and so no hot key.
std::optional<Key> pushToTalkKey(std::uint32_t keyCode);

// Turns the push-to-talk combination of the settings (pttKeyCode, pttModifiers) into a global hot
// key. While it is held, AppState::pttHeld() is true; a press also empties the ring writer's queue,
// dropping agent speech that is queued but not yet written. Every change of the stored combination
// registers it again at once; replacing the combination while it is held ends the hold, as its
// release would never be reported.
//
// A combination that can't be registered (a key without a mapping, a combination the desktop
// refuses, no global hot keys) leaves push-to-talk without a hot key; nothing is shown.
//
// Main thread only. `state` must not be null at construction; afterwards it and its settings are
// held weakly. The state's hot-key controller and `bridge` must outlive this object (the state owns
// all three and destroys this object first).
class PushToTalk final : public QObject {
  Q_OBJECT

 public:
  PushToTalk(AppState* state, AudioBridge* bridge, QObject* parent = nullptr);
  ~PushToTalk() override;

  // Drops the current hot key and registers the stored combination.
  void registerHotKey();

  // The registered hot key; null when the stored key code has none.
  const HotKey* hotKey() const { return hotKey_.get(); }

  void handleKeyDown();
  void handleKeyUp();

 private:
  std::unique_ptr<HotKey> hotKey_;
  QPointer<AppState> state_;
  AudioBridge* const bridge_;
  QPointer<AppSettings> settings_;
  HotKeysController& hotKeys_;
  // The hot key was pressed and not yet released.
  bool holding_ = false;
};

}  // namespace zv
