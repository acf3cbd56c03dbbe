/*
 * Tests the Permissions settings pane and its driver-install controller. The first tests cover the
 * controller alone: the mapping of driver status to label, colour and controls, and the
 * host-problem text when the shared-memory ring can't be used. The rest drive the QML pane through
 * a FakeServicesState, whose runner, scheduler and permission layer each test steps by hand. The
 * fixture opens the pane and swaps the controller's relaunch for a counter. It also offers helpers
 * that find an item in a named card, decide whether it is really on screen, list the visible
 * buttons and read the status label and dot colour. Install flows follow one order: click, finish
 * the runner's pending call, then advance the scheduler by the installer's refresh delay so the
 * card rereads the bundle.
 */
#include "core/DriverInstaller.h"
#include "core/PermissionsMonitor.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedRing.h"
#include "tests/ui/FakeServicesState.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/Palette.h"
#include "ui/settings/permissions/DriverInstallController.h"
#include "ui/settings/permissions/PermissionsPaneController.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace zv {
namespace {

using DriverStatus = DriverInstaller::Status;
using Permission = PermissionsMonitor::Status;
using ui::Palette;

// The three static functions take plain values, so each row is checked without any state or view.
// A version is printed as given, "?" included.
TEST(DriverInstallControllerTest, EachStatusHasItsLabelColourAndControls) {
  using Op = DriverInstaller::Operation;
  struct Row {
    DriverStatus status;
    Op failed;
    const char* version;
    const char* label;
    QColor color;
    QStringList controls;
  };
  const Row rows[] = {
      {DriverStatus::installed, Op::none, "1.4.2", "INSTALLED v1.4.2", Palette::accentBlue(), {"reinstall", "uninstall"}},
      {DriverStatus::installed, Op::none, "?", "INSTALLED v?", Palette::accentBlue(), {"reinstall", "uninstall"}},
      {DriverStatus::error, Op::none, "", "ERROR", Palette::alertRed(), {"install"}},
      {DriverStatus::unknown, Op::none, "", "CHECKING", Palette::accentAmber(), {"install"}},
      {DriverStatus::missing, Op::none, "", "NOT INSTALLED", Palette::accentAmber(), {"install"}},
      {DriverStatus::installing, Op::none, "", "INSTALLING\u2026", Palette::inkMuted(), {"progress"}},
      // After a failure, Try again comes first, in the place of what failed.
      {DriverStatus::error, Op::install, "", "ERROR", Palette::alertRed(), {"retry"}},
      {DriverStatus::installed, Op::install, "1.0", "INSTALLED v1.0", Palette::accentBlue(), {"retry", "uninstall"}},
      {DriverStatus::installed, Op::uninstall, "1.0", "INSTALLED v1.0", Palette::accentBlue(), {"retry", "reinstall"}},
      {DriverStatus::error, Op::uninstall, "", "ERROR", Palette::alertRed(), {"install"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ui::DriverInstallController::statusLabel(row.status, row.version), QString::fromUtf8(row.label));
    EXPECT_EQ(ui::DriverInstallController::statusColor(row.status), row.color);
    EXPECT_EQ(ui::DriverInstallController::controls(row.status, row.failed), row.controls);
  }
}

// A ring the writer can't use leaves the microphone silent: the card says so in words, under the
// audio host's own problem when there is one too.
TEST(DriverInstallControllerTest, ARingThatCantBeUsedIsSaidOnTheCard) {
  // The ring exists under a name but is made unusable, so the controller reports it before the
  // audio host is even started.
  test::ScopedRing ring;
  ASSERT_TRUE(ring.createUnusable());
  test::LogCapture log;
  test::FakeServicesState f("1.0.3", ring.name());
  ui::DriverInstallController card;
  card.setAppState(f.state.get());
  // The trailing space makes the prefix check require the ring's name followed by further text,
  // not just a matching start.
  const QString ringLine =
      "Nothing reaches the microphone: its shared memory " + QString::fromStdString(ring.name()) + " ";
  EXPECT_TRUE(card.hostProblem().startsWith(ringLine)) << card.hostProblem().toStdString();

  // The spy is attached before the host starts so the change the failed start causes is counted.
  QSignalSpy changed(&card, &ui::DriverInstallController::changed);
  f.state->audioHost().start();
  EXPECT_GE(changed.count(), 1);
  // Both problems must be reported, one per line: the host's own problem first, then the ring
  // line.
  const QStringList lines = card.hostProblem().split('\n');
  ASSERT_EQ(lines.size(), 2) << card.hostProblem().toStdString();
  EXPECT_TRUE(lines[0].startsWith("The audio host can't be started")) << lines[0].toStdString();
  EXPECT_TRUE(lines[1].startsWith(ringLine)) << lines[1].toStdString();
}

class PermissionsPaneTest : public ::testing::Test {
 protected:
  // The pane as the settings window shows it, at the detail column's width.
  std::unique_ptr<test::QmlView> open(test::FakeServicesState& f) {
    auto view = std::make_unique<test::QmlView>(
        "settings/permissions/PermissionsPane.qml", QVariantMap{{"appState", QVariant::fromValue(f.state.get())}}, QSize(700, 600));
    // The counter is reset for each new view, since one test can open several.
    relaunches = 0;
    // The real relaunch would end the test program: it is replaced before anything is clicked.
    controller = view->root() ? view->root()->findChild<ui::PermissionsPaneController*>() : nullptr;
    // The controller stays null when the pane has none; the screen-request test asserts it was
    // found before relying on the counter.
    if (controller) controller->setRelaunch([this] { ++relaunches; });
    return view;
  }

  // An item of the card named `card`.
  static QQuickItem* in(test::QmlView& view, const char* card, const char* name) {
    // A missing item records a non-fatal failure and yields null, so callers must check before
    // using it.
    QQuickItem* found = test::findItem(view.item(card), name);
    if (!found) ADD_FAILURE() << "no " << name << " in " << card;
    return found;
  }
  // Counts an item as on screen only when it has a positive size and neither it nor any ancestor
  // is hidden.
  static bool shown(test::QmlView& view, const char* card, const char* name) {
    const QQuickItem* it = in(view, card, name);
    if (!it || it->width() <= 0 || it->height() <= 0) return false;
    for (; it; it = it->parentItem()) {
      if (!it->isVisible()) return false;
    }
    return true;
  }
  // The buttons on screen in the card named `card`.
  static QStringList buttons(test::QmlView& view, const char* card) {
    QStringList found;
    // Skips a hidden item together with all its children, and lists buttons in tree order by
    // object name.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* item) {
      if (!item->isVisible()) return;
      if (item->inherits("QQuickAbstractButton")) found << item->objectName();
      for (QQuickItem* child : item->childItems()) walk(child);
    };
    if (QQuickItem* root = view.item(card)) walk(root);
    return found;
  }
  static QString label(test::QmlView& view, const char* card) {
    const QQuickItem* it = in(view, card, "statusLabel");
    return it ? it->property("text").toString() : QString();
  }
  // At the 8 bits per channel that QML keeps.
  static QRgb dot(test::QmlView& view, const char* card) {
    const QQuickItem* it = in(view, card, "statusDot");
    return it ? it->property("color").value<QColor>().rgba() : 0;
  }
  void click(test::QmlView& view, const char* card, const char* name) {
    // The assertion only returns from this helper, not from the calling test, which goes on to its
    // next checks.
    ASSERT_TRUE(shown(view, card, name)) << name << " is not on screen";
    QQuickItem* it = in(view, card, name);
    // A column places a button that just appeared at its next frame: place it now.
    if (it->parentItem()) it->parentItem()->ensurePolished();
    test::clickItem(view, it);
  }

  ui::PermissionsPaneController* controller = nullptr;
  int relaunches = 0;
};

// An install moves the card from NOT INSTALLED through INSTALLING to INSTALLED with the new
// version. While it runs, the card hides every action button but leaves the permission rows
// usable.
TEST_F(PermissionsPaneTest, TheDriverCardFollowsAnInstallThroughToItsResult) {
  test::FakeServicesState f;
  auto view = open(f);
  EXPECT_EQ(label(*view, "driverCard"), "NOT INSTALLED");
  EXPECT_EQ(dot(*view, "driverCard"), Palette::accentAmber().rgba());
  EXPECT_TRUE(shown(*view, "driverCard", "installButton"));
  EXPECT_FALSE(shown(*view, "driverCard", "reinstallButton"));
  EXPECT_FALSE(shown(*view, "driverCard", "errorLine"));

  click(*view, "driverCard", "installButton");
  // The click must have queued exactly one privileged call on the fake runner.
  ASSERT_EQ(f.runner.calls.size(), 1u);
  EXPECT_EQ(label(*view, "driverCard"), "INSTALLING\u2026");
  EXPECT_EQ(dot(*view, "driverCard"), Palette::inkMuted().rgba());
  EXPECT_TRUE(shown(*view, "driverCard", "progressRow"));
  for (const char* button : {"installButton", "reinstallButton", "uninstallButton"}) {
    EXPECT_FALSE(shown(*view, "driverCard", button)) << button;
  }
  // The permission rows stay usable meanwhile.
  EXPECT_TRUE(shown(*view, "microphoneRow", "requestButton"));
  EXPECT_TRUE(shown(*view, "screenRecordingRow", "requestButton"));

  // The bundle is placed before the call finishes, so the refresh after the delay reads version
  // 2.0.1.
  f.installBundle("2.0.1");
  f.runner.finish({.ok = true, .message = {}});
  f.scheduler.advance(DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(label(*view, "driverCard"), "INSTALLED v2.0.1");
  EXPECT_EQ(dot(*view, "driverCard"), Palette::accentBlue().rgba());
  EXPECT_TRUE(shown(*view, "driverCard", "reinstallButton"));
  EXPECT_TRUE(shown(*view, "driverCard", "uninstallButton"));
  EXPECT_FALSE(shown(*view, "driverCard", "installButton"));
}

// With the driver installed, a failed host start shows a note line. The status label and the
// absent error line show the driver itself is fine.
TEST_F(PermissionsPaneTest, TheDriverCardSaysWhenTheAudioHostCantServe) {
  test::FakeServicesState f("1.0.3");
  auto view = open(f);
  EXPECT_FALSE(shown(*view, "driverCard", "noteLine"));
  f.state->audioHost().start();
  ASSERT_TRUE(shown(*view, "driverCard", "noteLine"));
  EXPECT_TRUE(in(*view, "driverCard", "noteLine")->property("text").toString().startsWith("The audio host can't be started"));
  EXPECT_EQ(label(*view, "driverCard"), "INSTALLED v1.0.3");
  EXPECT_FALSE(shown(*view, "driverCard", "errorLine"));
}

TEST_F(PermissionsPaneTest, ReinstallInstallsAndUninstallShowsProgressThenNotInstalled) {
  // "?" gives an installed driver of unknown version. Whether the call's arguments hold the bundle
  // path tells the install script from the uninstall script.
  test::FakeServicesState f("?");
  auto view = open(f);
  EXPECT_EQ(label(*view, "driverCard"), "INSTALLED v?");

  click(*view, "driverCard", "reinstallButton");
  ASSERT_EQ(f.runner.calls.size(), 1u);
  EXPECT_TRUE(f.runner.calls[0].args.contains(f.root.filePath("app/ZorvaneDriver.driver"))) << "the install script";
  f.runner.finish({.ok = true, .message = {}});
  f.scheduler.advance(DriverInstaller::kInstallRefreshMs);

  click(*view, "driverCard", "uninstallButton");
  ASSERT_EQ(f.runner.calls.size(), 2u);
  EXPECT_FALSE(f.runner.calls[1].args.contains(f.root.filePath("app/ZorvaneDriver.driver"))) << "the uninstall script";
  EXPECT_EQ(label(*view, "driverCard"), "INSTALLING\u2026");
  EXPECT_TRUE(shown(*view, "driverCard", "progressRow"));

  f.removeBundle();
  f.runner.finish({.ok = true, .message = {}});
  // An uninstall waits its own refresh delay, not the install one, before the card rereads.
  f.scheduler.advance(DriverInstaller::kUninstallRefreshMs);
  EXPECT_EQ(label(*view, "driverCard"), "NOT INSTALLED");
  EXPECT_TRUE(shown(*view, "driverCard", "installButton"));
}

TEST_F(PermissionsPaneTest, AFailureShowsItsMessageAndOffersToTryAgain) {
  // Each message gets a fresh state and view. An empty failure message falls back to "Install
  // failed".
  for (const char* message : {"Request dismissed", ""}) {
    SCOPED_TRACE(message);
    test::FakeServicesState f;
    auto view = open(f);
    click(*view, "driverCard", "installButton");
    f.runner.finish({.ok = false, .message = QString::fromUtf8(message)});
    EXPECT_EQ(label(*view, "driverCard"), "ERROR");
    EXPECT_EQ(dot(*view, "driverCard"), Palette::alertRed().rgba());
    EXPECT_TRUE(in(*view, "driverCard", "errorLine")->isVisible());
    EXPECT_EQ(in(*view, "driverCard", "errorLine")->property("text").toString(),
              *message ? QString::fromUtf8(message) : QStringLiteral("Install failed"));
    EXPECT_FALSE(shown(*view, "driverCard", "installButton"));
    click(*view, "driverCard", "retryButton");
    // Try again makes a second runner call and hides the error line while it runs.
    EXPECT_EQ(f.runner.calls.size(), 2u);
    EXPECT_EQ(label(*view, "driverCard"), "INSTALLING\u2026");
    EXPECT_FALSE(in(*view, "driverCard", "errorLine")->isVisible());
  }
}

// A failed reinstall or uninstall leaves the plug-in in place: the card says it is installed,
// shows why the operation failed, and Try again repeats that operation.
TEST_F(PermissionsPaneTest, AFailureWhileInstalledKeepsShowingThePlugIn) {
  // Both rows share one view. Each row ends with a successful retry, which clears the error line
  // before the next row starts.
  test::FakeServicesState f("1.0");
  auto view = open(f);
  const QString resource = f.root.filePath("app/ZorvaneDriver.driver");
  struct Row {
    const char* name;
    const char* button;
    const char* otherButton;
    bool retryInstalls;
  } rows[] = {
      {"reinstall dismissed", "reinstallButton", "uninstallButton", true},
      {"uninstall dismissed", "uninstallButton", "reinstallButton", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    click(*view, "driverCard", row.button);
    // A dismissed privileged request, with no message, must still produce an error line mentioning
    // the dismissal.
    f.runner.finish({.ok = false, .message = {}, .failure = PrivilegedFailure::dismissed});
    EXPECT_EQ(label(*view, "driverCard"), "INSTALLED v1.0");
    EXPECT_EQ(dot(*view, "driverCard"), Palette::accentBlue().rgba());
    EXPECT_TRUE(in(*view, "driverCard", "errorLine")->isVisible());
    EXPECT_TRUE(in(*view, "driverCard", "errorLine")->property("text").toString().contains("dismissed"));
    // The failed operation's button gives way to Try again; the other operation stays offered.
    EXPECT_FALSE(shown(*view, "driverCard", row.button));
    EXPECT_TRUE(shown(*view, "driverCard", row.otherButton));

    const std::size_t before = f.runner.calls.size();
    click(*view, "driverCard", "retryButton");
    ASSERT_EQ(f.runner.calls.size(), before + 1);
    // The arguments contain the bundle only for installs, so this proves the retry repeats the
    // operation that failed.
    EXPECT_EQ(f.runner.calls.back().args.contains(resource), row.retryInstalls);
    f.runner.finish({.ok = true, .message = {}});
    f.scheduler.advance(DriverInstaller::kInstallRefreshMs);
    EXPECT_EQ(label(*view, "driverCard"), "INSTALLED v1.0") << "the fake runner changed nothing";
    EXPECT_FALSE(in(*view, "driverCard", "errorLine")->isVisible());
  }
}

// The microphone takes an authorisation value and screen recording takes a flag. Restricted shows
// as DENIED, and an unrecognised value such as 7 falls back to NOT SET.
TEST_F(PermissionsPaneTest, EachPermissionStatusHasItsBadgeColourAndButtons) {
  struct Row {
    const char* name;
    int microphone;
    bool screen;
    const char* micBadge;
    QColor micColor;
    bool micRequest;
    const char* screenBadge;
    bool screenRequest;
  };
  const Row rows[] = {
      {"nothing decided", PermissionLayer::notDetermined, false, "NOT SET", Palette::accentAmber(), true, "NOT SET",
       true},
      {"granted", PermissionLayer::authorized, true, "GRANTED", Palette::accentBlue(), false, "GRANTED", false},
      {"microphone denied", PermissionLayer::denied, false, "DENIED", Palette::alertRed(), false, "NOT SET", true},
      {"microphone restricted", PermissionLayer::restricted, true, "DENIED", Palette::alertRed(), false, "GRANTED",
       false},
      {"an unknown authorisation value", 7, false, "NOT SET", Palette::accentAmber(), true, "NOT SET", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakeServicesState f;
    f.permissions.microphone = row.microphone;
    f.permissions.screen = row.screen;
    // The fake values are set and refreshed before the view opens, so the pane shows them from its
    // first frame.
    f.state->permissions().refresh();
    auto view = open(f);
    EXPECT_EQ(label(*view, "microphoneRow"), row.micBadge);
    EXPECT_EQ(dot(*view, "microphoneRow"), row.micColor.rgba());
    EXPECT_EQ(in(*view, "microphoneRow", "statusLabel")->property("color").value<QColor>().rgba(), row.micColor.rgba());
    EXPECT_EQ(shown(*view, "microphoneRow", "requestButton"), row.micRequest);
    EXPECT_EQ(label(*view, "screenRecordingRow"), row.screenBadge);
    EXPECT_EQ(shown(*view, "screenRecordingRow", "requestButton"), row.screenRequest);
    // No button that could do nothing: the desktop has no privacy page to open.
    EXPECT_EQ(buttons(*view, "microphoneRow"), row.micRequest ? QStringList{"requestButton"} : QStringList{});
    EXPECT_EQ(buttons(*view, "screenRecordingRow"), row.screenRequest ? QStringList{"requestButton"} : QStringList{});
    // Only a screen request shows the restart banner; a status read at start never does.
    EXPECT_FALSE(view->item("restartBanner")->isVisible());
  }
}

TEST_F(PermissionsPaneTest, AMicrophoneRequestRefreshesTheRowWhenTheAnswerComes) {
  test::FakeServicesState f;
  auto view = open(f);
  click(*view, "microphoneRow", "requestButton");
  ASSERT_EQ(f.permissions.pendingAnswers.size(), 1u);
  // The layer already reports granted, but the row must wait for the answer callback before
  // rereading it.
  f.permissions.microphone = PermissionLayer::authorized;
  EXPECT_EQ(label(*view, "microphoneRow"), "NOT SET") << "nothing changes before the answer";
  f.permissions.pendingAnswers[0](true);
  // The refresh after the answer is waited for, with a two-second limit, since it may need the
  // event loop to run.
  ASSERT_TRUE(QTest::qWaitFor([&] { return label(*view, "microphoneRow") == "GRANTED"; }, 2000));
  EXPECT_FALSE(shown(*view, "microphoneRow", "requestButton"));
}

// The banner appears as soon as access is requested, while the row still says NOT SET. Relaunching
// is counted instead of ending the program. Once a poll finds access effective, the row turns
// GRANTED and the banner goes.
TEST_F(PermissionsPaneTest, AScreenRequestShowsTheBannerUntilAccessTakesEffect) {
  test::FakeServicesState f;
  auto view = open(f);
  click(*view, "screenRecordingRow", "requestButton");
  EXPECT_EQ(f.permissions.screenRequests, 1);
  EXPECT_TRUE(view->isShown("restartBanner")) << "at once, from the request's own refresh";
  EXPECT_EQ(label(*view, "screenRecordingRow"), "NOT SET");
  EXPECT_TRUE(shown(*view, "screenRecordingRow", "requestButton"));

  ASSERT_TRUE(controller);
  view->click("relaunchButton");
  EXPECT_EQ(relaunches, 1);

  // The poll finds access effective: the banner goes.
  f.permissions.screen = true;
  // Advancing by one poll interval makes the monitor read the fake layer again.
  f.scheduler.advance(PermissionsMonitor::kPollMs);
  EXPECT_EQ(label(*view, "screenRecordingRow"), "GRANTED");
  EXPECT_FALSE(view->item("restartBanner")->isVisible());
}

}  // namespace
}  // namespace zv
