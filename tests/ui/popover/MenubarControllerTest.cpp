/*
 * Tests the menu bar controller, and then the app delegate's launch, on fake surfaces. The fixture
 * provides a fresh AppState over the test environment, a FakeMenubarSurfaces that records what is
 * drawn, and a quit callback that counts. The controller is built after the state is prepared, so
 * tests set the mic mode, session token or onboarding flag first. They then read the fake button,
 * popover, windows and dialogs. Windows close through the fake's close(), which emits closing and
 * deletes them and so runs the controller's close handlers. MenubarLaunchTest builds an
 * AppDelegate with its own state and controller on the same surfaces.
 */
#include "ui/popover/MenubarController.h"

#include "app/AppDelegate.h"
#include "model/AppSettings.h"
#include "core/SignIn.h"
#include "engine/SelfTest.h"
#include "tests/support/Jwt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/popover/FakeMenubarSurfaces.h"

#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::FakeMenubarSurfaces;
using ui::MenubarController;
using MicMode = AppState::MicMode;

class MenubarControllerTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TestEnvironment e;
  FakeMenubarSurfaces surfaces;
  // Built from e, which is declared first, so the environment exists before the state.
  std::unique_ptr<AppState> state = std::make_unique<AppState>(e.env());
  int quits = 0;

  std::unique_ptr<MenubarController> make() {
    // Each call makes a new controller over the same state and surfaces. A later one replaces the
    // fake's button and popover pointers.
    return std::make_unique<MenubarController>(*state, surfaces, [this] { ++quits; });
  }

  QStringList windowTitles() const {
    QStringList titles;
    // Closed windows are listed as "(closed)", so positions in the list stay comparable.
    for (const auto& w : surfaces.windows) titles << (w ? w->spec.title : QStringLiteral("(closed)"));
    return titles;
  }
};

TEST_F(MenubarControllerTest, IconAndToolTipFollowModeAndPushToTalk) {
  struct Row {
    const char* name;
    MicMode mode;
    bool held;
    const char* image;  // "MenubarWave-0" with the wave running
    bool isTemplate;
    const char* toolTip;
  };
  const Row rows[] = {
      {"silence", MicMode::silence, false, "MenubarIcon-muted", true, "Zorvane — muted"},
      {"agent", MicMode::agent, false, "MenubarWave-0", false, "Zorvane — your double is live"},
      {"real", MicMode::real, false, "MenubarIcon-real", false, "Zorvane — passthrough (your mic)"},
      {"held in silence", MicMode::silence, true, "MenubarIcon-live", false, "Zorvane — you have the floor"},
      {"held in agent", MicMode::agent, true, "MenubarIcon-live", false, "Zorvane — you have the floor"},
      {"held in real", MicMode::real, true, "MenubarIcon-live", false, "Zorvane — you have the floor"},
  };
  // A session is set so agent mode reads as live instead of asking for a sign-in.
  state->settings().setSessionToken(QStringLiteral("a.b.c"));
  auto menubar = make();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    state->setMicMode(row.mode);
    state->setPttHeld(row.held);
    EXPECT_EQ(surfaces.button->image.name, row.image);
    EXPECT_EQ(surfaces.button->image.isTemplate, row.isTemplate);
    EXPECT_EQ(surfaces.button->toolTip, row.toolTip);
    // The wave runs only in agent mode while push-to-talk is not held.
    const bool waving = row.mode == MicMode::agent && !row.held;
    EXPECT_EQ(surfaces.button->hasAnimation("zv.wave"), waving);
    if (waving) {
      // Twelve frames, from MenubarWave-0 to MenubarWave-11.
      EXPECT_EQ(surfaces.button->animations["zv.wave"], 12u);
    }
  }
}

