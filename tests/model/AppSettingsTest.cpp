/*
 * Checks the settings layer over an in-memory defaults store. It covers the defaults an empty
 * store gives and the fallback when a stored value has the wrong kind or range. It also covers
 * removing a stored empty meeting voice at start, and that each setter emits changed, writes
 * through and is read back by a new AppSettings over the same store. Each test builds its own
 * store, so no state passes between tests.
 */
#include "model/AppSettings.h"

#include "platform/defaults/DefaultsStore.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace zv {
namespace {

// Reading alone must not write: the last check fails if any getter stores its default instead of
// just returning it.
TEST(AppSettings, EmptyStoreGivesTheDefaultsAndWritesNothing) {
  MemoryDefaultsStore store;
  AppSettings s(store);
  EXPECT_EQ(s.backendURL(), "wss://api.zorvane.app");
  EXPECT_EQ(s.sessionToken(), "");
  EXPECT_EQ(s.refreshToken(), "");
  EXPECT_EQ(s.sessionExpiresAt(), 0.0);
  EXPECT_FALSE(s.monitorAgentVoice());
  EXPECT_EQ(s.pttKeyCode(), 9u);
  EXPECT_EQ(s.pttModifiers(), 0x120000u);
  EXPECT_FALSE(s.meetingVoiceID());
  EXPECT_TRUE(store.values().empty());
}

// Each row stores one raw value under one key and checks one getter. Strings, data, negatives and
// integers past 32 bits fall back to the default. A whole double such as 12.0 is taken as key code
// 12, and the integer 1 counts as true for the monitor flag.
TEST(AppSettings, StoredValuesOfTheWrongKindFallBackToTheDefault) {
  struct Row {
    const char* name;
    const char* key;
    DefaultsValue stored;
    std::function<bool(const AppSettings&)> check;
  };
  const Row rows[] = {
      {"key code as string", AppSettings::keyPttKey, QStringLiteral("12"),
       [](const AppSettings& s) { return s.pttKeyCode() == 9; }},
      {"key code negative", AppSettings::keyPttKey, std::int64_t(-1),
       [](const AppSettings& s) { return s.pttKeyCode() == 9; }},
      {"key code beyond 32 bits", AppSettings::keyPttKey, std::int64_t(1) << 32,
       [](const AppSettings& s) { return s.pttKeyCode() == 9; }},
      {"key code whole double", AppSettings::keyPttKey, 12.0,
       [](const AppSettings& s) { return s.pttKeyCode() == 12; }},
      {"modifiers negative", AppSettings::keyPttMods, std::int64_t(-5),
       [](const AppSettings& s) { return s.pttModifiers() == 0x120000; }},
      {"modifiers as data", AppSettings::keyPttMods, QByteArray("1"),
       [](const AppSettings& s) { return s.pttModifiers() == 0x120000; }},
      {"monitor as number 1", AppSettings::keyMonitor, std::int64_t(1),
       [](const AppSettings& s) { return s.monitorAgentVoice(); }},
      {"monitor as string", AppSettings::keyMonitor, QStringLiteral("true"),
       [](const AppSettings& s) { return !s.monitorAgentVoice(); }},
      {"backend as number", AppSettings::keyBackendURL, std::int64_t(3),
       [](const AppSettings& s) { return s.backendURL() == "wss://api.zorvane.app"; }},
      {"backend not a URL is kept", AppSettings::keyBackendURL, QStringLiteral("not a url"),
       [](const AppSettings& s) { return s.backendURL() == "not a url"; }},
      {"expiry as integer", AppSettings::keyExpiresAt, std::int64_t(1700000000),
       [](const AppSettings& s) { return s.sessionExpiresAt() == 1700000000.0; }},
      {"expiry as string", AppSettings::keyExpiresAt, QStringLiteral("5"),
       [](const AppSettings& s) { return s.sessionExpiresAt() == 0.0; }},
      {"token as data", AppSettings::keySessionToken, QByteArray("t"),
       [](const AppSettings& s) { return s.sessionToken().isEmpty(); }},
  };
  for (const auto& row : rows) {
    // All rows share one EXPECT line, so the trace names the row that failed.
    SCOPED_TRACE(row.name);
    MemoryDefaultsStore store({{row.key, row.stored}});
    AppSettings s(store);
    EXPECT_TRUE(row.check(s));
  }
}

// An empty stored string is removed from the store when AppSettings is built. A non-empty id is
// left as stored.
TEST(AppSettings, AStoredEmptyMeetingVoiceIsRemovedAtStartAndARealOneSurvives) {
  MemoryDefaultsStore empty({{AppSettings::keyMeetingVoice, QString()}});
  AppSettings a(empty);
  EXPECT_FALSE(a.meetingVoiceID());
  EXPECT_FALSE(empty.contains(AppSettings::keyMeetingVoice));

  MemoryDefaultsStore stored({{AppSettings::keyMeetingVoice, QStringLiteral("voice-7")}});
  AppSettings b(stored);
  EXPECT_EQ(b.meetingVoiceID(), QStringLiteral("voice-7"));
  EXPECT_EQ(stored.string(AppSettings::keyMeetingVoice), QStringLiteral("voice-7"));
}

// Six setters give six changed signals. This includes setting the session token to the empty
// string it already had.
TEST(AppSettings, AssignmentsPublishThenWriteAndSurviveARestart) {
  MemoryDefaultsStore store;
  AppSettings s(store);
  QSignalSpy changed(&s, &AppSettings::changed);

  s.setPttKeyCode(12);
  s.setPttModifiers(0x180000);
  s.setSessionToken("");
  s.setSessionExpiresAt(1.5e9);
  s.setMonitorAgentVoice(true);
  s.setMeetingVoiceID(QStringLiteral("v1"));
  EXPECT_EQ(changed.size(), 6);

  // The store keeps integers as int64, so 0x180000 is found as 1572864.
  EXPECT_EQ(store.value(AppSettings::keyPttKey), DefaultsValue(std::int64_t(12)));
  EXPECT_EQ(store.value(AppSettings::keyPttMods), DefaultsValue(std::int64_t(1572864)));
  EXPECT_EQ(store.value(AppSettings::keySessionToken), DefaultsValue(QString()));
  EXPECT_EQ(store.value(AppSettings::keyExpiresAt), DefaultsValue(1.5e9));
  EXPECT_EQ(store.value(AppSettings::keyMonitor), DefaultsValue(true));

  // A new AppSettings over the same store reads every value back, as a restart would.
  AppSettings again(store);
  EXPECT_EQ(again.pttKeyCode(), 12u);
  EXPECT_EQ(again.pttModifiers(), 0x180000u);
  EXPECT_EQ(again.sessionExpiresAt(), 1.5e9);
  EXPECT_TRUE(again.monitorAgentVoice());
  EXPECT_EQ(again.meetingVoiceID(), QStringLiteral("v1"));

  // Passing nullopt removes the key rather than storing an empty string.
  again.setMeetingVoiceID(std::nullopt);
  EXPECT_FALSE(store.contains(AppSettings::keyMeetingVoice));
}

// The write is not skipped when the value equals the default: the address ends up stored anyway.
TEST(AppSettings, EveryAssignmentWritesEvenTheSameValue) {
  MemoryDefaultsStore store;
  AppSettings s(store);
  s.setBackendURL("wss://api.zorvane.app");
  EXPECT_EQ(store.string(AppSettings::keyBackendURL), QStringLiteral("wss://api.zorvane.app"));
}

}  // namespace
}  // namespace zv
