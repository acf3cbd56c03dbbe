/*
 * Unit tests for the onboarding controller on its own, with no view loaded, driven through the
 * shared onboarding fixture. SetUp gives the controller the fixture's app state. Each test then
 * changes the fake permissions or the driver installer and reads back the controller's texts,
 * gates and signals. Table tests walk every step or installer status in one loop, and SCOPED_TRACE
 * names the failing row. The controller only sees a new permission after the fixture's poll, which
 * setPermissions runs itself. One test builds its own services state so it can hand in an unusable
 * shared-memory ring.
 */
#include "ui/onboarding/OnboardingController.h"

#include "tests/support/LogCapture.h"
#include "tests/support/ScopedRing.h"
#include "tests/ui/onboarding/OnboardingFixture.h"
#include "ui/common/Palette.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::OnboardingFixture;
using ui::OnboardingController;
using Step = OnboardingController::Step;
using Driver = OnboardingFixture::Driver;

// Values as the fake layer reports them. The microphone takes one of these ints, while screen
// recording is a plain bool in setPermissions.
constexpr int kGranted = PermissionLayer::authorized;
constexpr int kDenied = PermissionLayer::denied;
constexpr int kUndecided = PermissionLayer::notDetermined;

// The fixture is declared before the controller, so the controller is destroyed first and never
// outlives the AppState it was given.
class OnboardingControllerTest : public ::testing::Test {
 protected:
  OnboardingFixture f;
  OnboardingController flow;

  // Attached before each test so the controller has a state from its first call.
  void SetUp() override { flow.setAppState(f.state.get()); }
};

// One table checks each step's title, counter, Back visibility and main button.
TEST_F(OnboardingControllerTest, EachStepHasItsTitleCounterAndButtons) {
  struct Row {
    Step step;
    const char* title;
    const char* counter;
    bool back;
    const char* button;
  };
  // done shares "6 / 6" with voiceClone, so the counter stops at six even though there are seven
  // steps. Only welcome hides Back, and only done says Done.
  const Row rows[] = {
      {Step::welcome, "Welcome", "1 / 6", false, "Continue"},
      {Step::consent, "Consent", "2 / 6", true, "Continue"},
      {Step::micPermission, "Microphone access", "3 / 6", true, "Continue"},
      {Step::screenPermission, "Screen recording access", "4 / 6", true, "Continue"},
      {Step::driver, "Install the virtual mic", "5 / 6", true, "Continue"},
      {Step::voiceClone, "Clone your voice", "6 / 6", true, "Continue"},
      {Step::done, "All set", "6 / 6", true, "Done"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    flow.setStep(row.step);
    EXPECT_EQ(flow.stepTitle(), row.title);
    EXPECT_EQ(flow.counterText(), row.counter);
    EXPECT_EQ(flow.backShown(), row.back);
    EXPECT_EQ(flow.mainButtonText(), row.button);
  }
}

// Each row sets both permissions and the driver status, then expects a gate and a hint. A step
// only blocks on what it asks for, whatever else is missing.
TEST_F(OnboardingControllerTest, ThreeStepsWaitForWhatTheyAskAndSayWhy) {
  struct Row {
    const char* name;
    Step step;
    int microphone;
    bool screen;
    Driver driver;
    bool canContinue;
    const char* hint;
  };
  // Everything missing on the steps that don't ask for it: they stay open all the same.
  const Row rows[] = {
      {"welcome", Step::welcome, kDenied, false, Driver::missing, true, ""},
      {"consent: nothing to tick", Step::consent, kDenied, false, Driver::missing, true, ""},
      {"voice clone, nothing recorded", Step::voiceClone, kDenied, false, Driver::error, true, ""},
      {"done", Step::done, kDenied, false, Driver::missing, true, ""},
      {"microphone denied", Step::micPermission, kDenied, true, Driver::installed, false,
       "Grant microphone access to continue."},
      {"microphone undecided", Step::micPermission, kUndecided, true, Driver::installed, false,
       "Grant microphone access to continue."},
      {"microphone restricted", Step::micPermission, PermissionLayer::restricted, true, Driver::installed, false,
       "Grant microphone access to continue."},
      {"microphone granted", Step::micPermission, kGranted, false, Driver::missing, true, ""},
      {"screen not granted", Step::screenPermission, kGranted, false, Driver::installed, false,
       "Grant screen recording access to continue."},
      {"screen granted", Step::screenPermission, kDenied, true, Driver::missing, true, ""},
      {"driver missing", Step::driver, kGranted, true, Driver::missing, false, "Install the driver to continue."},
      {"driver installing", Step::driver, kGranted, true, Driver::installing, false,
       "Install the driver to continue."},
      {"driver failed", Step::driver, kGranted, true, Driver::error, false, "Install the driver to continue."},
      {"driver reinstall failed, still installed", Step::driver, kDenied, false, Driver::reinstallFailed, true, ""},
      {"driver installed", Step::driver, kDenied, false, Driver::installed, true, ""},
      {"driver version unreadable", Step::driver, kDenied, false, Driver::unreadableVersion, true, ""},
  };
  // Permissions and driver are set before the step, so the fixture's poll has already reached the
  // controller when canContinue is read.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    f.setPermissions(row.microphone, row.screen);
    f.setDriver(row.driver);
    flow.setStep(row.step);
    EXPECT_EQ(flow.canContinue(), row.canContinue);
    EXPECT_EQ(flow.hint(), row.hint);
  }
}