// Agent mode without a session starts no conversation: the tooltip says a sign-in is needed, and
// follows the sign-in when it completes.
TEST_F(MenubarControllerTest, AgentModeSignedOutSaysASignInIsNeeded) {
  state->setMicMode(MicMode::agent);
  auto menubar = make();
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — sign in needed for your double to speak");
  state->settings().setSessionToken(QStringLiteral("a.b.c"));
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — your double is live");
  state->settings().setSessionToken({});
  // The tooltip follows the token in both directions.
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — sign in needed for your double to speak");
  state->setPttHeld(true);
  // Holding push-to-talk takes precedence over the sign-in notice.
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — you have the floor");
  state->setPttHeld(false);
  state->setMicMode(MicMode::silence);
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — muted");
}

TEST_F(MenubarControllerTest, StartsWithTheStateItFindsAndKeepsTheRunningWave) {
  state->settings().setSessionToken(QStringLiteral("a.b.c"));
  state->setMicMode(MicMode::agent);
  auto menubar = make();
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — your double is live");
  // Made while already in agent mode, so the wave is started once at construction.
  EXPECT_EQ(surfaces.button->animationStarts, 1);

  // Push-to-talk-only is part of what the icon follows: its change updates again, but the wave
  // already runs and is not restarted.
  surfaces.button->toolTip.clear();
  state->setPushToTalkOnly(!state->pushToTalkOnly());
  EXPECT_EQ(surfaces.button->toolTip, "Zorvane — your double is live");
  EXPECT_EQ(surfaces.button->animationStarts, 1);

  // An assignment of the same values changes nothing.
  surfaces.button->toolTip.clear();
  state->setMicMode(MicMode::agent);
  // Still empty, so assigning the same mode caused no update.
  EXPECT_TRUE(surfaces.button->toolTip.isEmpty());

  // Held, then released: the wave stops and starts again.
  state->setPttHeld(true);
  EXPECT_FALSE(surfaces.button->hasAnimation("zv.wave"));
  state->setPttHeld(false);
  // Holding removes the wave, and releasing adds it again, counted as a second start.
  EXPECT_EQ(surfaces.button->animationStarts, 2);
}

TEST_F(MenubarControllerTest, MissingImages) {
  {
    SCOPED_TRACE("no base icon: the microphone symbol, then the muted icon of silence");
    // With the base icon and the muted icon both missing, the mic.fill symbol stands in at 14 by
    // 14.
    surfaces.missingImages = {"MenubarIcon", "MenubarIcon-muted"};
    auto menubar = make();
    EXPECT_EQ(surfaces.button->image.name, "mic.fill");
    EXPECT_EQ(surfaces.button->image.accessibleName, "Zorvane");
    EXPECT_EQ(surfaces.button->image.image.size(), QSize(14, 14));
    EXPECT_EQ(surfaces.button->toolTip, "Zorvane — muted");
  }
  {
    SCOPED_TRACE("a missing state icon keeps the current image");
    surfaces.missingImages = {"MenubarIcon-real"};
    auto menubar = make();
    state->setMicMode(MicMode::real);
    // The real icon is missing, so the muted image from construction stays while the tooltip still
    // changes.
    EXPECT_EQ(surfaces.button->image.name, "MenubarIcon-muted");
    EXPECT_EQ(surfaces.button->toolTip, "Zorvane — passthrough (your mic)");
  }
  {
    SCOPED_TRACE("one wave frame missing: the still first frame, no animation");
    // The state is shared across the blocks, so the mode is reset before each new controller.
    state->setMicMode(MicMode::silence);
    // Missing only the last frame cancels the whole animation, and the first frame is shown still.
    surfaces.missingImages = {"MenubarWave-11"};
    auto menubar = make();
    state->setMicMode(MicMode::agent);
    EXPECT_EQ(surfaces.button->image.name, "MenubarWave-0");
    EXPECT_FALSE(surfaces.button->hasAnimation("zv.wave"));
  }
  {
    SCOPED_TRACE("no first frame either: the previous image stays");
    state->setMicMode(MicMode::silence);
    surfaces.missingImages = {"MenubarWave-0"};
    auto menubar = make();
    state->setMicMode(MicMode::agent);
    // With the first frame missing too, nothing replaces the muted image.
    EXPECT_EQ(surfaces.button->image.name, "MenubarIcon-muted");
    EXPECT_FALSE(surfaces.button->hasAnimation("zv.wave"));
  }
}

