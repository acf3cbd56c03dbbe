// Program entry of the Zorvane tray application.

#include "app/AppDelegate.h"
#include "core/UpdaterService.h"
#include "platform/audio/PulseAudioSystem.h"
#include "platform/defaults/JsonFileDefaultsStore.h"
#include "platform/desktop/QuitSignals.h"
#include "platform/desktop/SingleInstance.h"
#include "platform/hotkeys/X11HotKeyBackend.h"
#include "shared/RingLayout.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/http/QtHttpClient.h"
#include "platform/login/LoginItemLayer.h"
#include "platform/privileged/ShellScriptRunner.h"
#include "platform/tasks/Clock.h"
#include "ui/UiModule.h"
#include "ui/popover/QtMenubarSurfaces.h"

#include <QApplication>
#include <QTimer>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Qt aborts when it can't reach a display; say what is needed instead.
bool checkDisplay() {
  if (envSet("QT_QPA_PLATFORM") || envSet("WAYLAND_DISPLAY")) return true;
  const char* problem = "no graphical session (neither DISPLAY nor WAYLAND_DISPLAY is set)";
  if (envSet("DISPLAY")) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    if (ok) return true;
    problem = "the X display named by DISPLAY cannot be reached";
  }
  std::fprintf(stderr,
               "Zorvane: %s.\n"
               "Zorvane is a tray application and needs a desktop session (X11 or Wayland).\n"
               "Start it from your desktop, or without one under a virtual display:\n"
               "  xvfb-run -a Zorvane\n",
               problem);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The first argument, if any, is a URL to open (the sign-in link from the browser). It may carry
  // the session's tokens, and every local user can read a process's arguments (/proc/PID/cmdline):
  // its bytes are wiped as soon as it is read, before anything else runs or keeps argv.
  const QString url = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
  if (argc > 1) std::memset(argv[1], 0, std::strlen(argv[1]));

  const zv::SingleInstance::SocketPath socket = zv::SingleInstance::standardSocketPath();
  if (socket.paths.isEmpty()) {
    // Without a socket and its lock nothing keeps a second instance from running beside this one.
    std::fprintf(stderr,
                 "Zorvane: there is no folder that only you can enter for the single-instance socket (%s).\n"
                 "Zorvane does not start without one, so that two instances never run side by side.\n"
                 "Set XDG_RUNTIME_DIR to a folder of yours with mode 0700, or correct the folders named above.\n",
                 qPrintable(socket.problem));
    return 1;
  }
  const QStringList& socketPaths = socket.paths;

  // Held until the process ends: while it is, other starts hand their request to this one.
  zv::SingleInstance::Claim claim = zv::SingleInstance::claim(socketPaths, url);
  switch (claim.start) {
    case zv::SingleInstance::Start::handedOver: return 0;
    case zv::SingleInstance::Start::noAnswer:
      std::fprintf(stderr, "Zorvane: the running instance did not answer; try again.\n");
      return 1;
    case zv::SingleInstance::Start::stillStarting:
      std::fprintf(stderr, "Zorvane: another instance is starting; try again.\n");
      return 1;
    case zv::SingleInstance::Start::first: break;
  }
  if (!checkDisplay()) return 1;

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Zorvane"));
  QApplication::setApplicationVersion(QStringLiteral(ZV_VERSION));
  QApplication::setDesktopFileName(QStringLiteral("zorvane"));
  QApplication::setQuitOnLastWindowClosed(false);
  zv::ui::configureRendering();

  zv::JsonFileDefaultsStore defaults(zv::JsonFileDefaultsStore::standardPath());
  zv::QtHttpClient http;
  zv::DesktopUrlOpener urlOpener;
  zv::SystemClock clock;
  zv::X11HotKeyBackend hotKeys;
  zv::PulseAudioSystem audio;
  zv::ShellScriptRunner privilegedRunner = zv::ShellScriptRunner::pkexec();
  zv::XdgAutostartLoginItem loginItem = zv::XdgAutostartLoginItem::standard();
  zv::ui::QtMenubarSurfaces surfaces;
  zv::AppDelegate delegate(
      zv::AppEnvironment{.defaults = defaults,
                         .http = http,
                         .urlOpener = urlOpener,
                         .clock = clock,
                         .ringName = zv::ring::objectName().c_str(),
                         .hotKeyBackend = &hotKeys,
                         .audio = &audio,
                         .privilegedRunner = &privilegedRunner,
                         .driver = {.pluginFolder = zv::DriverInstaller::configuredPluginFolder()},
                         .audioHost = zv::AudioHostSupervisor::standardOptions(),
                         .loginItem = &loginItem,
                         .updateFeed = zv::UpdaterService::configuredFeedUrl()},
      &surfaces);

  zv::SingleInstance instance(socketPaths);
  QObject::connect(&instance, &zv::SingleInstance::urlReceived, &delegate, &zv::AppDelegate::handleURLEvent);
  QObject::connect(&instance, &zv::SingleInstance::reopenRequested, &delegate,
                   &zv::AppDelegate::applicationShouldHandleReopen);
  if (!instance.listen()) {
    // Another instance answers on a socket although this one holds the lock (one that could not
    // take it): let it have the request.
    switch (zv::SingleInstance::deliver(socketPaths, url)) {
      case zv::SingleInstance::Delivery::delivered: return 0;
      case zv::SingleInstance::Delivery::noAnswer:
        std::fprintf(stderr, "Zorvane: another instance is starting; try again.\n");
        return 1;
      case zv::SingleInstance::Delivery::noInstance: break;  // no socket: run alone (logged)
    }
  }

  // SIGTERM, SIGINT and SIGHUP quit as the Quit button does: the event loop ends and everything
  // above is torn down (the ring is left silent). Declared after the delegate, so the default
  // dispositions are back during that teardown: a second signal then ends a quit that hangs.
  zv::QuitSignals quitSignals;
  QObject::connect(&quitSignals, &zv::QuitSignals::received, &app, [] { QCoreApplication::quit(); });

  QTimer::singleShot(0, &delegate, [&] {
    delegate.applicationDidFinishLaunching();
    if (!url.isEmpty()) delegate.handleURLEvent(url);
  });
  return app.exec();
}
