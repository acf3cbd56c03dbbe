// The application's real surfaces on a private X server: the delegate launches with the Qt tray,
// popover and windows (this server has no tray, so the popover opens as a window), each window
// opens with its title and size and closes, and QML logs no warning on the way.
//
// Its own entry: the X server must run before the Qt application connects to it.

#include "app/AppDelegate.h"
#include "model/AppSettings.h"
#include "core/SignIn.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/hotkeys/X11HotKeyBackend.h"
#include "tests/support/Jwt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XTestKeyboard.h"
#include "tests/support/XvfbServer.h"
#include "tests/ui/QmlView.h"
#include "ui/popover/MenubarController.h"
#include "ui/popover/QtMenubarSurfaces.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// libdbus keeps a buffer past exit (Qt asks the session bus whether a tray exists).
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace zv {
namespace {

QWindow* windowTitled(const QString& title) {
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->isVisible() && w->title() == title) return w;
  }
  return nullptr;
}

QString qmlWarnings(const test::LogCapture& log) {
  QString found;
  for (const auto& line : log.lines()) {
    if (test::isQmlWarning(line.type, line.category, line.message)) found += line.message + '\n';
  }
  return found;
}

TEST(UiSmoke, TheRealSurfacesOpenAndCloseEveryWindow) {
  test::LogCapture log;
  test::TestEnvironment e;
  ui::QtMenubarSurfaces surfaces;
  AppDelegate delegate(e.env(), &surfaces);
  delegate.applicationDidFinishLaunching();
  ui::MenubarController* menubar = delegate.menubar();
  ASSERT_TRUE(menubar);

  // No tray here: the popover's window, and the wizard of a first launch. The popover's window
  // waits until the wizard is done, so that it covers nothing of it.
  QWindow* wizard = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (wizard = windowTitled("Welcome to Zorvane")) != nullptr; }, 5000));
  EXPECT_EQ(windowTitled("Zorvane"), nullptr);
  QPointer<QWindow> wizardGone(wizard);
  wizard->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return wizardGone.isNull(); }, 5000));
  QWindow* popover = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (popover = windowTitled("Zorvane")) != nullptr; }, 5000));
  EXPECT_EQ(popover->width(), 360);
  EXPECT_GT(popover->height(), 100);
  // Of one size, its content's: it can't be maximised into a black frame.
  EXPECT_EQ(popover->minimumSize(), popover->size());
  EXPECT_EQ(popover->maximumSize(), popover->size());
  const int signedOutHeight = popover->height();

  struct Row {
    const char* title;
    void (ui::MenubarController::*open)();
    QSize size;
  };
  const Row rows[] = {
      {"Welcome to Zorvane", &ui::MenubarController::showOnboarding, {640, 560}},
      {"Zorvane — Settings", &ui::MenubarController::showSettingsWindow, {980, 640}},
      {"Test your double", &ui::MenubarController::showSelfTestWindow, {560, 560}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.title);
    const QString title = QString::fromUtf8(row.title);
    (menubar->*row.open)();
    QWindow* window = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (window = windowTitled(title)) != nullptr; }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    EXPECT_EQ(window->size(), row.size);
    auto* quick = qobject_cast<QQuickWindow*>(window);
    ASSERT_TRUE(quick);
    ASSERT_EQ(quick->contentItem()->childItems().size(), 1);
    EXPECT_EQ(quick->contentItem()->childItems()[0]->size(), QSizeF(row.size));

    QPointer<QWindow> gone(window);
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return gone.isNull(); }, 5000));
  }
  EXPECT_TRUE(delegate.state().hasSeenOnboarding());

  // A sign-in link brings the popover to the front with the focus.
  popover->close();
  ASSERT_FALSE(popover->isVisible());
  delegate.state().signIn().beginSignIn();  // links are taken only while a sign-in is pending
  delegate.handleURLEvent("zorvane://signed-in?jwt=" + test::makeJwt({{"email", "ann@x.test"}}));
  EXPECT_TRUE(popover->isVisible());
  EXPECT_TRUE(QTest::qWaitForWindowActive(popover));
  // Signed in, the sign-in card goes: the window keeps to its content's new size.
  ASSERT_TRUE(QTest::qWaitFor([&] { return popover->height() < signedOutHeight; }, 5000));
  EXPECT_EQ(popover->minimumSize(), popover->size());
  EXPECT_EQ(popover->maximumSize(), popover->size());

  EXPECT_EQ(qmlWarnings(log), QString());
}

