/*
 * Tests how key presses become the push-to-talk combination. The first two tests check the pure
 * mapping from a Qt key and modifiers to an action, a key code and flags. The fixture tests drive
 * a KeyRecorder against an AppState whose push-to-talk registers its key with a FakeHotKeyBackend,
 * so each stored combination can be checked as the single grab. The field tests repeat this
 * through the QML field with real key events. Every recording starts from `toggle()` or a click
 * and ends on a stored key, Escape, a second toggle, `cancel()`, hiding or focus loss.
 */
#include "model/AppSettings.h"
#include "core/AppState.h"
#include "core/HotkeyDisplay.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/hotkeys/FakeHotKeyBackend.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/KeyRecorder.h"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Action = ui::RecordedKeyPress::Action;
constexpr auto kShift = Qt::ShiftModifier;
constexpr auto kCtrl = Qt::ControlModifier;
constexpr auto kAlt = Qt::AltModifier;
constexpr auto kSuper = Qt::MetaModifier;  // the Super key on X11
constexpr auto kKeypad = Qt::KeypadModifier;

// The table spans all four actions. A stored combination needs at least one real modifier, since
// the keypad flag alone is ignored. A modifier pressed alone is ignored, and Escape cancels
// whatever is held. Shifted forms map back to their base key: Backtab gives Tab's 48 and `!` gives
// 1's 18. The flag columns show one bit per modifier: ctrl 0x40000, shift 0x20000, alt 0x80000 and
// super 0x100000. All four together sum to 0x1E0000, and names always read Super, Ctrl, Alt,
// Shift.
TEST(KeyRecorderTableTest, KeyEventsBecomeStoredCombinationsOrAreIgnored) {
  struct Row {
    const char* name;
    int key;
    Qt::KeyboardModifiers modifiers;
    Action action;
    // Rows that aren't `store` leave these at their defaults, and the loop never checks them.
    std::uint32_t code = 0;
    std::uint64_t flags = 0;
    const char* face = "";
  };
  const Row rows[] = {
      {"shift-super-K", Qt::Key_K, kShift | kSuper, Action::store, 40, 0x120000, "Super+Shift+K"},
      {"every modifier with F1, names in fixed order", Qt::Key_F1, kCtrl | kAlt | kShift | kSuper, Action::store, 122,
       0x1E0000, "Super+Ctrl+Alt+Shift+F1"},
      {"ctrl-alt-V", Qt::Key_V, kCtrl | kAlt, Action::store, 9, 0xC0000, "Ctrl+Alt+V"},
      {"alt-space", Qt::Key_Space, kAlt, Action::store, 49, 0x80000, "Alt+Space"},
      {"ctrl-return", Qt::Key_Return, kCtrl, Action::store, 36, 0x40000, "Ctrl+Return"},
      {"shift-ctrl-tab arrives as backtab", Qt::Key_Backtab, kShift | kCtrl, Action::store, 48, 0x60000, "Ctrl+Shift+Tab"},
      {"super-0", Qt::Key_0, kSuper, Action::store, 29, 0x100000, "Super+0"},
      {"shift-super-1 arrives as !", Qt::Key_Exclam, kShift | kSuper, Action::store, 18, 0x120000, "Super+Shift+1"},
      {"alt-F12", Qt::Key_F12, kAlt, Action::store, 111, 0x80000, "Alt+F12"},
      {"V alone", Qt::Key_V, {}, Action::ignore},
      {"V with the keypad flag only", Qt::Key_V, kKeypad, Action::ignore},
      {"shift held alone", Qt::Key_Shift, kShift, Action::ignore},
      {"super held alone", Qt::Key_Super_L, kSuper, Action::ignore},
      {"ctrl held alone", Qt::Key_Control, kCtrl, Action::ignore},
      // Keys push-to-talk can't register: storing them would leave it without a hot key.
      {"super with an arrow", Qt::Key_Left, kSuper, Action::refuse},
      {"super with punctuation", Qt::Key_Slash, kSuper, Action::refuse},
      {"super with a keypad digit", Qt::Key_5, kSuper | kKeypad, Action::refuse},
      {"super with F13", Qt::Key_F13, kSuper, Action::refuse},
      {"super with delete", Qt::Key_Backspace, kSuper, Action::refuse},
      {"a key no table knows", Qt::Key_LaunchMail, kSuper, Action::refuse},
      {"an arrow alone", Qt::Key_Left, {}, Action::ignore},
      {"escape", Qt::Key_Escape, {}, Action::cancel},
      {"escape with modifiers", Qt::Key_Escape, kShift | kSuper, Action::cancel},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ui::RecordedKeyPress press = ui::interpretKeyPress(row.key, row.modifiers);
    EXPECT_EQ(press.action, row.action);
    // Only stored presses carry a meaningful code, flags and face.
    if (row.action != Action::store) continue;
    EXPECT_EQ(press.keyCode, row.code);
    EXPECT_EQ(press.flags, row.flags);
    EXPECT_EQ(hotkeyDisplayString(press.keyCode, press.flags), QString::fromUtf8(row.face));
  }
}

