// Push-to-talk: the stored combination as a global hot key that holds the flag and empties the ring
// writer's queue. First over the fake backend, then end to end on a private X server.

#include "app/AppDelegate.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/hotkeys/FakeHotKeyBackend.h"
#include "platform/hotkeys/X11HotKeyBackend.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XTestKeyboard.h"
#include "tests/support/XvfbServer.h"

#include <QSignalSpy>
#include <QTest>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <vector>

namespace zv {
namespace {

// The Carbon form of the default push-to-talk modifiers, used for lookups and sends in the fake
// backend.
constexpr std::uint32_t kShiftCommand = carbon::shiftKey | carbon::cmdKey;

// pushToTalkKey maps a code to the key with that same code, and only for 51 codes up to 130: 26
// letters, 10 digits, return, tab, space and the 12 keys F1 to F12.
TEST(PushToTalkKey, MapsLettersDigitsReturnTabSpaceAndF1ToF12ToTheirOwnCodes) {
  int mapped = 0;
  for (std::uint32_t code = 0; code <= 130; ++code) {
    if (const auto key = pushToTalkKey(code)) {
      EXPECT_EQ(carbonKeyCode(*key), code);
      ++mapped;
    }
  }
  EXPECT_EQ(mapped, 51);
  EXPECT_EQ(pushToTalkKey(9), Key::v);
  EXPECT_EQ(pushToTalkKey(49), Key::space);
  EXPECT_EQ(pushToTalkKey(122), Key::f1);
}

// Constant non-zero samples, since only the queued counts matter.
std::vector<float> samples(std::size_t n) { return std::vector<float>(n, 0.25f); }

// Members are built in declaration order, so state is constructed after e and backend, which it is
// built from. settings and bridge are references into state.
class PushToTalkFake : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  MemoryDefaultsStore& defaults = e.defaults;
  FakeHotKeyBackend backend;
  AppState state{e.env(&backend)};
  AppSettings& settings = state.settings();
  AudioBridge& bridge = state.audioBridge();

