// The X11 hot-key backend on a private X server, typed at through XTEST.

#include "core/hotkey/Key.h"
#include "platform/hotkeys/X11HotKeyBackend.h"
#include "platform/hotkeys/X11KeyMap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/XTestKeyboard.h"
#include "tests/support/XvfbServer.h"

#include <QTest>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <vector>

namespace zv {
namespace {

// Carbon key codes: 9 is the code x11KeysymForKeyCode maps to XK_v, as checked below, and 11 is
// the one registered wherever the tests type XK_b, as tapMarker does.
constexpr std::uint32_t kV = 9, kB = 11;
// Shift plus Command, which the backend grabs as Shift plus Super, so typing Super_L, Shift_L and
// v fires it.
constexpr std::uint32_t kShiftCommand = carbon::shiftKey | carbon::cmdKey;

// A keysym of 0 means the key code has no X11 counterpart; among all keys only Key::function gets
// it, and the raw codes 52 and 127 get it too.
TEST(X11KeyMap, EveryKeyButFunctionHasAKeysym) {
  for (Key key : allKeys()) {
    const std::uint32_t keysym = x11KeysymForKeyCode(carbonKeyCode(key));
    if (key == Key::function) {
      EXPECT_EQ(keysym, 0u);
    } else {
      EXPECT_NE(keysym, 0u) << carbonKeyCode(key);
    }
  }
  EXPECT_EQ(x11KeysymForKeyCode(kV), std::uint32_t(XK_v));
  EXPECT_EQ(x11KeysymForKeyCode(51), std::uint32_t(XK_BackSpace));
  EXPECT_EQ(x11KeysymForKeyCode(52), 0u);
  EXPECT_EQ(x11KeysymForKeyCode(127), 0u);
}

// Super, Alt and NumLock sit on whichever of MOD_MASK_1 to 5 the server's modifier map gives them,
// so they come in as masks; Control and Shift are fixed core masks. The last check combines bits
// and expects only the four modifier masks back, with no Lock bit.
TEST(X11KeyMap, CommandIsSuperOptionIsAltControlIsCtrlShiftIsShift) {
  const X11ModifierMasks masks{.super = XCB_MOD_MASK_4, .alt = XCB_MOD_MASK_1, .numLock = XCB_MOD_MASK_2};
  EXPECT_EQ(x11ModifiersForCarbon(carbon::cmdKey, masks), XCB_MOD_MASK_4);
  EXPECT_EQ(x11ModifiersForCarbon(carbon::optionKey, masks), XCB_MOD_MASK_1);
  EXPECT_EQ(x11ModifiersForCarbon(carbon::controlKey, masks), XCB_MOD_MASK_CONTROL);
  EXPECT_EQ(x11ModifiersForCarbon(carbon::shiftKey, masks), XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(x11ModifiersForCarbon(0x1B00 | 0x400, masks),
            XCB_MOD_MASK_4 | XCB_MOD_MASK_1 | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT);
}

// Sets or removes an environment variable for the test's duration.
class ScopedEnv {
 public:
  // qgetenv returns an empty array both for an unset and for an empty variable, so had_ records
  // which it was; a null value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name), old_(qgetenv(name)), had_(qEnvironmentVariableIsSet(name)) {
    value ? qputenv(name, value) : qunsetenv(name);
  }
  // Puts the old value back, or unsets the variable if it was not set before.
  ~ScopedEnv() { had_ ? qputenv(name_, old_) : qunsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals passed here
  // do.
  const char* name_;
  QByteArray old_;
  bool had_;
};

// XDG_SESSION_TYPE is unset in every row so that only WAYLAND_DISPLAY and DISPLAY decide; the last
// row leaves DISPLAY unset and names a display through the options instead, one expected to have
// no server.
TEST(X11HotKeyBackendWithoutDisplay, RegistrationFailsWithALogLineNamingTheReason) {
  const struct {
    const char* name;
    const char* wayland;
    const char* display;
    QByteArray displayName;
    const char* reason;
  } rows[] = {
      {"Wayland session", "wayland-0", ":0", {}, "Wayland session"},
      {"no DISPLAY", nullptr, nullptr, {}, "DISPLAY is not set"},
      {"unreachable display", nullptr, nullptr, ":4711", "cannot be reached"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // These objects die at the end of each iteration, in reverse order, so every row starts from
    // the environment the test was run with.
    ScopedEnv wayland("WAYLAND_DISPLAY", row.wayland);
    ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    ScopedEnv display("DISPLAY", row.display);
    test::LogCapture log;
    X11HotKeyBackend backend({.displayName = row.displayName});
    EXPECT_FALSE(backend.isAvailable());
    // 0 is registerHotKey's failure result; a successful registration returns a nonzero handle for
    // unregisterHotKey.
    EXPECT_EQ(backend.registerHotKey(kV, kShiftCommand, {1, 1}), 0u);
    EXPECT_TRUE(log.contains("not registered", "dev.kelmor.zorvane.HotKey")) << log.text().toStdString();
    EXPECT_TRUE(log.contains(row.reason)) << log.text().toStdString();
  }
}

// Each test gets its own Xvfb, an XTEST keyboard on it and a backend whose handler appends to
// events. Members are destroyed in reverse order, so backend and keyboard go before the server
// they talk to.
class X11HotKeyBackendTest : public ::testing::Test {
 protected:
  struct Event {
    HotKeyID id;
    HotKeyEvent kind;
    bool operator==(const Event&) const = default;
  };

  void SetUp() override {
    ASSERT_TRUE(xvfb.isRunning()) << xvfb.error().toStdString();
    keyboard = std::make_unique<test::XTestKeyboard>(xvfb.displayName());
    ASSERT_TRUE(keyboard->isConnected());
    // Every test begins with detectable auto-repeat; AutoRepeatIsNeitherAPressNorARelease also
    // starts the other mode.
    start(true);
  }

  void start(bool detectableAutoRepeat) {
    // The old backend is destroyed before the new one is built, so two never exist on the server
    // at once.
    backend.reset();
    backend = std::make_unique<X11HotKeyBackend>(
        X11HotKeyBackend::Options{.displayName = xvfb.displayName(), .detectableAutoRepeat = detectableAutoRepeat});
    ASSERT_TRUE(backend->isAvailable());
    ASSERT_TRUE(backend->installEventHandler([this](HotKeyID id, HotKeyEvent kind) {
      events.push_back({id, kind});
      return true;
    }));
  }

  bool waitForEvents(std::size_t n) {
    // qWaitFor keeps processing Qt events while it polls, and gives false after 5 seconds without
    // n events.
    return QTest::qWaitFor([&] { return events.size() >= n; }, 5000);
  }

  // A tap of B with Super: a marker that every event typed before it has reached the backend.
  void tapMarker() {
    // Works only after the caller has registered kB with Command; the two events counted are that
    // registration's press and release.
    const std::size_t before = events.size();
    keyboard->tap({XK_Super_L, XK_b});
    ASSERT_TRUE(waitForEvents(before + 2));
  }

  test::XvfbServer xvfb;
  std::unique_ptr<test::XTestKeyboard> keyboard;
  std::unique_ptr<X11HotKeyBackend> backend;
  std::vector<Event> events;
};

TEST_F(X11HotKeyBackendTest, APressAndAReleaseCarryTheRegistrationsId) {
  // The HotKeyID given at registration, not the returned handle, is what the handler sees on both
  // events.
  ASSERT_NE(backend->registerHotKey(kV, kShiftCommand, {7, 42}), 0u);
  keyboard->tap({XK_Super_L, XK_Shift_L, XK_v});
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events, (std::vector<Event>{{{7, 42}, HotKeyEvent::pressed}, {{7, 42}, HotKeyEvent::released}}));
}

TEST_F(X11HotKeyBackendTest, CapsLockAndNumLockDoNotDisableTheHotKey) {
  ASSERT_NE(backend->registerHotKey(kV, kShiftCommand, {1, 1}), 0u);
  // Each lock is turned on, the combination typed, and the lock turned off again; a lock adds its
  // mask to the key state, so the grab has to cover those variants.
  for (std::uint32_t lock : {XK_Caps_Lock, XK_Num_Lock}) {
    keyboard->tap({lock});  // on
    const std::size_t before = events.size();
    keyboard->tap({XK_Super_L, XK_Shift_L, XK_v});
    EXPECT_TRUE(waitForEvents(before + 2)) << lock;
    keyboard->tap({lock});  // off again
  }
  keyboard->tap({XK_Caps_Lock});
  keyboard->tap({XK_Num_Lock});
  const std::size_t before = events.size();
  keyboard->tap({XK_Super_L, XK_Shift_L, XK_v});
  EXPECT_TRUE(waitForEvents(before + 2)) << "both locks on";
  keyboard->tap({XK_Caps_Lock});
  keyboard->tap({XK_Num_Lock});
}

TEST_F(X11HotKeyBackendTest, TheReleaseCountsAlsoWhenTheModifiersWentFirst) {
  ASSERT_NE(backend->registerHotKey(kV, kShiftCommand, {1, 1}), 0u);
  keyboard->press(XK_Super_L);
  keyboard->press(XK_Shift_L);
  keyboard->press(XK_v);
  keyboard->release(XK_Shift_L);
  keyboard->release(XK_Super_L);
  keyboard->release(XK_v);
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events.back().kind, HotKeyEvent::released);
}

// Xvfb repeats held keys, also those that XTEST holds: without that the next test shows nothing.
TEST_F(X11HotKeyBackendTest, TheTestServerRepeatsHeldKeys) {
  xcb_connection_t* c = keyboard->connection();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const xcb_keycode_t f5 = keyboard->keycode(XK_F5);
  // A grab of F5 on the keyboard connection's root window sends its key events to that connection;
  // the check's result, error or null, is freed.
  std::free(xcb_request_check(c, xcb_grab_key_checked(c, 0, root, 0, f5, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)));
  keyboard->press(XK_F5);
  QTest::qWait(10 * test::XvfbServer::kAutoRepeatDelayMs);
  keyboard->release(XK_F5);
  int presses = 0;
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    // The high bit of response_type marks events sent by SendEvent; masking it counts those
    // presses too.
    presses += (ev->response_type & 0x7f) == XCB_KEY_PRESS;
    std::free(ev);
  }
  EXPECT_GT(presses, 2);
}

TEST_F(X11HotKeyBackendTest, AutoRepeatIsNeitherAPressNorARelease) {
  // With detectable auto-repeat a held key repeats as presses only, without it as release and
  // press pairs; either way one press and one release are expected.
  for (bool detectable : {true, false}) {
    SCOPED_TRACE(detectable ? "detectable auto-repeat" : "paired releases and presses");
    start(detectable);
    events.clear();
    ASSERT_NE(backend->registerHotKey(kV, kShiftCommand, {1, 1}), 0u);
    keyboard->press(XK_Super_L);
    keyboard->press(XK_Shift_L);
    keyboard->press(XK_v);
    QTest::qWait(10 * test::XvfbServer::kAutoRepeatDelayMs);
    keyboard->release(XK_v);
    keyboard->release(XK_Shift_L);
    keyboard->release(XK_Super_L);
    ASSERT_TRUE(waitForEvents(2));
    ASSERT_NE(backend->registerHotKey(kB, carbon::cmdKey, {1, 2}), 0u);
    // The marker's two events come after any repeat still queued, so the comparison sees the whole
    // sequence.
    tapMarker();
    EXPECT_EQ(events, (std::vector<Event>{{{1, 1}, HotKeyEvent::pressed},
                                          {{1, 1}, HotKeyEvent::released},
                                          {{1, 2}, HotKeyEvent::pressed},
                                          {{1, 2}, HotKeyEvent::released}}));
  }
}

TEST_F(X11HotKeyBackendTest, AnUnregisteredCombinationNoLongerFires) {
  const auto registration = backend->registerHotKey(kV, kShiftCommand, {1, 1});
  ASSERT_NE(registration, 0u);
  ASSERT_NE(backend->registerHotKey(kB, carbon::cmdKey, {1, 2}), 0u);
  // Only the first registration goes; kB with Command stays for the marker, whose two events must
  // then be the only ones.
  backend->unregisterHotKey(registration);
  keyboard->tap({XK_Super_L, XK_Shift_L, XK_v});
  tapMarker();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, (HotKeyID{1, 2}));
}