TEST_F(MenubarControllerTest, TheIconTogglesThePopoverBelowIt) {
  auto menubar = make();
  ASSERT_FALSE(surfaces.popover->inWindow);
  EXPECT_FALSE(surfaces.popover->shown);
  surfaces.button->action();
  EXPECT_TRUE(surfaces.popover->shown);
  // Anchored to the button's geometry.
  EXPECT_EQ(surfaces.popover->anchor, surfaces.button->where);
  // A click shows the popover without activating it. Activation comes only with requests that
  // bring it to the front.
  EXPECT_EQ(surfaces.popover->activations, 0);
  surfaces.button->action();
  EXPECT_FALSE(surfaces.popover->shown);
}

TEST_F(MenubarControllerTest, WithoutATrayThePopoverIsAWindowShownAtOnce) {
  surfaces.hasTray = false;
  // The seen flag is set so the popover's window is not held back for the wizard.
  state->setHasSeenOnboarding(true);
  auto menubar = make();
  EXPECT_EQ(surfaces.button, nullptr);
  EXPECT_TRUE(surfaces.popover->inWindow);
  EXPECT_TRUE(surfaces.popover->shown);
  // There is no button to anchor to, so the anchor is empty.
  EXPECT_EQ(surfaces.popover->anchor, QRect());

  // Its window stays while another window opens.
  menubar->togglePopover();
  menubar->showSettingsWindow();
  EXPECT_TRUE(surfaces.popover->shown);
  // In window form, neither the toggle nor a new window closed it: closes is still zero.
  EXPECT_EQ(surfaces.popover->closes, 0);

  // Closed by the user, it comes back with a reopen request, beside the settings.
  surfaces.popover->close();
  menubar->reopen();
  EXPECT_TRUE(surfaces.popover->shown);
  EXPECT_EQ(surfaces.windows.size(), 1u);
  // The reopen showed the popover and brought the one settings window forward a second time.
  EXPECT_EQ(surfaces.windows[0]->fronts, 2);
}

// On a first launch the wizard comes alone; the popover's window, which would cover part of it,
// follows once the wizard has closed.
TEST_F(MenubarControllerTest, WithoutATrayAFirstLaunchShowsThePopoversWindowAfterTheWizard) {
  surfaces.hasTray = false;
  auto menubar = make();
  // A first launch: nothing is shown at construction.
  EXPECT_FALSE(surfaces.popover->shown);
  menubar->showOnboarding();
  EXPECT_FALSE(surfaces.popover->shown);
  surfaces.windows[0]->close();
  // Closing the wizard brings up the popover's window.
  EXPECT_TRUE(surfaces.popover->shown);
  EXPECT_EQ(surfaces.popover->anchor, QRect());

  // The wizard run again later leaves the window as it is.
  menubar->showOnboarding();
  EXPECT_TRUE(surfaces.popover->shown);
  EXPECT_EQ(surfaces.popover->closes, 0);
  surfaces.windows[1]->close();
  // shows stays 1, so the later wizard neither hid nor re-showed the popover.
  EXPECT_EQ(surfaces.popover->shows, 1);
}