// The popover under a tray icon, on the real surfaces, with the real global hot key typed on the
// X server: holding the push-to-talk key grabs the keyboard, which is not a click elsewhere.
TEST(UiSmoke, ThePopoverStaysOpenWhileThePushToTalkKeyIsHeld) {
  test::LogCapture log;
  X11HotKeyBackend hotKeys({.displayName = qgetenv("DISPLAY")});
  ASSERT_TRUE(hotKeys.isAvailable());
  test::TestEnvironment e;
  AppState state(e.env(&hotKeys));
  state.setPushToTalk(std::make_unique<PushToTalk>(&state, &state.audioBridge()));
  ui::QtMenubarSurfaces surfaces;
  std::unique_ptr<ui::Popover> popover = surfaces.makePopover(state, {}, /*inWindow=*/false);
  QWindow* window = nullptr;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->flags() & Qt::FramelessWindowHint) window = w;
  }
  ASSERT_TRUE(window);
  test::XTestKeyboard keyboard(qgetenv("DISPLAY"));
  ASSERT_TRUE(keyboard.isConnected());

  popover->show({});
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  keyboard.press(XK_Super_L);
  keyboard.press(XK_Shift_L);
  keyboard.press(XK_v);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.pttHeld(); }, 5000));
  // The grab takes the keyboard; the toolkit gives up on the focus coming back after a while.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isActive(); }, 5000));
  QTest::qWait(50);
  EXPECT_TRUE(window->isVisible()) << "the grab closed the popover";
  EXPECT_TRUE(popover->isShown());

  keyboard.release(XK_v);
  keyboard.release(XK_Shift_L);
  keyboard.release(XK_Super_L);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.pttHeld(); }, 5000));
  EXPECT_TRUE(QTest::qWaitForWindowActive(window)) << "the focus comes back with the grab's end";
  EXPECT_TRUE(window->isVisible());

  // The focus going to another window closes it, also while the key is held.
  QWindow other;
  other.resize(100, 100);
  other.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
  keyboard.press(XK_Super_L);
  keyboard.press(XK_Shift_L);
  keyboard.press(XK_v);
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.pttHeld() && !window->isActive(); }, 5000));
  other.requestActivate();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000)) << "held key";
  keyboard.release(XK_v);
  keyboard.release(XK_Shift_L);
  keyboard.release(XK_Super_L);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !state.pttHeld(); }, 5000));

  QTest::qWait(400);  // past the tray-click guard after a focus loss
  popover->show({});
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  other.requestActivate();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, 5000)) << "no key held";
}

// A desktop with a tray (its selection owned by a window of this test): the icon is shown with
// its image from the start, never empty.
TEST(UiSmoke, TheTrayIconIsShownWithItsImage) {
  xcb_connection_t* tray = xcb_connect(qgetenv("DISPLAY").constData(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(tray), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(tray)).data;
  const xcb_window_t owner = xcb_generate_id(tray);
  xcb_create_window(tray, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  const char name[] = "_NET_SYSTEM_TRAY_S0";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(tray, xcb_intern_atom(tray, 0, sizeof name - 1, name), nullptr);
  ASSERT_TRUE(atom);
  xcb_set_selection_owner(tray, owner, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(tray, xcb_get_input_focus(tray), nullptr));  // done on the server
  ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

  test::LogCapture log;
  test::TestEnvironment e;
  AppState state(e.env());
  ui::QtMenubarSurfaces surfaces;
  {
    ui::MenubarController menubar(state, surfaces, [] {});
    // The icon asks the tray to dock it (a client message to the tray's owner window).
    const auto dockRequested = [&] {
      bool requested = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(tray)) {
        requested |= (event->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                     reinterpret_cast<xcb_client_message_event_t*>(event)->window == owner;
        std::free(event);
      }
      return requested;
    };
    EXPECT_TRUE(QTest::qWaitFor(dockRequested, 5000));
    EXPECT_FALSE(log.contains("No Icon set")) << log.text().toStdString();
  }
  xcb_disconnect(tray);
}

}  // namespace
}  // namespace zv


int main(int argc, char** argv) {
  // libxkbcommon, reading the X server's keymap for Qt, hands strndup a name that is not terminated
  // within its buffer; strndup stops at its length, but AddressSanitizer's strict string check
  // reads on and reports it. Run again without that one check.
  if (const char* options = std::getenv("ASAN_OPTIONS")) {
    std::string o(options);
    if (const auto at = o.find("strict_string_checks=1"); at != std::string::npos) {
      o.replace(at, std::string("strict_string_checks=1").size(), "strict_string_checks=0");
      setenv("ASAN_OPTIONS", o.c_str(), 1);
      execv("/proc/self/exe", argv);
    }
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  QStandardPaths::setTestModeEnabled(true);
  zv::test::XvfbServer xvfb({1280, 900});
  if (!xvfb.isRunning()) {
    std::fprintf(stderr, "%s\n", qPrintable(xvfb.error()));
    return 1;
  }
  qputenv("DISPLAY", xvfb.displayName());
  qputenv("QT_QPA_PLATFORM", "xcb");
  // The software renderer: Mesa's GL driver for the virtual server leaks at unload, which would
  // fail the leak check for nothing of ours.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