TEST_F(X11HotKeyBackendTest, ACombinationHeldByAnotherClientIsRefusedAndLeavesNoGrabBehind) {
  // Another client holds Super+Shift+V without locks.
  xcb_connection_t* other = xcb_connect(xvfb.displayName().constData(), nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  const xcb_keycode_t v = keyboard->keycode(XK_v);
  // Super+Shift only, with no Lock or NumLock bits, so the backend's lock variants of the same key
  // do not collide with it.
  const auto superShift = std::uint16_t(XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT);
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 0, root, superShift, v, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC)),
            nullptr);

  test::LogCapture log;
  // Registration fails as a whole when one of its variants is taken.
  EXPECT_EQ(backend->registerHotKey(kV, kShiftCommand, {1, 1}), 0u);
  EXPECT_TRUE(log.contains("another application holds this combination")) << log.text().toStdString();

  // The lock variants that our grab did get were given back: the other client can take them.
  xcb_generic_error_t* error = xcb_request_check(
      other, xcb_grab_key_checked(other, 0, root, std::uint16_t(superShift | XCB_MOD_MASK_LOCK), v,
                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  // A null error means the other client got the CapsLock variant, so the backend kept no grab of
  // it.
  EXPECT_EQ(error, nullptr);
  std::free(error);
  xcb_disconnect(other);
}

TEST_F(X11HotKeyBackendTest, ALostConnectionEndsTheHoldAndLaterRegistrationsFail) {
  ASSERT_NE(backend->registerHotKey(kV, kShiftCommand, {1, 1}), 0u);
  keyboard->press(XK_Super_L);
  keyboard->press(XK_Shift_L);
  keyboard->press(XK_v);
  ASSERT_TRUE(waitForEvents(1));

  test::LogCapture log;
  xvfb.stop();
  // The second event is the release the backend reports for the held key once the connection is
  // gone.
  ASSERT_TRUE(waitForEvents(2));
  EXPECT_EQ(events.back(), (Event{{1, 1}, HotKeyEvent::released}));
  EXPECT_FALSE(backend->isAvailable());
  EXPECT_EQ(backend->registerHotKey(kB, carbon::cmdKey, {1, 2}), 0u);
  EXPECT_TRUE(log.contains("connection to the X11 display was lost")) << log.text().toStdString();
}

TEST_F(X11HotKeyBackendTest, KeysWithoutAnX11KeyAreRefused) {
  test::LogCapture log;
  // Key::function has no keysym at all; Key::section has one, and the different log line shows the
  // refusal comes from finding no keycode for it.
  EXPECT_EQ(backend->registerHotKey(carbonKeyCode(Key::function), 0, {1, 1}), 0u);
  EXPECT_TRUE(log.contains("no X11 counterpart")) << log.text().toStdString();
  // The section sign is on no key of the server's US layout.
  EXPECT_EQ(backend->registerHotKey(carbonKeyCode(Key::section), 0, {1, 2}), 0u);
  EXPECT_TRUE(log.contains("no key of this keyboard produces it")) << log.text().toStdString();
}

}  // namespace
}  // namespace zv