// The keypad 5 gets its own code, 87 rather than the main row's 23. The keypad flag adds 0x200000,
// so keypad plus super gives 0x300000.
TEST(KeyRecorderTableTest, KeypadKeysAreTheKeypadsOwn) {
  EXPECT_EQ(ui::keyCodeForQtKey(Qt::Key_5, kKeypad), 87u);
  EXPECT_EQ(ui::keyCodeForQtKey(Qt::Key_5, {}), 23u);
  EXPECT_EQ(ui::keyCodeForQtKey(Qt::Key_Enter, kKeypad), 76u);
  EXPECT_EQ(ui::modifierFlagsForQt(kKeypad | kSuper), 0x300000u);
}

// `backend` and `e` are declared before `state` because AppState is built from both. This order
// makes them exist first and be destroyed last.
class KeyRecorderTest : public ::testing::Test {
 protected:
  FakeHotKeyBackend backend;
  test::TestEnvironment e;
  std::unique_ptr<AppState> state = std::make_unique<AppState>(e.env(&backend));

  // Installing push-to-talk is what makes the stored key show up as a grab in the fake backend.
  KeyRecorderTest() { state->setPushToTalk(std::make_unique<PushToTalk>(state.get(), &state->audioBridge())); }

  // Exactly one grab is required, so a new combination must replace the old grab, not sit beside
  // it.
  bool grabbed(std::uint32_t code, std::uint32_t carbonModifiers) const {
    return backend.grabs().size() == 1 && backend.find(code, carbonModifiers).has_value();
  }
};

TEST_F(KeyRecorderTest, ARecordedCombinationIsStoredAndGrabbedInPlaceOfTheOld) {
  ui::KeyRecorder recorder;
  recorder.setAppState(state.get());
  ASSERT_TRUE(grabbed(9, carbon::shiftKey | carbon::cmdKey));
  EXPECT_EQ(recorder.text(), "Super+Shift+V");
  // While idle, a press returns false so the key stays free for other handlers.
  EXPECT_FALSE(recorder.keyPressed(Qt::Key_K, kCtrl));  // idle: not taken

  recorder.toggle();
  EXPECT_TRUE(recorder.recording());
  EXPECT_EQ(recorder.text(), "press keys…");
  // While recording, even an ignored key returns true and is swallowed.
  EXPECT_TRUE(recorder.keyPressed(Qt::Key_V, {}));
  EXPECT_TRUE(recorder.hint().isEmpty()) << "a key without a modifier is ignored silently";
  // A key push-to-talk can't register is not stored, and the field says why.
  EXPECT_TRUE(recorder.keyPressed(Qt::Key_Left, kSuper | kShift));
  EXPECT_TRUE(recorder.recording());
  // A refused key leaves the stored code at 9.
  EXPECT_EQ(state->settings().pttKeyCode(), 9u);
  EXPECT_EQ(recorder.hint(), "Super+Shift+Left can\u2019t be a push-to-talk key. Use a letter, a digit, F1\u2013F12, "
                             "Space, Tab or Return.");
  // A bare modifier neither stores anything nor clears the refusal hint.
  EXPECT_TRUE(recorder.keyPressed(Qt::Key_Shift, kShift));
  EXPECT_FALSE(recorder.hint().isEmpty()) << "a modifier pressed on its own changes nothing";

  // Storing ends recording, clears the hint and regrabs. Ctrl+Alt+K gives code 40 with flags
  // 0x40000 | 0x80000 = 0xC0000.
  EXPECT_TRUE(recorder.keyPressed(Qt::Key_K, kCtrl | kAlt));
  EXPECT_FALSE(recorder.recording());
  EXPECT_TRUE(recorder.hint().isEmpty());
  EXPECT_EQ(recorder.text(), "Ctrl+Alt+K");
  EXPECT_TRUE(grabbed(40, carbon::controlKey | carbon::optionKey));

  // Written through: a new state on the same store reads it back.
  AppSettings again(e.defaults);
  // A fresh AppSettings on the same store reading 40 proves the recorder wrote to the store, not
  // just to memory.
  EXPECT_EQ(again.pttKeyCode(), 40u);
  EXPECT_EQ(again.pttModifiers(), 0xC0000u);
}