  // Sends by combination rather than by id, so tests need not know which id the current
  // registration holds.
  bool send(std::uint32_t code, std::uint32_t modifiers, HotKeyEvent event) {
    return backend.send(code, modifiers, event);
  }
};

// The state has no push-to-talk until launch finishes. Launch registers code 9, V, with shift and
// command.
TEST_F(PushToTalkFake, TheLaunchSequenceRegistersTheDefaultVWithShiftAndCommand) {
  AppDelegate delegate(e.env(&backend));
  EXPECT_EQ(delegate.state().pushToTalk(), nullptr);
  delegate.applicationDidFinishLaunching();
  ASSERT_NE(delegate.state().pushToTalk(), nullptr);
  ASSERT_EQ(backend.grabs().size(), 1u);
  EXPECT_TRUE(backend.find(9, kShiftCommand));
}

// An existing PushToTalk applies the stored code at once. Every code outside the mapped set leaves
// no hot key and no grab.
TEST_F(PushToTalkFake, KeyCodesWithoutAMappingLeaveNoHotKey) {
  PushToTalk ptt(&state, &bridge);
  for (std::uint32_t code : {27u, 53u, 10u, 55u, 123u, 126u, 127u, 200u, 0xFFFFFFFFu}) {
    settings.setPttKeyCode(code);
    EXPECT_EQ(ptt.hotKey(), nullptr) << code;
    EXPECT_TRUE(backend.grabs().empty()) << code;
  }
}

// The constructor reads the settings stored before it, so modifiers 0 register the bare key.
TEST_F(PushToTalkFake, ModifiersZeroRegistersTheBareKey) {
  settings.setPttModifiers(0);
  PushToTalk ptt(&state, &bridge);
  EXPECT_TRUE(backend.find(9, 0));
}

// The press sets the hold and empties the 480 queued samples. The 240 pushed afterwards survive
// the release, and pttHeldChanged fires once for each change.
TEST_F(PushToTalkFake, APressHoldsAndEmptiesTheQueueOnceAndTheReleaseEndsTheHold) {
  PushToTalk ptt(&state, &bridge);
  bridge.push(samples(480));
  QSignalSpy held(&state, &AppState::pttHeldChanged);

  EXPECT_TRUE(send(9, kShiftCommand, HotKeyEvent::pressed));
  EXPECT_TRUE(state.pttHeld());
  EXPECT_EQ(bridge.queuedSamples(), 0u);

  bridge.push(samples(240));
  EXPECT_TRUE(send(9, kShiftCommand, HotKeyEvent::released));
  EXPECT_FALSE(state.pttHeld());
  EXPECT_EQ(bridge.queuedSamples(), 240u) << "the release does not empty the queue";
  EXPECT_EQ(held.size(), 2);
}

// Changing the modifiers re-registers at once. A single grab remains, and the old combination is
// no longer handled.
TEST_F(PushToTalkFake, ChangingTheModifiersMovesTheHotKeyAtOnce) {
  PushToTalk ptt(&state, &bridge);
  settings.setPttModifiers(kModifierControl | kModifierOption);
  EXPECT_EQ(backend.grabs().size(), 1u);
  EXPECT_FALSE(send(9, kShiftCommand, HotKeyEvent::pressed)) << "the old combination still fires";
  EXPECT_FALSE(state.pttHeld());
  EXPECT_TRUE(send(9, carbon::controlKey | carbon::optionKey, HotKeyEvent::pressed));
  EXPECT_TRUE(state.pttHeld());
}

// Each setter re-registers on its own, using two new ids. Only the final grab, code 11 with
// control, remains.
TEST_F(PushToTalkFake, StoringKeyAndModifiersRegistersTwiceEndingWithBoth) {
  PushToTalk ptt(&state, &bridge);
  const std::uint32_t before = state.hotKeys().lastCarbonID();
  settings.setPttKeyCode(11);
  settings.setPttModifiers(kModifierControl);
  EXPECT_EQ(state.hotKeys().lastCarbonID(), before + 2);
  ASSERT_EQ(backend.grabs().size(), 1u);
  EXPECT_TRUE(backend.find(11, carbon::controlKey));
}

// Replacing the combination while the hot key holds ends the hold.
TEST_F(PushToTalkFake, ReplacingTheCombinationWhileHeldEndsTheHold) {
  PushToTalk ptt(&state, &bridge);
  send(9, kShiftCommand, HotKeyEvent::pressed);
  ASSERT_TRUE(state.pttHeld());
  settings.setPttKeyCode(11);
  EXPECT_FALSE(state.pttHeld());
}

// A hold set directly on the state, not through the hot key, survives re-registration.
TEST_F(PushToTalkFake, ReplacingTheCombinationLeavesTheHoldButtonsHoldAlone) {
  PushToTalk ptt(&state, &bridge);
  state.setPttHeld(true);  // the popover's hold button
  settings.setPttKeyCode(11);
  EXPECT_TRUE(state.pttHeld());
}

// Without a backend, launch still creates push-to-talk, but its hot key is not registered with the
// system.
TEST(PushToTalkWithoutHotKeys, TheApplicationLaunchesWithoutABackend) {
  test::TestEnvironment e;
  AppDelegate delegate(e.env());
  delegate.applicationDidFinishLaunching();
  ASSERT_NE(delegate.state().pushToTalk(), nullptr);
  EXPECT_FALSE(delegate.state().hotKeys().isRegisteredWithSystem(*delegate.state().pushToTalk()->hotKey()));
}

// End to end: the launch sequence on a private X server, typed at through XTEST.
class PushToTalkX11 : public ::testing::Test {
 protected:
  // The backend connects to the private server's display. The launch registers the hot key before
  // the keyboard types. The spy is attached after launch, so its count starts at zero.
  void SetUp() override {
    ASSERT_TRUE(xvfb.isRunning()) << xvfb.error().toStdString();
    backend = std::make_unique<X11HotKeyBackend>(X11HotKeyBackend::Options{.displayName = xvfb.displayName()});
    ASSERT_TRUE(backend->isAvailable()) << backend->unavailableReason().toStdString();
    delegate = std::make_unique<AppDelegate>(
        e.env(backend.get()));
    delegate->applicationDidFinishLaunching();
    keyboard = std::make_unique<test::XTestKeyboard>(xvfb.displayName());
    ASSERT_TRUE(keyboard->isConnected());
    held = std::make_unique<QSignalSpy>(&state(), &AppState::pttHeldChanged);
  }