TEST_F(MenubarControllerTest, WindowsOpenWithTheirRootViews) {
  auto menubar = make();
  menubar->showOnboarding();
  menubar->showSettingsWindow();
  menubar->showSelfTestWindow();
  ASSERT_EQ(surfaces.windows.size(), 3u);

  struct Row {
    const char* identifier;
    const char* title;
    QSize size;
    QSize minimum;
    const char* view;
    const char* closeSignal;
  };
  // Only settings has a minimum size, and resizable follows from that. Onboarding and self-test
  // close on a signal from their root view.
  const Row rows[] = {
      {"zv.onboarding", "Welcome to Zorvane", {640, 560}, {}, "qrc:/Zorvane/onboarding/OnboardingView.qml", "complete()"},
      {"zv.settings", "Zorvane — Settings", {980, 640}, {820, 560}, "qrc:/Zorvane/settings/SettingsView.qml", ""},
      {"zv.selftest", "Test your double", {560, 560}, {}, "qrc:/Zorvane/selftest/SelfTestView.qml", "close()"},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].identifier);
    const ui::WindowSpec& spec = surfaces.windows[i]->spec;
    EXPECT_EQ(spec.identifier, rows[i].identifier);
    EXPECT_EQ(spec.title, QString::fromUtf8(rows[i].title));
    EXPECT_EQ(spec.contentSize, rows[i].size);
    EXPECT_EQ(spec.minimumSize, rows[i].minimum);
    EXPECT_EQ(spec.resizable, !rows[i].minimum.isEmpty());
    EXPECT_EQ(spec.view.toString(), rows[i].view);
    EXPECT_EQ(spec.closeSignal, rows[i].closeSignal);
    EXPECT_EQ(spec.properties.value("appState").value<AppState*>(), state.get());
    // Each window is brought to the front once when it is made.
    EXPECT_EQ(surfaces.windows[i]->fronts, 1);
  }
  EXPECT_EQ(surfaces.windows[0]->spec.properties.value("step"), 0);  // welcome
  // Settings opens on its general section and gets the controller's notifications. Self-test gets
  // the state's self-test.
  EXPECT_EQ(surfaces.windows[1]->spec.properties.value("section"), "general");
  EXPECT_EQ(surfaces.windows[1]->spec.properties.value("notifications").value<QObject*>(), &menubar->notifications());
  EXPECT_EQ(surfaces.windows[2]->spec.properties.value("test").value<QObject*>(), &state->selfTest());
}

TEST_F(MenubarControllerTest, AnOpenWindowIsReusedAndAClosedOneBuiltAfresh) {
  auto menubar = make();
  menubar->showSettingsWindow();
  menubar->showSettingsWindow();
  ASSERT_EQ(surfaces.windows.size(), 1u);
  // The second request reuses the open window and only brings it forward.
  EXPECT_EQ(surfaces.windows[0]->fronts, 2);

  surfaces.windows[0]->close();
  menubar->showSettingsWindow();
  ASSERT_EQ(surfaces.windows.size(), 2u);
  // The closed window's pointer is null, and its replacement opens on the general section again.
  EXPECT_FALSE(surfaces.windows[0]);
  EXPECT_EQ(surfaces.windows[1]->spec.properties.value("section"), "general");
}

TEST_F(MenubarControllerTest, SettingsAndSelfTestCloseThePopoverFirstOnboardingDoesNot) {
  auto menubar = make();
  surfaces.button->action();
  menubar->showOnboarding();
  // Onboarding leaves the popover up.
  EXPECT_TRUE(surfaces.popover->shown);
  menubar->showSettingsWindow();
  // Settings closes it before opening.
  EXPECT_FALSE(surfaces.popover->shown);
  surfaces.button->action();
  menubar->showSelfTestWindow();
  EXPECT_FALSE(surfaces.popover->shown);
}

TEST_F(MenubarControllerTest, ClosingAWindowRunsItsCloseHandler) {
  auto menubar = make();
  ASSERT_FALSE(state->hasSeenOnboarding());
  menubar->showOnboarding();
  surfaces.windows.back()->close();  // before the last step, by the title-bar button
  EXPECT_TRUE(state->hasSeenOnboarding());
  // Closing the wizard early still stores the seen flag, in the state and in the defaults.
  EXPECT_EQ(e.defaults.boolean(AppState::keyOnboardingSeen), true);

  state->selfTest().start();  // without a session: in error until stopped
  ASSERT_EQ(state->selfTest().status().kind, SelfTest::Status::Kind::error);
  menubar->showSelfTestWindow();
  surfaces.windows.back()->close();
  // Closing the self-test window stops the test, back to idle.
  EXPECT_EQ(state->selfTest().status().kind, SelfTest::Status::Kind::idle);

  // A window closing after the controller has gone finds nobody to tell.
  menubar->showOnboarding();
  // The flag is cleared so a late close handler would show up by setting it again.
  state->setHasSeenOnboarding(false);
  // Kept as a QPointer so the window's deletion can be observed.
  QPointer<FakeMenubarSurfaces::Window> window = surfaces.windows.back();
  menubar.reset();
  EXPECT_FALSE(window);  // the controller closes what it opened when it goes
  // The close after the controller was gone did not set the flag.
  EXPECT_FALSE(state->hasSeenOnboarding());
}