TEST_F(OnboardingControllerTest, BackAndContinueWalkTheStepsWithoutUndoingAnything) {
  // Everything is denied, so a gate would block here if advance consulted one.
  f.setPermissions(kDenied, false);
  // Back on the first step stays on welcome.
  flow.goBack();
  EXPECT_EQ(flow.step(), Step::welcome);

  // Continue does not look at the gates itself: the disabled button is the gate.
  for (int i = 1; i < OnboardingController::kStepCount; ++i) flow.advance();
  // Starting at welcome, kStepCount - 1 advances land on done, the last step.
  EXPECT_EQ(flow.step(), Step::done);

  flow.goBack();
  EXPECT_EQ(flow.step(), Step::voiceClone);
  // Reaching done and stepping back leaves the seen flag unset. Only Continue on done stores it,
  // as the completion test shows.
  EXPECT_FALSE(f.state->hasSeenOnboarding());

  // A step that names no step is ignored.
  for (int raw : {-1, 7, 100}) {
    // Values below the range, just above it and far above it all leave the current step as it was.
    flow.setStepValue(raw);
    EXPECT_EQ(flow.step(), Step::voiceClone) << raw;
  }
}

TEST_F(OnboardingControllerTest, APermissionRevokedLaterBlocksOnlyWhenTheUserReturns) {
  flow.setStep(Step::driver);
  f.setDriver(Driver::installed);
  // The spy is attached before the change, so an emission from the poll is counted.
  QSignalSpy changed(&flow, &OnboardingController::changed);
  // The microphone is revoked while the user is on a later step.
  f.setPermissions(kDenied, true);
  EXPECT_GE(changed.count(), 1);
  EXPECT_EQ(flow.step(), Step::driver);
  // The driver step's gate looks only at the driver, so the revoked microphone doesn't block here.
  EXPECT_TRUE(flow.canContinue());

  flow.goBack();
  flow.goBack();
  EXPECT_EQ(flow.step(), Step::micPermission);
  // Two steps back, the microphone step's own gate now closes Continue.
  EXPECT_FALSE(flow.canContinue());
}

TEST_F(OnboardingControllerTest, DoneStoresTheFlagBeforeTheOwnerHearsOfIt) {
  flow.setStep(Step::done);
  // Filled inside the completed handler, so they record the state at the moment the owner is told.
  std::optional<bool> seenInside;
  std::optional<bool> storedInside;
  QObject::connect(&flow, &OnboardingController::completed, [&] {
    seenInside = f.state->hasSeenOnboarding();
    // Read straight from the defaults store, to show the flag was written there and not only held
    // in the state.
    storedInside = f.e.defaults.boolean(AppState::keyOnboardingSeen);
  });
  flow.advance();
  EXPECT_EQ(seenInside, true);
  EXPECT_EQ(storedInside, true);
  // Completing doesn't move past done.
  EXPECT_EQ(flow.step(), Step::done);

  // Continue on any other step completes nothing.
  QSignalSpy completed(&flow, &OnboardingController::completed);
  flow.setStep(Step::voiceClone);
  // voiceClone is the step before done, and Continue there only moves on.
  flow.advance();
  EXPECT_EQ(completed.count(), 0);
}

