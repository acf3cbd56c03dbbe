/*
 * Tests the onboarding QML view end to end over the same fixture. Each test loads
 * OnboardingView.qml with the fixture's AppState and a starting step. It then clicks items by
 * object name and reads their text, visibility and enabled state. Changes made through the fixture
 * are expected to show in the open view without reloading it: permission polls, installer statuses
 * and the audio host's state. A test that needs the view's controller finds it as a child of the
 * root item.
 */
#include "tests/ui/onboarding/OnboardingFixture.h"
#include "tests/ui/QmlView.h"
#include "ui/common/Palette.h"
#include "ui/onboarding/OnboardingController.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::OnboardingFixture;
using Step = ui::OnboardingController::Step;
using Driver = OnboardingFixture::Driver;

class OnboardingViewTest : public ::testing::Test {
 protected:
  OnboardingFixture f;

  // The step goes in as an int property, so a Step must be cast.
  std::unique_ptr<test::QmlView> open(Step step) {
    return std::make_unique<test::QmlView>(
        "onboarding/OnboardingView.qml",
        QVariantMap{{"appState", QVariant::fromValue(f.state.get())}, {"step", int(step)}});
  }

  // An empty string when no item has that name, so a missing item fails the comparison instead of
  // crashing.
  static QString text(const test::QmlView& view, const char* name) {
    const QQuickItem* item = view.item(name);
    return item ? item->property("text").toString() : QString();
  }
  // A missing item counts as disabled.
  static bool enabled(const test::QmlView& view, const char* name) {
    const QQuickItem* item = view.item(name);
    return item && item->isEnabled();
  }
};

TEST_F(OnboardingViewTest, TheMicrophoneStepOpensAtTheFirstPollAfterAGrant) {
  // The microphone is denied and screen recording granted, so only the microphone gate is closed.
  f.setPermissions(PermissionLayer::denied, true);
  auto view = open(Step::micPermission);
  EXPECT_EQ(text(*view, "stepTitle"), "Microphone access");
  EXPECT_FALSE(enabled(*view, "continueButton"));
  EXPECT_TRUE(view->isShown("footerHint"));
  EXPECT_EQ(text(*view, "footerHint"), "Grant microphone access to continue.");
  EXPECT_EQ(text(*view, "permissionPill"), "WAITING");
  EXPECT_EQ(text(*view, "requestButton"), "Grant microphone access");
  EXPECT_TRUE(view->isShown("requestButton"));
  // The desktop has no privacy page to open: no button offers one.
  EXPECT_EQ(view->root()->findChild<QQuickItem*>("openSettingsButton"), nullptr);

  // A blocked Continue does nothing.
  view->click("continueButton");
  // Still on the same step after the blocked click.
  EXPECT_EQ(text(*view, "stepTitle"), "Microphone access");

  // Granted outside the application: nothing changes until the monitor polls.
  f.permissions.microphone = PermissionLayer::authorized;
  // The fake layer changed, but no poll has run, so the view still shows the old answer.
  EXPECT_FALSE(enabled(*view, "continueButton"));
  f.poll();
  EXPECT_TRUE(enabled(*view, "continueButton"));
  EXPECT_FALSE(view->isShown("footerHint"));
  EXPECT_EQ(text(*view, "permissionPill"), "GRANTED");
  EXPECT_FALSE(view->isShown("requestButton")) << "granted: there is nothing to ask again";

  view->click("continueButton");
  EXPECT_EQ(text(*view, "stepTitle"), "Screen recording access");
  // The step after the microphone, at its place in the counter.
  EXPECT_EQ(text(*view, "stepCounter"), "4 / 6");
}

TEST_F(OnboardingViewTest, BackIsOnEveryStepButTheFirstAndDoneCompletes) {
  auto view = open(Step::welcome);
  EXPECT_FALSE(view->isShown("backButton"));
  EXPECT_EQ(text(*view, "stepCounter"), "1 / 6");

  // A second view opened directly at done, with a spy on its root's complete signal.
  auto last = open(Step::done);
  QSignalSpy complete(last->root(), SIGNAL(complete()));
  EXPECT_TRUE(last->isShown("backButton"));
  EXPECT_EQ(text(*last, "continueButton"), "Done");
  last->click("backButton");
  EXPECT_EQ(text(*last, "stepTitle"), "Clone your voice");
  EXPECT_EQ(text(*last, "stepCounter"), "6 / 6");
  // Back from done lands on the voice step without completing.
  EXPECT_EQ(complete.count(), 0);

  last->click("continueButton");
  last->click("continueButton");
  // The first Continue returns to done and the second completes once, storing the seen flag.
  EXPECT_EQ(complete.count(), 1);
  EXPECT_TRUE(f.state->hasSeenOnboarding());
}

