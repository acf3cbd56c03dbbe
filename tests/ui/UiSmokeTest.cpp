// The application's real surfaces on a private X server: the delegate launches with the Qt tray,
// popover and windows (this server has no tray, so the popover opens as a window), each window
// opens with its title and size and closes, and QML logs no warning on the way.
//
// Its own entry: the X server must run before the Qt application connects to it.

#include "core/AppDelegate.h"
#include "core/SignIn.h"
#include "tests/support/Jwt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/XvfbServer.h"
#include "tests/ui/QmlView.h"
#include "ui/menubar/MenubarController.h"
#include "ui/menubar/QtMenubarSurfaces.h"

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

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

  // No tray here: the popover's window, and the wizard of a first launch.
  QWindow* popover = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (popover = windowTitled("Zorvane")) != nullptr; }, 5000));
  EXPECT_EQ(popover->width(), 360);
  EXPECT_GT(popover->height(), 100);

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

  EXPECT_EQ(qmlWarnings(log), QString());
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