TEST_F(OnboardingControllerTest, TheDriverPageFollowsTheInstaller) {
  struct Row {
    const char* name;
    Driver driver;
    const char* pill;
    QColor tint;
    bool installed;
    const char* button;
    QColor buttonTint;
    const char* error;
  };
  // Installed states use the blue tint, missing and failed use amber, and installing is muted.
  const QColor blue = ui::Palette::accentBlue();
  const Row rows[] = {
      {"missing", Driver::missing, "NOT INSTALLED", ui::Palette::accentAmber(), false, "Install driver", blue, ""},
      {"installing", Driver::installing, "INSTALLING…", ui::Palette::inkMuted(), false, "Install driver", blue, ""},
      {"failed", Driver::error, "NOT INSTALLED", ui::Palette::accentAmber(), false, "Try again", blue,
       "Authentication was cancelled"},
      // The earlier copy still serves: the step may be left.
      {"reinstall failed", Driver::reinstallFailed, "INSTALLED", blue, true, "Try again", blue,
       "Authentication was cancelled"},
      {"installed", Driver::installed, "INSTALLED", blue, true, "Reinstall", ui::Palette::inkMuted(), ""},
      {"version unreadable", Driver::unreadableVersion, "INSTALLED", blue, true, "Reinstall", ui::Palette::inkMuted(),
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row gets the same failure message, but only the failure statuses are expected to show
    // it.
    f.setDriver(row.driver, "Authentication was cancelled");
    EXPECT_EQ(flow.driverPillText(), row.pill);
    EXPECT_EQ(flow.driverPillTint(), row.tint);
    EXPECT_EQ(flow.driverInstalled(), row.installed);
    EXPECT_EQ(flow.driverButtonText(), row.button);
    EXPECT_EQ(flow.driverButtonTint(), row.buttonTint);
    EXPECT_EQ(flow.driverError(), row.error);
  }

  // The button stays pressable while an installation runs; the installer ignores the repeat.
  f.setDriver(Driver::missing);
  const std::size_t before = f.runner.calls.size();
  flow.installDriver();
  flow.installDriver();
  // Two presses while the first install is pending produce a single runner call.
  EXPECT_EQ(f.runner.calls.size(), before + 1);
  // A plug-in missing from the application says so, in the installer's words.
  f.runner.finish({.ok = false, .message = {}});
  // With no bundle in the application, the install fails at once.
  f.resourceBundle.reset();
  flow.installDriver();
  EXPECT_EQ(flow.driverError(), DriverInstaller::kMissingResourceMessage);
}

// A ring the writer can't use leaves the microphone silent: the driver step says so in words.
TEST(OnboardingDriverStep, ARingThatCantBeUsedIsSaidOnTheDriverStep) {
  test::ScopedRing ring;
  ASSERT_TRUE(ring.createUnusable());
  test::LogCapture log;
  // A services state built here, so the ring's name can be handed in.
  test::FakeServicesState f("1.0", ring.name());
  OnboardingController flow;
  flow.setAppState(f.state.get());
  flow.setStep(Step::driver);
  // Only the prefix is compared, with the ring's own name in it. The full text is printed if the
  // check fails.
  EXPECT_TRUE(flow.driverHostProblem().startsWith("Nothing reaches the microphone: its shared memory " +
                                                  QString::fromStdString(ring.name()) + " "))
      << flow.driverHostProblem().toStdString();
}

TEST_F(OnboardingControllerTest, RequestsGoToTheMonitorAndTheRestartWaitsForAScreenRequest) {
  f.setPermissions(kUndecided, false);
  // Microphone undecided and no screen request yet, so no restart is offered.
  EXPECT_FALSE(flow.screenRecordingNeedsRestart());

  flow.requestMicrophone();
  // The microphone request leaves one answer callback waiting in the fake layer.
  ASSERT_EQ(f.permissions.pendingAnswers.size(), 1u);
  // The layer's value is set before the callback fires, so the refresh that follows reads granted.
  f.permissions.microphone = kGranted;
  f.permissions.pendingAnswers[0](true);
  QCoreApplication::processEvents();  // the answer's refresh runs as a main-thread task
  EXPECT_TRUE(flow.microphoneGranted());

  flow.requestScreenRecording();
  EXPECT_EQ(f.permissions.screenRequests, 1);
  // A screen request made in this run is what makes the restart needed.
  EXPECT_TRUE(flow.screenRecordingNeedsRestart());
  f.setPermissions(kGranted, true);
  // Once the poll reports screen recording granted, the restart is no longer asked for.
  EXPECT_FALSE(flow.screenRecordingNeedsRestart());

  int relaunches = 0;
  // The relaunch action is replaced so the test can count the calls.
  flow.setRelaunchAction([&] { ++relaunches; });
  flow.relaunch();
  EXPECT_EQ(relaunches, 1);
}

}  // namespace
}  // namespace zv