TEST_F(OnboardingViewTest, TheDriverPageShowsTheInstallersStatus) {
  struct Row {
    const char* name;
    Driver driver;
    const char* pill;
    const char* button;
    bool errorShown;
    bool canContinue;
  };
  const Row rows[] = {
      {"missing", Driver::missing, "NOT INSTALLED", "Install driver", false, false},
      {"installing", Driver::installing, "INSTALLING…", "Install driver", false, false},
      {"failed", Driver::error, "NOT INSTALLED", "Try again", true, false},
      {"reinstall failed, still installed", Driver::reinstallFailed, "INSTALLED", "Try again", true, true},
      {"installed", Driver::installed, "INSTALLED", "Reinstall", false, true},
  };
  // One view serves every row, so each status change must reach the page already open.
  auto view = open(Step::driver);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    f.setDriver(row.driver, "pkexec: Not authorized");
    EXPECT_EQ(text(*view, "driverPill"), row.pill);
    EXPECT_EQ(text(*view, "installButton"), row.button);
    // The install button stays enabled in every status, including while installing.
    EXPECT_TRUE(enabled(*view, "installButton"));
    EXPECT_EQ(view->isShown("driverError"), row.errorShown);
    if (row.errorShown) {
      EXPECT_EQ(text(*view, "driverError"), "pkexec: Not authorized");
    }
    // Continue follows whether a copy is installed, so a failed reinstall still lets the user go
    // on.
    EXPECT_EQ(enabled(*view, "continueButton"), row.canContinue);
  }

  f.setDriver(Driver::missing);
  std::size_t before = f.runner.calls.size();
  view->click("installButton");
  EXPECT_EQ(f.runner.calls.size(), before + 1);
  // The click started an install, and the page shows it at once.
  EXPECT_EQ(text(*view, "driverPill"), "INSTALLING…");

  // Try again installs again.
  f.setDriver(Driver::error);
  before = f.runner.calls.size();
  view->click("installButton");
  EXPECT_EQ(f.runner.calls.size(), before + 1);
  EXPECT_EQ(text(*view, "driverPill"), "INSTALLING…");
  // Starting a new install hides the earlier failure.
  EXPECT_FALSE(view->isShown("driverError"));
}

// The plug-in is installed but its host can't run (here: its program is missing): the page says
// why the microphone is not listed, and stops saying it once the plug-in is gone.
TEST_F(OnboardingViewTest, TheDriverPageSaysWhenTheAudioHostCantServe) {
  auto view = open(Step::driver);
  f.setDriver(Driver::installed);
  // Installed, but the host has not been started yet, so there is no problem to show.
  EXPECT_FALSE(view->isShown("hostProblem"));
  f.state->audioHost().start();
  EXPECT_TRUE(view->isShown("hostProblem"));
  EXPECT_TRUE(text(*view, "hostProblem").startsWith("The audio host can't be started")) << text(*view, "hostProblem").toStdString();

  f.setDriver(Driver::missing);
  // With the plug-in removed, the host is told of the change and the problem text disappears.
  f.state->audioHost().plugInChanged();
  EXPECT_FALSE(view->isShown("hostProblem"));
}

TEST_F(OnboardingViewTest, TheRestartCardFollowsAScreenRequestInThisRun) {
  // Screen recording is not granted, so the step offers its request button.
  f.setPermissions(PermissionLayer::authorized, false);
  auto view = open(Step::screenPermission);
  EXPECT_FALSE(view->isShown("restartCard"));
  EXPECT_EQ(text(*view, "requestButton"), "Grant screen recording access");

  view->click("requestButton");
  EXPECT_TRUE(view->isShown("restartCard"));
  // The controller is a child of the view's root. Its relaunch action is swapped so the click only
  // counts.
  auto* flow = view->root()->findChild<ui::OnboardingController*>();
  ASSERT_TRUE(flow);
  int relaunches = 0;
  flow->setRelaunchAction([&] { ++relaunches; });
  view->click("relaunchButton");
  EXPECT_EQ(relaunches, 1);

  f.setPermissions(PermissionLayer::authorized, true);
  EXPECT_FALSE(view->isShown("restartCard"));
  // Granted at the next poll: the card goes away and the gate opens.
  EXPECT_TRUE(enabled(*view, "continueButton"));
}

TEST_F(OnboardingViewTest, ComingBackToTheVoiceStepShowsAnEmptyRecorder) {
  // The fake audio layer reports 44100 Hz, one channel, float samples.
  f.audio.inputFormat = {44100, 1, SampleFormat::float32};
  auto view = open(Step::voiceClone);
  view->click("recordButton");
  // The first click starts recording and the second stops it, leaving a take to play.
  view->click("recordButton");
  EXPECT_TRUE(view->isShown("playButton"));

  view->click("continueButton");
  // Forward to done, then back again.
  view->click("backButton");
  EXPECT_EQ(text(*view, "stepTitle"), "Clone your voice");
  EXPECT_FALSE(view->isShown("playButton"));
  EXPECT_FALSE(view->isShown("recorderStatus"));
  // Coming back leaves no take, no status and the clock at zero.
  EXPECT_EQ(text(*view, "recorderClock"), "0:00");
}

}  // namespace
}  // namespace zv
