/*
 * Drives the General settings pane through a QML view over a real AppState whose defaults live in
 * a JSON file in a temporary folder, with fake hotkey and login-item layers behind it. Each test
 * builds the state with restart(), opens the pane with open(), acts on named items, then checks
 * the state, the view's properties or the fakes. Persistence is tested by calling restart() again.
 * That rebuilds the state over a fresh store on the same file, so only values the store wrote come
 * back. The last test uses GeneralPaneController alone to check how it handles mode names.
 */
#include "model/AppSettings.h"
#include "core/AppState.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/defaults/JsonFileDefaultsStore.h"
#include "platform/hotkeys/FakeHotKeyBackend.h"
#include "platform/login/LoginItemLayer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "core/Recorder.h"
#include "ui/settings/general/GeneralPaneController.h"

#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

// The desktop's login item; refuses every change while `refuse` is set.
class FakeLoginItem final : public LoginItemLayer {
 public:
  bool enabled = false;
  bool refuse = false;
  // Counts every call to setEnabled, refused or not, so a test can tell the pane made exactly one
  // attempt.
  int changes = 0;
  bool isEnabled() const override { return enabled; }
  // A refusal returns an error text and leaves `enabled` as it was; nullopt means the change took
  // effect.
  std::optional<QString> setEnabled(bool on) override {
    ++changes;
    if (refuse) return QStringLiteral("not allowed");
    enabled = on;
    return std::nullopt;
  }
};

// The pane over a state whose defaults live in a JSON file of a temporary folder.
class GeneralPaneTest : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  // `path` is declared after `dir` because members initialise in declaration order, and the file
  // name is built from the folder.
  QTemporaryDir dir;
  QString path = dir.filePath("defaults.json");
  FakeHotKeyBackend backend;
  FakeLoginItem login;
  std::unique_ptr<JsonFileDefaultsStore> defaults;
  // Declared last, so it is destroyed before the store, the backend and the login item whose
  // references and pointers were handed to it.
  std::unique_ptr<AppState> state;

  // A new state over a new store reading the same file.
  AppState& restart() {
    // The old state is dropped before its store is replaced, so it never outlives the store it was
    // built on.
    state.reset();
    defaults = std::make_unique<JsonFileDefaultsStore>(path);
    state = std::make_unique<AppState>(AppEnvironment{.defaults = *defaults,
                                                      .http = e.http,
                                                      .urlOpener = e.urlOpener,
                                                      .clock = e.clock,
                                                      .hotKeyBackend = &backend,
                                                      .loginItem = &login});
    // Push-to-talk is attached after construction because it needs the finished state and its
    // audio bridge. The key test's last check relies on this to see the recorded key registered
    // again after a restart.
    state->setPushToTalk(std::make_unique<PushToTalk>(state.get(), &state->audioBridge()));
    return *state;
  }

  // Every test starts with a state already built over whatever the file holds.
  GeneralPaneTest() { restart(); }

  // As the settings window hosts it: as wide as the detail column.
  std::unique_ptr<test::QmlView> open() {
    auto view = std::make_unique<test::QmlView>("settings/general/GeneralPane.qml",
                                                QVariantMap{{"appState", QVariant::fromValue(state.get())}},
                                                QSize(700, 900));
    // The root is forced to the detail column's width. The wait for a positive height ensures
    // layout has run before items are clicked. A timeout only records a non-fatal failure, and the
    // view is still returned.
    if (view->root()) view->root()->setWidth(700);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->root() && view->root()->height() > 0; }));
    return view;
  }
  static bool checked(test::QmlView& view, const QString& name) {
    return test::anyItem(view, name)->property("checked").toBool();
  }
};

