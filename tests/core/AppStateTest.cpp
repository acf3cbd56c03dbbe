/*
 * Checks AppState against a test environment whose defaults start empty, plus the free function
 * that turns a key code and modifier mask into hotkey text. The state reads stored values from the
 * environment's defaults store and writes them back. It forwards its owned services' changes
 * through its single changed signal, and it emits narrower signals such as hotkeyChanged and
 * activeProfileChanged. Permission and scheduler fakes let the poll run only when the test
 * advances time.
 */
#include "core/AppState.h"

#include "core/HotkeyDisplay.h"
#include "core/PermissionsMonitor.h"
#include "model/VoicesStore.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/permissions/FakePermissionLayer.h"
#include "platform/tasks/Scheduler.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

// Nothing is stored yet, so each value here is AppState's fallback; renewsOn and accountEmail test
// false because they hold no value.
TEST(AppState, InitialValuesWithEmptyDefaults) {
  test::TestEnvironment e;
  AppState s(e.env());
  EXPECT_EQ(s.micMode(), AppState::MicMode::silence);
  EXPECT_TRUE(s.pushToTalkOnly());
  EXPECT_TRUE(s.autoPickProfile());
  EXPECT_EQ(s.hotkey(), "Super+Shift+V");
  EXPECT_FALSE(s.pttHeld());
  EXPECT_FALSE(s.hasSeenOnboarding());
  EXPECT_EQ(s.plan(), "Zorvane");
  EXPECT_EQ(s.cycle(), "Annual");
  EXPECT_EQ(s.subscription(), AppState::SubscriptionStatus::none);
  EXPECT_EQ(s.minutesUsed(), 0);
  EXPECT_EQ(s.minutesQuota(), 200);
  EXPECT_FALSE(s.renewsOn());
  EXPECT_FALSE(s.accountEmail());
  EXPECT_EQ(s.activeProfile()->name, "Engineering Standup");
}

// The hotkey text is derived from the settings' stored modifiers, and one modifier change must
// emit hotkeyChanged exactly once.
TEST(AppState, TheHotkeyTextFollowsTheStoredCombination) {
  test::TestEnvironment e;
  AppState s(e.env());
  QSignalSpy changed(&s, &AppState::hotkeyChanged);
  s.settings().setPttModifiers(kModifierControl | kModifierShift);
  EXPECT_EQ(s.hotkey(), "Ctrl+Shift+V");
  EXPECT_EQ(changed.size(), 1);
}

// The first state reads a flag stored before it was built. After the key is removed, assigning
// true again must still write it. The last check builds a new AppState so the false is read back
// from the store, not from s.
TEST(AppState, TheOnboardingFlagPersistsAndEveryAssignmentWrites) {
  test::TestEnvironment e;
  MemoryDefaultsStore& d = e.defaults;
  d.setBool(AppState::keyOnboardingSeen, true);
  AppState s(e.env());
  EXPECT_TRUE(s.hasSeenOnboarding());
  d.remove(AppState::keyOnboardingSeen);
  s.setHasSeenOnboarding(true);
  EXPECT_EQ(d.boolean(AppState::keyOnboardingSeen), true);
  s.setHasSeenOnboarding(false);
  EXPECT_FALSE(AppState(e.env()).hasSeenOnboarding());
}

// A settings change forwards exactly one changed. Switching the active profile may forward more
// than one, hence the lower bound. The voice refresh answers asynchronously from the loopback
// server's queued empty list, so the test waits up to 5000 ms.
TEST(AppState, ChangesOfOwnedServicesAreForwarded) {
  test::TestEnvironment e;
  AppState s(e.env());
  QSignalSpy changed(&s, &AppState::changed);
  s.settings().setMonitorAgentVoice(true);
  EXPECT_EQ(changed.size(), 1);
  s.profiles().setActive(s.profiles().profiles()[1].id);
  EXPECT_GE(changed.size(), 2);
  const auto before = changed.size();
  s.setPttHeld(true);
  EXPECT_EQ(changed.size(), before + 1);

  s.settings().setSessionToken("tok");
  e.server.enqueue(test::LoopbackHttpServer::json(200, "[]"));
  const auto beforeVoices = changed.size();
  s.voicesStore().refresh();
  EXPECT_TRUE(QTest::qWaitFor([&] { return changed.size() > beforeVoices; }, 5000));
}