TEST_F(MenubarControllerTest, PopoverActions) {
  auto menubar = make();
  surfaces.popover->actions.openSettings();
  surfaces.popover->actions.openSelfTest();
  // Each action opened its window, in the order called.
  EXPECT_EQ(windowTitles(), QStringList({"Zorvane — Settings", "Test your double"}));
  EXPECT_EQ(quits, 0);
  surfaces.popover->actions.quit();
  EXPECT_EQ(quits, 1);

  // The actions do nothing once the controller is gone.
  ui::PopoverActions actions = surfaces.popover->actions;
  menubar.reset();
  actions.openSettings();
  actions.quit();
  // The copies run but reach nothing: quits stays 1.
  EXPECT_EQ(quits, 1);
}

TEST_F(MenubarControllerTest, NotificationObserversAreInstalledOnce) {
  auto menubar = make();
  menubar->notifications().postRunOnboarding();
  EXPECT_TRUE(surfaces.windows.empty());  // not yet installed

  menubar->installNotificationObservers();
  // Called twice, to show that the second call adds no second observer.
  menubar->installNotificationObservers();
  menubar->notifications().postRunOnboarding();
  ASSERT_EQ(surfaces.windows.size(), 1u);
  EXPECT_EQ(surfaces.windows[0]->spec.title, "Welcome to Zorvane");
  EXPECT_EQ(surfaces.windows[0]->fronts, 1);  // one observer, one call

  // A showPopover signal from sign-in shows the popover and activates it.
  Q_EMIT state->signIn().showPopover();
  EXPECT_EQ(surfaces.popover->shows, 1);
  EXPECT_EQ(surfaces.popover->activations, 1);
}

// The launch sequence and the delegate's requests, on fake surfaces.
class MenubarLaunchTest : public MenubarControllerTest {
 protected:
  // Builds a delegate on the test's environment and surfaces, and runs its launch step.
  std::unique_ptr<AppDelegate> launch() {
    auto delegate = std::make_unique<AppDelegate>(e.env(), &surfaces);
    delegate->applicationDidFinishLaunching();
    return delegate;
  }
};

TEST_F(MenubarLaunchTest, FirstLaunchOpensTheWizardALaterOneNothing) {
  {
    auto delegate = launch();
    ASSERT_NE(delegate->menubar(), nullptr);
    EXPECT_EQ(windowTitles(), QStringList({"Welcome to Zorvane"}));
    // Only the wizard opens, and the popover stays hidden while it is up.
    EXPECT_FALSE(surfaces.popover->shown);
  }
  // Windows from the first delegate are dropped, so the second launch's list starts empty.
  surfaces.windows.clear();
  // The seen flag in the defaults is what the next launch finds.
  e.defaults.setBool(AppState::keyOnboardingSeen, true);
  auto delegate = launch();
  EXPECT_TRUE(surfaces.windows.empty());
}

TEST_F(MenubarLaunchTest, ReopenOpensOrBringsForwardTheSettings) {
  e.defaults.setBool(AppState::keyOnboardingSeen, true);
  AppDelegate early(e.env(), &surfaces);
  EXPECT_TRUE(early.applicationShouldHandleReopen());  // before launch: answered, nothing shown
  EXPECT_TRUE(surfaces.windows.empty());

  auto delegate = launch();
  EXPECT_TRUE(delegate->applicationShouldHandleReopen());
  EXPECT_TRUE(delegate->applicationShouldHandleReopen());
  // Two reopens give one settings window, brought forward twice.
  ASSERT_EQ(windowTitles(), QStringList({"Zorvane — Settings"}));
  EXPECT_EQ(surfaces.windows[0]->fronts, 2);
  // With a tray, reopening leaves the popover as it was.
  EXPECT_FALSE(surfaces.popover->shown);  // with a tray the popover stays as it was
}

