/*
 * Tests for the About pane, loaded alone or inside SettingsView, with an AppState whose scheduler
 * is a ManualScheduler, so the pane's timed reset runs only when the test advances time. The links
 * are checked through the environment's URL opener, which records every URL it is asked to open;
 * the onboarding rerun through the UiNotifications signal; the footer through the fake clock; and
 * the version line through the application version.
 */
#include "core/AppState.h"
#include "core/UpdaterService.h"
#include "platform/tasks/Scheduler.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/UiNotifications.h"
#include "ui/settings/about/AboutPaneController.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

class AboutPaneTest : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  ManualScheduler scheduler;
  std::unique_ptr<AppState> state;
  ui::UiNotifications notifications;

  // The environment is copied and the scheduler swapped in before AppState is built from it.
  // scheduler is declared before state, so it outlives the state that uses it.
  AboutPaneTest() {
    AppEnvironment env = e.env();
    env.scheduler = &scheduler;
    state = std::make_unique<AppState>(env);
  }

  QVariantMap properties() {
    return {{"appState", QVariant::fromValue(state.get())}, {"notifications", QVariant::fromValue(&notifications)}};
  }
  // Opens the pane at 700 wide and waits until the root has a height, that is, until it is laid
  // out. EXPECT is used rather than ASSERT, so the view is returned even when the wait fails.
  std::unique_ptr<test::QmlView> open() {
    auto view = std::make_unique<test::QmlView>("settings/about/AboutPane.qml", properties(), QSize(700, 720));
    if (view->root()) view->root()->setWidth(700);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->root() && view->root()->height() > 0; }));
    return view;
  }
  static QString text(test::QmlView& view, const char* name) {
    return test::anyItem(view, name)->property("text").toString();
  }
};

// Before each click the recorded list is cleared, and exactly one URL must be opened. It is
// compared fully encoded, so escapes such as %20 and the query must match character for character.
TEST_F(AboutPaneTest, EachLinkOpensItsExactAddress) {
  struct Row {
    const char* button;
    const char* address;
  };
  const Row rows[] = {
      {"upgradeButton", "https://zorvane.app/pricing"},
      {"mailButton", "mailto:support@zorvane.app?subject=Zorvane%20Support"},
      {"docsButton", "https://zorvane.app/docs"},
      {"privacyButton", "https://zorvane.app/privacy"},
      {"termsButton", "https://zorvane.app/terms"},
  };
  auto view = open();
  EXPECT_EQ(text(*view, "mailButton"), "Email support@zorvane.app");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.button);
    e.urlOpener.opened.clear();
    test::clickItem(*view, row.button);
    ASSERT_EQ(e.urlOpener.opened.size(), 1u);
    EXPECT_EQ(e.urlOpener.opened[0].toString(QUrl::FullyEncoded), QString::fromLatin1(row.address));
  }
  // An unknown name opens nothing.
  e.urlOpener.opened.clear();
  // The controller is used directly, outside QML, to check that open() with an unknown link name
  // opens nothing.
  ui::AboutPaneController controller;
  controller.setAppState(state.get());
  controller.open("dashboard");
  EXPECT_TRUE(e.urlOpener.opened.empty());
}

// Clicking disables the button and shows its busy indicator. The status text mirrors the
// updater's, even though the check has already finished.
TEST_F(AboutPaneTest, TheUpdateButtonRestsForItsTimeWhateverTheCheckDoes) {
  auto view = open();
  QQuickItem* button = test::anyItem(*view, "updateButton");
  test::clickItem(*view, button);
  // The updater has no feed here and has answered already; the button rests all the same.
  EXPECT_NE(state->updater().status(), UpdaterService::Status::checking);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_TRUE(test::findItem(button, "busyIndicator")->isVisible());
  EXPECT_EQ(text(*view, "updateStatus"), state->updater().statusText());

  // The boundary: one millisecond before kCheckingMs the button is still disabled, and exactly at
  // kCheckingMs it is enabled again with the indicator hidden.
  scheduler.advance(ui::AboutPaneController::kCheckingMs - 1);
  EXPECT_FALSE(button->isEnabled());
  scheduler.advance(1);
  EXPECT_TRUE(button->isEnabled());
  EXPECT_FALSE(test::findItem(button, "busyIndicator")->isVisible());
}

// The slot reads the stored flag at the moment runOnboarding is emitted. Reading false there
// proves the write happens before the signal.
TEST_F(AboutPaneTest, TheWizardRerunStoresTheClearedFlagBeforeAskingForTheWizard) {
  state->setHasSeenOnboarding(true);
  std::vector<std::optional<bool>> storedAtPost;
  QObject::connect(&notifications, &ui::UiNotifications::runOnboarding, [&] {
    storedAtPost.push_back(e.defaults.boolean(AppState::keyOnboardingSeen));
  });
  auto view = open();
  test::clickItem(*view, "setupButton");
  ASSERT_EQ(storedAtPost.size(), 1u);
  EXPECT_EQ(storedAtPost[0], false);
  EXPECT_FALSE(state->hasSeenOnboarding());
}

// The clock is set to the last second of a year, and each open() builds a new pane that reads it.
// Two seconds later the footer shows the next year.
TEST_F(AboutPaneTest, TheFooterShowsTheYearOfThePaneAsDrawn) {
  const QDateTime lastSecond(QDate(2026, 12, 31), QTime(23, 59, 59));
  e.clock.set(double(lastSecond.toSecsSinceEpoch()));
  EXPECT_EQ(text(*open(), "footer"), "© 2026 Zorvane");
  e.clock.advance(2);
  EXPECT_EQ(text(*open(), "footer"), "© 2027 Zorvane");
}

// The build stays 1 in both cases, so the build number does not come from the application version.
TEST_F(AboutPaneTest, TheVersionLineFallsBackToTheDefaults) {
  const QString saved = QCoreApplication::applicationVersion();
  QCoreApplication::setApplicationVersion({});
  EXPECT_EQ(text(*open(), "versionLine"), "VERSION 0.1.0 · BUILD 1");
  QCoreApplication::setApplicationVersion("3.1.4");
  EXPECT_EQ(text(*open(), "versionLine"), "VERSION 3.1.4 · BUILD 1");
  QCoreApplication::setApplicationVersion(saved);
}

// Uses the whole SettingsView so the About pane is replaced by leaving the section and coming
// back. The new pane starts enabled. After the old pane is deleted, advancing by the full
// kCheckingMs fires the old reset, which must not touch the new button.
TEST_F(AboutPaneTest, ThePaneShownAgainStartsNotChecking) {
  test::QmlView view("settings/SettingsView.qml",
                     {{"appState", QVariant::fromValue(state.get())}, {"section", "about"},
                      {"notifications", QVariant::fromValue(&notifications)}});
  test::clickItem(view, "updateButton");
  EXPECT_FALSE(test::anyItem(view, "updateButton")->isEnabled());
  test::clickItem(view, "sidebarRow-general");
  test::clickItem(view, "sidebarRow-about");
  EXPECT_TRUE(test::anyItem(view, "updateButton")->isEnabled());
  // The old pane's reset finds nothing to do once it is gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  scheduler.advance(ui::AboutPaneController::kCheckingMs);
  EXPECT_TRUE(test::anyItem(view, "updateButton")->isEnabled());
}

}  // namespace
}  // namespace zv
