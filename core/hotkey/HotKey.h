#pragma once

#include "core/hotkey/KeyCombo.h"
#include "platform/hotkeys/HotKeyBackend.h"

#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace zv {

class HotKey;

// Keeps the registrations of the process's hot keys with the desktop's hot-key backend and
// dispatches the backend's events to the right HotKey. Every registration gets a new id (1, 2, ...,
// never reused) that its events carry back together with the signature "Vqrx".
//
// A registration that the backend refuses is kept as a record without a system registration: its
// hot key exists but never fires, and nothing is reported here (the backend logs why). The event
// handler is installed at the first successful registration, and again at a later one only if
// installing failed before.
//
// Main thread only. `backend` may be null (no global hot keys at all: every registration is
// refused); it must outlive the controller, and every HotKey must be gone before the controller.
class HotKeysController {
 public:
  static constexpr std::uint32_t hotKeySignature = ('V' << 24) | ('q' << 16) | ('r' << 8) | 'x';

  explicit HotKeysController(HotKeyBackend* backend);
  ~HotKeysController();
  HotKeysController(const HotKeysController&) = delete;
  HotKeysController& operator=(const HotKeysController&) = delete;

  // For tests and diagnostics: the last id handed out, the number of records, and a hot key's id
  // and whether the backend accepted it.
  std::uint32_t lastCarbonID() const { return lastCarbonID_; }
  std::size_t recordCount() const { return boxesByCarbonID_.size(); }
  std::optional<std::uint32_t> carbonID(const HotKey& hotKey) const;
  bool isRegisteredWithSystem(const HotKey& hotKey) const;

  // The backend's event entry: true when the event was ours and a handler ran.
  bool handleHotKeyEvent(HotKeyID id, HotKeyEvent event);

 private:
  friend class HotKey;

  struct HotKeyBox {
    QUuid identifier;
    HotKey* hotKey;  // the box is erased when the hot key is unregistered
    std::uint32_t carbonHotKeyID;
    HotKeyBackend::Registration carbonEventHotKey = 0;
  };

  void registerHotKey(HotKey& hotKey);
  void unregisterHotKey(HotKey& hotKey);
  HotKeyBox* findBox(const HotKey& hotKey) const;
  HotKey* registeredHotKey(std::uint32_t carbonID) const;

  HotKeyBackend* const backend_;
  std::map<std::uint32_t, std::unique_ptr<HotKeyBox>> boxesByCarbonID_;
  std::uint32_t lastCarbonID_ = 0;
  bool installedEventHandler_ = false;
};

// One global hot key: registered from its creation until it is paused or destroyed, so its owner
// controls the registration by holding or dropping it. Its handlers run on the main thread, from
// the event loop, on a press and a release of the combination.
//
// Main thread only. The controller must outlive the hot key.
class HotKey {
 public:
  using Handler = std::function<void()>;

  HotKey(HotKeysController& controller, KeyCombo keyCombo, Handler keyDownHandler = {},
         Handler keyUpHandler = {});
  HotKey(HotKeysController& controller, std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers,
         Handler keyDownHandler = {}, Handler keyUpHandler = {});
  HotKey(HotKeysController& controller, Key key, ModifierFlags modifiers, Handler keyDownHandler = {},
         Handler keyUpHandler = {});
  ~HotKey();
  HotKey(const HotKey&) = delete;
  HotKey& operator=(const HotKey&) = delete;

  const QUuid& identifier() const { return identifier_; }
  const KeyCombo& keyCombo() const { return keyCombo_; }

  // Read when an event arrives; may be replaced at any time.
  Handler keyDownHandler;
  Handler keyUpHandler;

  // Pausing unregisters the hot key; resuming registers it again, under a new id. Every write acts;
  // a second pause or resume finds nothing to do.
  bool isPaused() const { return isPaused_; }
  void setPaused(bool paused);

 private:
  HotKeysController& controller_;
  const QUuid identifier_;
  const KeyCombo keyCombo_;
  bool isPaused_ = false;
};

}  // namespace zv