TEST_F(MenubarLaunchTest, AnAcceptedSignInLinkShowsThePopoverInFront) {
  e.defaults.setBool(AppState::keyOnboardingSeen, true);
  auto delegate = launch();
  delegate->state().signIn().beginSignIn();  // links are taken only while a sign-in is pending
  delegate->handleURLEvent("zorvane://signed-in?refresh=r");  // refused: no token
  EXPECT_FALSE(surfaces.popover->shown);
  EXPECT_EQ(surfaces.popover->activations, 0);

  // A link carrying a token is accepted: the popover shows below the button and is activated.
  delegate->handleURLEvent("zorvane://signed-in?jwt=" + test::makeJwt({{"email", "ann@x.test"}}));
  EXPECT_TRUE(surfaces.popover->shown);
  EXPECT_EQ(surfaces.popover->anchor, surfaces.button->where);
  EXPECT_EQ(surfaces.popover->activations, 1);

  // Already shown: it stays as it is and comes to the front again.
  delegate->state().signIn().beginSignIn();
  delegate->handleURLEvent("zorvane://signed-in?jwt=" + test::makeJwt({{"email", "ann@x.test"}}));
  EXPECT_EQ(surfaces.popover->shows, 1);
  // Already shown: shows stays 1, while the activation count rises to 2.
  EXPECT_EQ(surfaces.popover->activations, 2);
}

TEST_F(MenubarLaunchTest, ASignInLinkThatCameTooLateShowsThePopoverInFrontToSaySo) {
  e.defaults.setBool(AppState::keyOnboardingSeen, true);
  auto delegate = launch();  // as after a restart: no sign-in pending
  delegate->handleURLEvent("zorvane://signed-in?jwt=" + test::makeJwt({{"email", "ann@x.test"}}));
  EXPECT_TRUE(surfaces.popover->shown);
  EXPECT_EQ(surfaces.popover->activations, 1);
  EXPECT_TRUE(delegate->state().signIn().linkExpired());
  // The link is marked expired and no session token is stored.
  EXPECT_EQ(delegate->state().settings().sessionToken(), "");
}

// A newer version found by the launch's update check is announced from the tray icon, or in a
// dialog without a tray; either leads to the download page.
TEST_F(MenubarLaunchTest, ANewerVersionIsAnnouncedAndLeadsToItsDownload) {
  e.defaults.setBool(AppState::keyOnboardingSeen, true);
  // A minimal update feed offering a higher version, which the test server gives as its default
  // answer.
  const QByteArray feed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:zv=\"https://zorvane.app/xml-namespaces/update\">"
      "<channel><item><title>Zorvane 9.9.9</title><enclosure url=\"https://zorvane.app/download/Zorvane-9.9.9.tar.gz\" "
      "zv:version=\"9.9.9\" length=\"1\" type=\"application/octet-stream\"/></item></channel></rss>";
  e.server.setDefaultAnswer({.status = 200, .body = feed});
  // Run once with a tray and once without, each pass with its own delegate.
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    surfaces.hasTray = tray;
    // Opened addresses are cleared so each pass checks only its own.
    e.urlOpener.opened.clear();
    AppEnvironment env = e.env();
    // The feed address points at the local test server.
    env.updateFeed = QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(e.server.port()));
    AppDelegate delegate(env, &surfaces);
    delegate.applicationDidFinishLaunching();
    std::function<void()> download;
    // Waits up to five seconds for the announcement and takes its click or action callback.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          if (tray && !surfaces.button->messages.empty()) download = surfaces.button->messages.back().onClicked;
          if (!tray && !surfaces.dialogs.empty()) download = surfaces.dialogs.back().onAction;
          return bool(download);
        },
        5000));
    const QString title = tray ? surfaces.button->messages.back().title : surfaces.dialogs.back().title;
    EXPECT_EQ(title, "Zorvane 9.9.9 is available");
    download();
    // Running the callback opens the enclosure's download address.
    EXPECT_EQ(e.urlOpener.opened, std::vector<QUrl>{QUrl("https://zorvane.app/download/Zorvane-9.9.9.tar.gz")});
  }
}

}  // namespace
}  // namespace zv