// update keeps the profile's id, so renaming the active profile must not emit. Only setActive with
// another id emits, carrying the new profile.
TEST(AppState, TheActiveProfileFollowsTheActiveIdOnly) {
  test::TestEnvironment e;
  AppState s(e.env());
  QSignalSpy spy(&s, &AppState::activeProfileChanged);
  Profile edited = *s.profiles().active();
  edited.name = "renamed";
  s.profiles().update(edited);
  EXPECT_EQ(spy.size(), 0);

  const QUuid second = s.profiles().profiles()[1].id;
  s.profiles().setActive(second);
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].value<std::optional<Profile>>()->id, second);
}

// Raw values match case-sensitively, and an empty string yields no mode.
TEST(AppState, MicModeRawValuesAreExact) {
  EXPECT_EQ(AppState::rawValue(AppState::MicMode::agent), "agent");
  EXPECT_EQ(AppState::micModeFromRawValue("real"), AppState::MicMode::real);
  EXPECT_FALSE(AppState::micModeFromRawValue("Agent"));
  EXPECT_FALSE(AppState::micModeFromRawValue(""));
  EXPECT_EQ(AppState::rawValue(AppState::SubscriptionStatus::expired), "expired");
}

TEST(AppState, PermissionChangesAreForwardedButInstallerChangesAreNot) {
  test::TestEnvironment e;
  FakePermissionLayer permissions;
  ManualScheduler scheduler;
  QTemporaryDir plugins;
  // Making Contents inside the bundle folder is enough for the installer to read the plug-in as
  // installed.
  ASSERT_TRUE(QDir().mkpath(plugins.filePath("ZorvaneDriver.driver/Contents")));
  AppEnvironment env = e.env();
  env.permissions = &permissions;
  env.scheduler = &scheduler;
  // A resource bundle of nullopt makes installDriver fail before anything runs.
  env.driver = {.pluginFolder = plugins.path(), .resourceBundle = [] { return std::nullopt; }};
  AppState s(env);
  // The installer's status is read before anything else is built.
  EXPECT_EQ(s.driver().status(), DriverInstaller::Status::installed);

  QSignalSpy changed(&s, &AppState::changed);
  permissions.microphone = PermissionLayer::authorized;
  // One poll period passes, so the monitor reads the granted microphone and forwards a single
  // change.
  scheduler.advance(PermissionsMonitor::kPollMs);
  EXPECT_EQ(s.permissions().microphone(), PermissionsMonitor::Status::granted);
  EXPECT_EQ(changed.size(), 1);

  QSignalSpy driverChanged(&s.driver(), &DriverInstaller::statusChanged);
  s.driver().installDriver();  // no resource copy: a failure the installer publishes
  EXPECT_EQ(driverChanged.size(), 1);
  EXPECT_EQ(s.driver().message(), QString::fromUtf8(DriverInstaller::kMissingResourceMessage));
  // The installer's own statusChanged fired, yet changed is still 1: installer changes are not
  // forwarded.
  EXPECT_EQ(changed.size(), 1);
}

TEST(HotkeyDisplay, PcModifierNamesInFixedOrderThenTheKeyName) {
  struct Row {
    std::uint32_t code;
    std::uint64_t mods;
    const char* text;
  };
  // Each row pairs a key code and modifier mask with the exact text expected. Unknown key codes,
  // large or small, show as "?".
  const Row rows[] = {
      {9, 0x120000, "Super+Shift+V"},
      {40, 0x60000, "Ctrl+Shift+K"},
      {9, 0x40000 | 0x80000 | 0x100000, "Super+Ctrl+Alt+V"},
      {9, 0x1e0000, "Super+Ctrl+Alt+Shift+V"},
      {24, 0x100000, "Super+?"},
      {49, 0x80000, "Alt+Space"},
      {36, 0x40000, "Ctrl+Return"},
      {48, 0x40000, "Ctrl+Tab"},
      {51, 0, "Backspace"},
      {53, 0x10000 | 0x1, "Esc"},  // other bits ignored
      {122, 0, "F1"},
      {111, 0x20000, "Shift+F12"},
      {29, 0, "0"},
      {10, 0, "?"},
      {4242, 0, "?"},
  };
  // Failures are labelled with the row's expected text.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(hotkeyDisplayString(row.code, row.mods), QString::fromUtf8(row.text));
  }
}

}  // namespace
}  // namespace zv
