/*
 * Tests PermissionsMonitor against FakePermissionLayer, whose fields a test sets to the platform's
 * answers and whose request counter and pending callbacks it inspects, with a ManualScheduler
 * driving the polls. The monitor maps raw microphone codes to Status values, reads screen access
 * as granted or not yet determined, and records within one process whether screen access was
 * requested, which decides screenRecordingNeedsRestart. A poll every kPollMs emits changed only
 * when a status differs, and a microphone answer arriving on another thread is applied later on
 * the main thread. With LinuxPermissionLayer both statuses read granted and nothing is scheduled.
 */
#include "core/PermissionsMonitor.h"

#include "platform/permissions/FakePermissionLayer.h"
#include "platform/tasks/Scheduler.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace zv {
namespace {

using Status = PermissionsMonitor::Status;

// A fresh fake and scheduler per case, so no requests or timers leak between rows.
struct Fixture {
  FakePermissionLayer layer;
  ManualScheduler scheduler;
};

TEST(PermissionsMonitor, MicrophoneStatusesMapAsThePlatformDefinesThem) {
  struct Row {
    const char* name;
    int platform;
    Status expected;
  } rows[] = {
      {"not determined", 0, Status::notDetermined}, {"restricted", 1, Status::denied},
      {"denied", 2, Status::denied},                {"authorized", 3, Status::granted},
      {"unknown value", 4, Status::notDetermined},  {"negative value", -1, Status::notDetermined},
  };
  // Restricted counts as denied; values outside 0 to 3, including negative ones, fall back to
  // notDetermined.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.layer.microphone = row.platform;
    PermissionsMonitor m(f.layer, f.scheduler);
    EXPECT_EQ(m.microphone(), row.expected);
  }
}