TEST_F(GeneralPaneTest, EachControlWritesItsFieldAndOnlyPersistedOnesComeBack) {
  struct Row {
    const char* name;
    std::function<void(test::QmlView&)> use;
    std::function<bool(const AppState&)> changed;  // true after the control was used
    bool kept;                                      // true in a new state on the same store
  };
  // The starting values are implied by the preconditions. Push-to-talk-only and auto-pick must
  // start true, so one click turns each off; the mic mode must start other than real.
  const Row rows[] = {
      {"mic source", [](test::QmlView& v) { test::clickItem(v, "mode-real"); },
       [](const AppState& s) { return s.micMode() == MicMode::real; }, false},
      {"push-to-talk only", [](test::QmlView& v) { test::clickItem(v, "pushToTalkOnlySwitch"); },
       [](const AppState& s) { return !s.pushToTalkOnly(); }, false},
      {"auto-pick profile", [](test::QmlView& v) { test::clickItem(v, "autoPickSwitch"); },
       [](const AppState& s) { return !s.autoPickProfile(); }, false},
      {"launch at login", [](test::QmlView& v) { test::clickItem(v, "launchAtLoginSwitch"); },
       [](const AppState& s) { return s.launchAtLogin(); }, true},
      {"monitor agent voice", [](test::QmlView& v) { test::clickItem(v, "monitorSwitch"); },
       [](const AppState& s) { return s.settings().monitorAgentVoice(); }, true},
      {"push-to-talk key",
       [](test::QmlView& v) {
         test::clickItem(v, "keyField");
         // Ctrl+Alt+J is expected to be stored as key code 38 with modifiers 0xC0000.
         QTest::keyClick(&v.window(), Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
       },
       [](const AppState& s) { return s.settings().pttKeyCode() == 38 && s.settings().pttModifiers() == 0xC0000; },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a missing file and a disabled login item, so a value saved or switched
    // by an earlier row can't break this row's precondition.
    QFile::remove(path);
    login.enabled = false;
    restart();
    // Guards against a row that would pass without the control doing anything.
    ASSERT_FALSE(row.changed(*state));
    {
      auto view = open();
      row.use(*view);
      EXPECT_TRUE(row.changed(*state));
    }
    // The first three rows must revert in a new state; the last three must survive through the
    // store.
    EXPECT_EQ(row.changed(restart()), row.kept);
  }
  // The recorded key is the one push-to-talk grabs after the restart.
  EXPECT_TRUE(backend.find(38, carbon::controlKey | carbon::optionKey).has_value());
}

// When the login item refuses, neither the state nor the switch may show the clicked value. A
// second click once it is allowed must work normally.
TEST_F(GeneralPaneTest, ARefusedLaunchAtLoginChangeShowsTheRealState) {
  login.refuse = true;
  auto view = open();
  test::clickItem(*view, "launchAtLoginSwitch");
  EXPECT_EQ(login.changes, 1);
  EXPECT_FALSE(state->launchAtLogin());
  EXPECT_FALSE(checked(*view, "launchAtLoginSwitch"));

  login.refuse = false;
  test::clickItem(*view, "launchAtLoginSwitch");
  EXPECT_TRUE(login.enabled);
  EXPECT_TRUE(checked(*view, "launchAtLoginSwitch"));
}

// Changes made directly on the state must reach the open view without reopening it. The mode loop
// checks that exactly one mode item is selected.
TEST_F(GeneralPaneTest, ControlsFollowChangesMadeElsewhere) {
  auto view = open();
  EXPECT_TRUE(test::anyItem(*view, "mode-silence")->property("selected").toBool());
  state->setMicMode(MicMode::agent);
  for (const char* raw : {"silence", "agent", "real"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(test::anyItem(*view, QStringLiteral("mode-") + raw)->property("selected").toBool(),
              qstrcmp(raw, "agent") == 0);
  }
  state->settings().setMonitorAgentVoice(true);
  EXPECT_TRUE(checked(*view, "monitorSwitch"));
  state->setPushToTalkOnly(false);
  EXPECT_FALSE(checked(*view, "pushToTalkOnlySwitch"));
  state->settings().setPttKeyCode(40);
  // Only the key code is changed here, and the label is expected to update from the setting alone.
  EXPECT_EQ(test::anyItem(*view, "keyText")->property("text").toString(), "Super+Shift+K");
}

// Meta+Left is rejected. The hint names the combination while the field keeps recording, and Esc
// cancels the recording and brings back the usual hint.
TEST_F(GeneralPaneTest, AKeyPushToTalkCantTakeIsNamedUnderTheField) {
  auto view = open();
  QQuickItem* hint = test::anyItem(*view, "keyFieldHint");
  ASSERT_TRUE(hint);
  const QString usual = hint->property("text").toString();
  EXPECT_TRUE(usual.contains("(Super, Ctrl, Alt or Shift). Esc cancels.")) << usual.toStdString();
  test::clickItem(*view, "keyField");
  QTest::keyClick(&view->window(), Qt::Key_Left, Qt::MetaModifier);
  EXPECT_TRUE(hint->property("text").toString().startsWith("Super+Left can\u2019t be a push-to-talk key."));
  EXPECT_TRUE(test::anyItem(*view, "keyField")->property("recording").toBool());
  QTest::keyClick(&view->window(), Qt::Key_Escape);
  EXPECT_EQ(hint->property("text").toString(), usual);
}

// The voice row holds a recorder of its own, each pane's new, with the fixed reading.
TEST_F(GeneralPaneTest, TheVoiceRowHoldsItsOwnRecorderWithTheReading) {
  // Two panes over the same state must each get their own Recorder instance.
  auto first = open();
  auto second = open();
  QQuickItem* a = test::anyItem(*first, "voiceRecorder");
  QQuickItem* b = test::anyItem(*second, "voiceRecorder");
  ASSERT_TRUE(a && b);
  auto* recA = a->property("recorder").value<Recorder*>();
  auto* recB = b->property("recorder").value<Recorder*>();
  ASSERT_TRUE(recA && recB);
  EXPECT_NE(recA, recB);
  EXPECT_EQ(test::anyItem(*first, "recorderPrompt")->property("text").toString(), voiceClonePrompt());
}

// setMode only accepts exact names. "Agent" with a capital, an empty string and an unknown name
// all leave the mode unchanged. modes() lists the titles in the order shown.
TEST(GeneralPaneControllerTest, AnUnknownModeChangesNothing) {
  test::TestEnvironment e;
  AppState state(e.env());
  ui::GeneralPaneController controller;
  controller.setAppState(&state);
  controller.setMode("agent");
  EXPECT_EQ(state.micMode(), MicMode::agent);
  for (const char* raw : {"Agent", "", "mute"}) {
    controller.setMode(raw);
    EXPECT_EQ(state.micMode(), MicMode::agent) << raw;
  }
  QStringList titles;
  for (const QVariant& m : controller.modes()) titles << m.toMap()["title"].toString();
  EXPECT_EQ(titles, QStringList({"Silence", "AI Voice", "Real Mic"}));
}

}  // namespace
}  // namespace zv