  AppState& state() { return delegate->state(); }
  bool waitHeld(bool value) {
    // Keeps the event loop running for up to 5 s until the hold reaches the value.
    return QTest::qWaitFor([&] { return state().pttHeld() == value; }, 5000);
  }
  // Taps the combination and waits for its release: every event typed before it has been handled.
  void tapAndWait(std::initializer_list<std::uint32_t> keys) {
    const qsizetype before = held->size();
    keyboard->tap(keys);
    // Waits for two more signals, the press and the release, which means all earlier events have
    // been handled.
    EXPECT_TRUE(QTest::qWaitFor([&] { return held->size() >= before + 2; }, 5000));
    EXPECT_FALSE(state().pttHeld());
  }

  test::XvfbServer xvfb;
  test::TestEnvironment e;
  std::unique_ptr<X11HotKeyBackend> backend;
  std::unique_ptr<AppDelegate> delegate;
  std::unique_ptr<test::XTestKeyboard> keyboard;
  std::unique_ptr<QSignalSpy> held;
};

// On this server, Super stands in for command, so the default shift and command combination fires
// on Super+Shift+V.
TEST_F(PushToTalkX11, SuperShiftVHoldsEmptiesTheQueueOnceAndItsReleaseEndsTheHold) {
  AudioBridge& bridge = state().audioBridge();
  bridge.push(samples(480));
  keyboard->press(XK_Super_L);
  keyboard->press(XK_Shift_L);
  keyboard->press(XK_v);
  ASSERT_TRUE(waitHeld(true));
  EXPECT_EQ(bridge.queuedSamples(), 0u);

  // Held well past the auto-repeat delay: repeats are not new presses.
  bridge.push(samples(240));
  // Waits ten auto-repeat delays. The 240 samples stay queued and the signal count stays at 1, so
  // repeats neither empty the queue again nor signal again.
  QTest::qWait(10 * test::XvfbServer::kAutoRepeatDelayMs);
  EXPECT_EQ(bridge.queuedSamples(), 240u);
  EXPECT_EQ(held->size(), 1);

  keyboard->release(XK_v);
  ASSERT_TRUE(waitHeld(false));
  keyboard->release(XK_Shift_L);
  keyboard->release(XK_Super_L);
  EXPECT_EQ(bridge.queuedSamples(), 240u);
  EXPECT_EQ(held->size(), 2);
}

// V alone, V with shift only, V with Super only, and V with control and shift but no Super never
// hold. The final full tap's wait ensures the earlier taps were handled first.
TEST_F(PushToTalkX11, TheKeyWithoutAllItsModifiersDoesNothing) {
  keyboard->tap({XK_v});
  keyboard->tap({XK_Shift_L, XK_v});
  keyboard->tap({XK_Super_L, XK_v});
  keyboard->tap({XK_Control_L, XK_Shift_L, XK_v});
  tapAndWait({XK_Super_L, XK_Shift_L, XK_v});
  EXPECT_EQ(held->size(), 2) << "only the full combination held";
}

// After the change to control and option, played by Control+Alt, Super+Shift+V no longer fires.
// After the key moves to B, Control+Alt+V no longer fires either. Each successful tap adds exactly
// two signals.
TEST_F(PushToTalkX11, AfterAChangeOnlyTheNewCombinationFires) {
  state().settings().setPttModifiers(kModifierControl | kModifierOption);
  keyboard->tap({XK_Super_L, XK_Shift_L, XK_v});
  tapAndWait({XK_Control_L, XK_Alt_L, XK_v});
  EXPECT_EQ(held->size(), 2);

  state().settings().setPttKeyCode(11);  // B
  keyboard->tap({XK_Control_L, XK_Alt_L, XK_v});
  tapAndWait({XK_Control_L, XK_Alt_L, XK_b});
  EXPECT_EQ(held->size(), 4);
}

// Changing the combination while its keys are still held ends the hold at once. After the release,
// the new combination holds and releases normally.
TEST_F(PushToTalkX11, ChangingTheCombinationWhileHeldEndsTheHold) {
  keyboard->press(XK_Super_L);
  keyboard->press(XK_Shift_L);
  keyboard->press(XK_v);
  ASSERT_TRUE(waitHeld(true));
  state().settings().setPttKeyCode(11);
  EXPECT_FALSE(state().pttHeld());
  keyboard->release(XK_v);
  keyboard->release(XK_Shift_L);
  keyboard->release(XK_Super_L);
  tapAndWait({XK_Super_L, XK_Shift_L, XK_b});
}

}  // namespace
}  // namespace zv
