#pragma once

#include "platform/hotkeys/HotKeyBackend.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace zv {

// Global hot keys on X11: each registration is a passive key grab on the root window of its own
// connection to the display, made for every keycode that produces the combination's key and again
// with CapsLock and NumLock on, so that a lock does not disable the hot key. Stored combinations
// are mapped to X11 by x11KeysymForKeyCode() and x11ModifiersForCarbon() (command is Super,
// option Alt, control Ctrl, shift Shift).
//
// A press that activates a grab is reported once; auto-repeat while it is held is not reported
// (XKB's detectable auto-repeat, or, where the server lacks it, by dropping the release/press pairs
// that auto-repeat makes). The release of the grabbed key is reported whatever the modifiers are by
// then.
//
// Without a usable X11 display (a Wayland session, no DISPLAY, a display that cannot be reached or
// a lost connection) every registration fails with a log line naming the reason; nothing else
// changes, and the application goes on without global hot keys. A combination that another
// client holds fails the same way.
//
// Main thread only; needs a running Qt event loop, which delivers the events.
class X11HotKeyBackend final : public QObject, public HotKeyBackend {
  Q_OBJECT

 public:
  struct Options {
    // The display to use, e.g. ":1". Empty: the session's display (DISPLAY), none in a Wayland
    // session.
    QByteArray displayName = {};
    // Tests turn it off to exercise the fallback that pairs auto-repeat releases and presses.
    bool detectableAutoRepeat = true;
  };

  X11HotKeyBackend();
  explicit X11HotKeyBackend(Options options, QObject* parent = nullptr);
  ~X11HotKeyBackend() override;

  bool isAvailable() const;
  // Why there are no global hot keys; empty while they are available.
  QString unavailableReason() const;

  Registration registerHotKey(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers,
                              HotKeyID id) override;
  void unregisterHotKey(Registration registration) override;
  bool installEventHandler(EventHandler handler) override;

 private:
  struct Impl;
  void processEvents();

  std::unique_ptr<Impl> d_;
};

}  // namespace zv