TEST(PermissionsMonitor, ScreenRecordingIsNeverDeniedAndNeedsARestartOnlyAfterARequestInThisProcess) {
  struct Row {
    const char* name;
    bool grantedAtLaunch;
    bool request;
    bool grantOnRequest;
    Status screen;
    bool needsRestart;
  } rows[] = {
      {"granted before launch", true, false, false, Status::granted, false},
      {"missing, never requested", false, false, false, Status::notDetermined, false},
      {"missing, requested, not yet in effect", false, true, false, Status::notDetermined, true},
      {"requested and in effect at once", false, true, true, Status::granted, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.layer.screen = row.grantedAtLaunch;
    f.layer.grantScreenOnRequest = row.grantOnRequest;
    PermissionsMonitor m(f.layer, f.scheduler);
    if (row.request) m.requestScreenRecording();
    // Right after the request returns, without any poll.
    EXPECT_EQ(m.screenRecording(), row.screen);
    // A restart is needed only when this process asked and access is still missing; a grant before
    // launch or at once needs none.
    EXPECT_EQ(m.screenRecordingNeedsRestart(), row.needsRestart);
    EXPECT_EQ(f.layer.screenRequests, row.request ? 1 : 0);
  }
}

TEST(PermissionsMonitor, TheNeedForARestartEndsWhenAccessTakesEffectAndIsNotCarriedIntoANewProcess) {
  Fixture f;
  auto m = std::make_unique<PermissionsMonitor>(f.layer, f.scheduler);
  m->requestScreenRecording();
  ASSERT_TRUE(m->screenRecordingNeedsRestart());
  f.layer.screen = true;
  // One poll sees the grant and clears the need for a restart.
  f.scheduler.advance(PermissionsMonitor::kPollMs);
  EXPECT_EQ(m->screenRecording(), Status::granted);
  EXPECT_FALSE(m->screenRecordingNeedsRestart());

  f.layer.screen = false;  // a new process, access still missing
  // A new monitor starts with no request recorded, so missing access alone does not ask for a
  // restart.
  m = std::make_unique<PermissionsMonitor>(f.layer, f.scheduler);
  EXPECT_FALSE(m->didRequestScreenThisSession());
  EXPECT_FALSE(m->screenRecordingNeedsRestart());
}

TEST(PermissionsMonitor, APollPicksUpAChangeWithinHalfASecondAndNotifiesOnlyChanges) {
  Fixture f;
  PermissionsMonitor m(f.layer, f.scheduler);
  QSignalSpy changed(&m, &PermissionsMonitor::changed);

  f.scheduler.advance(5 * PermissionsMonitor::kPollMs);
  EXPECT_EQ(changed.size(), 0);  // nothing new: nobody is told

  f.layer.microphone = PermissionLayer::authorized;  // granted outside the application
  // One millisecond short of the next poll the old status still shows.
  f.scheduler.advance(PermissionsMonitor::kPollMs - 1);
  EXPECT_EQ(m.microphone(), Status::notDetermined);
  f.scheduler.advance(1);
  EXPECT_EQ(m.microphone(), Status::granted);
  EXPECT_EQ(changed.size(), 1);
}

TEST(PermissionsMonitor, AMicrophoneAnswerFromAnotherThreadRefreshesOnTheMainThread) {
  Fixture f;
  PermissionsMonitor m(f.layer, f.scheduler);
  m.requestMicrophone();
  // The fake keeps the request's callback instead of answering, so the test chooses when and on
  // which thread the answer comes.
  ASSERT_EQ(f.layer.pendingAnswers.size(), 1u);
  EXPECT_EQ(m.microphone(), Status::notDetermined);  // nothing changes before the answer

  f.layer.microphone = PermissionLayer::denied;
  // Joined before checking, so the answer has fully run on its own thread yet the status is
  // unchanged.
  std::thread([answer = f.layer.pendingAnswers[0]] { answer(false); }).join();
  EXPECT_EQ(m.microphone(), Status::notDetermined);  // not on the answering thread
  // Only once the main thread's event loop runs does the refresh read the new, denied status.
  EXPECT_TRUE(QTest::qWaitFor([&] { return m.microphone() == Status::denied; }, 5000));
}

TEST(PermissionsMonitor, AnAnswerAfterTheMonitorIsGoneDoesNotReachIt) {
  Fixture f;
  auto m = std::make_unique<PermissionsMonitor>(f.layer, f.scheduler);
  m->requestMicrophone();
  m.reset();
  // The callback outlives the monitor; the test passes if calling it and running events touch
  // nothing destroyed.
  f.layer.pendingAnswers[0](true);
  QCoreApplication::processEvents();  // the refresh task runs and finds no monitor
}

TEST(PermissionsMonitor, StatusRawValuesAreExact) {
  for (Status s : {Status::granted, Status::denied, Status::notDetermined}) {
    EXPECT_EQ(PermissionsMonitor::statusFromRawValue(PermissionsMonitor::rawValue(s)), s);
  }
  EXPECT_EQ(PermissionsMonitor::rawValue(Status::notDetermined), "notDetermined");
  // Parsing is exact: other case, an empty string or trailing whitespace yields nothing.
  for (const char* raw : {"Granted", "GRANTED", "notdetermined", "", "granted "}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(PermissionsMonitor::statusFromRawValue(QString::fromLatin1(raw)));
  }
}

// Answers that can't change leave nothing to poll: the monitor schedules no wake-up at all.
TEST(PermissionsMonitor, OnLinuxBothPermissionsReadAsGrantedAndNothingIsPolled) {
  LinuxPermissionLayer layer;
  ManualScheduler scheduler;
  PermissionsMonitor m(layer, scheduler);
  EXPECT_EQ(m.microphone(), Status::granted);
  EXPECT_EQ(m.screenRecording(), Status::granted);
  // Nothing is pending right after construction.
  EXPECT_EQ(scheduler.pending(), 0u);
  m.requestScreenRecording();
  m.requestMicrophone();
  EXPECT_FALSE(m.screenRecordingNeedsRestart());
  // Lets any queued refresh run before the status is checked again.
  QCoreApplication::processEvents();
  EXPECT_EQ(m.microphone(), Status::granted);
  EXPECT_EQ(scheduler.pending(), 0u);
}

}  // namespace
}  // namespace zv