// All rows share one recorder, so each row also shows that a recorder ended one way can start
// again. Ctrl+PgUp is refused first to give each ending a hint to clear.
TEST_F(KeyRecorderTest, EscapeAndASecondClickEndRecordingWithoutStoring) {
  ui::KeyRecorder recorder;
  recorder.setAppState(state.get());
  struct Row {
    const char* name;
    std::function<void()> end;
  };
  const Row rows[] = {
      {"escape", [&] { EXPECT_TRUE(recorder.keyPressed(Qt::Key_Escape, kSuper | kShift)); }},
      {"second click", [&] { recorder.toggle(); }},
      {"cancel", [&] { recorder.cancel(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    recorder.toggle();
    ASSERT_TRUE(recorder.recording());
    recorder.keyPressed(Qt::Key_PageUp, kCtrl);
    EXPECT_TRUE(recorder.hint().startsWith("Ctrl+PgUp can\u2019t")) << recorder.hint().toStdString();
    row.end();
    EXPECT_FALSE(recorder.recording());
    EXPECT_TRUE(recorder.hint().isEmpty());
    EXPECT_EQ(recorder.text(), "Super+Shift+V");
    // The store holds no push-to-talk key, so no ending wrote anything.
    EXPECT_FALSE(e.defaults.integer(AppSettings::keyPttKey).has_value());
  }
}

class KeyRecorderFieldTest : public KeyRecorderTest {
 protected:
  // `compact` picks between the field's two styles. Both take the same AppState as the fixture.
  std::unique_ptr<test::QmlView> open(bool compact) {
    return std::make_unique<test::QmlView>(
        "common/KeyRecorderField.qml",
        QVariantMap{{"appState", QVariant::fromValue(state.get())}, {"compact", compact}});
  }
  static QString face(test::QmlView& view) { return view.item("keyText")->property("text").toString(); }
  // Sends a key press to the field as the window would; whether the field took it.
  static bool press(test::QmlView& view, int key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(view.root(), &event);
    return event.isAccepted();
  }
};

TEST_F(KeyRecorderFieldTest, RecordsFromRealKeyEventsInBothStyles) {
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "full");
    // Resets the stored key each pass, because the previous pass stored Super+Shift+K.
    state->settings().setPttKeyCode(9);
    state->settings().setPttModifiers(0x120000);
    auto view = open(compact);
    EXPECT_EQ(face(*view), "Super+Shift+V");
    // Clicking starts recording and must also give the field focus, or real key events wouldn't
    // reach it.
    test::clickItem(*view, view->root());
    ASSERT_TRUE(view->root()->property("recording").toBool());
    EXPECT_TRUE(view->root()->hasActiveFocus());
    EXPECT_EQ(face(*view), "press keys…");

    // Swallowed, and waiting goes on.
    EXPECT_TRUE(press(*view, Qt::Key_V, {}));
    EXPECT_TRUE(view->root()->property("recording").toBool());

    // Sent through the window, this press travels the same focus path as a real keystroke.
    QTest::keyClick(&view->window(), Qt::Key_K, kShift | kSuper);
    EXPECT_FALSE(view->root()->property("recording").toBool());
    EXPECT_EQ(face(*view), "Super+Shift+K");
    EXPECT_TRUE(grabbed(40, carbon::shiftKey | carbon::cmdKey));
    // Idle again: keys pass by.
    EXPECT_FALSE(press(*view, Qt::Key_J, kSuper));
  }
}

// The same view serves both rows, so the second row also starts from the state the first one left.
TEST_F(KeyRecorderFieldTest, AFieldShownAgainStartsIdle) {
  auto view = open(false);
  struct Row {
    const char* name;
    std::function<void()> leave;
    std::function<void()> back;
  };
  const Row rows[] = {
      {"hidden", [&] { view->root()->setVisible(false); }, [&] { view->root()->setVisible(true); }},
      {"lost the keyboard", [&] { view->root()->setFocus(false); }, [] {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::clickItem(*view, view->root());
    ASSERT_TRUE(view->root()->property("recording").toBool());
    row.leave();
    row.back();
    EXPECT_FALSE(view->root()->property("recording").toBool());
    EXPECT_EQ(face(*view), "Super+Shift+V");
  }
}

}  // namespace
}  // namespace zv
