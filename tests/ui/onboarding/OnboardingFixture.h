#pragma once

#include "core/AppState.h"
#include "core/DriverInstaller.h"
#include "core/PermissionsMonitor.h"
#include "platform/permissions/FakePermissionLayer.h"
#include "platform/privileged/FakePrivilegedRunner.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Scheduler.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/FakeServicesState.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace zv::test {

// An AppState whose permissions, driver, audio and time the test sets: a fake permission layer
// (both granted at first), a manual scheduler (the monitor polls only when the test advances it),
// a driver installer over a temporary plug-in folder whose scripts wait in a fake runner, a fake
// audio layer and a manual elapsed-time clock. Voice samples are recorded into the temporary
// folder (the process's temporary folder points there while the fixture lives).
struct OnboardingFixture {
  // `error`: an install failed and nothing is installed; `reinstallFailed`: a reinstall failed
  // and the earlier copy is still installed.
  enum class Driver { missing, installed, unreadableVersion, installing, error, reinstallFailed };

  TestEnvironment e;
  FakeAudioSystem audio;
  ManualMonotonicClock elapsed;
  FakePermissionLayer permissions;
  ManualScheduler scheduler;
  FakePrivilegedRunner runner;
  QTemporaryDir root;
  // The application's copy of the plug-in; none makes an install fail at once.
  std::optional<QString> resourceBundle;
  std::unique_ptr<AppState> state;

  OnboardingFixture() {
    savedTmpDir_ = qgetenv("TMPDIR");
    qputenv("TMPDIR", root.path().toUtf8());
    permissions.microphone = PermissionLayer::authorized;
    permissions.screen = true;
    resourceBundle = root.filePath("resources/ZorvaneDriver.driver");
    writeBundle(*resourceBundle, QStringLiteral("1.0"));
    AppEnvironment env = e.env();
    env.scheduler = &scheduler;
    env.permissions = &permissions;
    env.privilegedRunner = &runner;
    env.audio = &audio;
    env.monotonicClock = &elapsed;
    env.driver = {.pluginFolder = root.filePath("plugins"),
                  .resourceBundle = [this] { return resourceBundle; }};
    // A host program that is not there: once started, the supervisor says it can't start it.
    env.audioHost = {.program = root.filePath("no-audio-host"),
                     .plugInFolder = root.filePath("plugins"),
                     .lockPath = root.filePath("host.lock").toStdString(),
                     .managedBySystemd = [] { return false; }};
    state = std::make_unique<AppState>(env);
  }

  ~OnboardingFixture() {
    state.reset();
    if (savedTmpDir_.isNull()) {
      qunsetenv("TMPDIR");
    } else {
      qputenv("TMPDIR", savedTmpDir_);
    }
  }
  OnboardingFixture(const OnboardingFixture&) = delete;
  OnboardingFixture& operator=(const OnboardingFixture&) = delete;

  // What the system reports from now on, seen at the monitor's next poll.
  void setPermissions(int microphone, bool screen) {
    permissions.microphone = microphone;
    permissions.screen = screen;
    poll();
  }
  void poll() { scheduler.advance(PermissionsMonitor::kPollMs); }

  // Brings the installer to `status`; a failure carries `message`.
  void setDriver(Driver status, const QString& message = QStringLiteral("Install failed")) {
    DriverInstaller& driver = state->driver();
    // Let a pending operation end first, so that a new request is not ignored, and clear a
    // failure kept from before with an operation that succeeds.
    if (driver.status() != DriverInstaller::Status::installing &&
        driver.failedOperation() != DriverInstaller::Operation::none) {
      driver.uninstallDriver();
    }
    runner.finish({.ok = true, .message = {}});
    scheduler.advance(DriverInstaller::kInstallRefreshMs);
    const QString installed = driver.installPath();
    QDir(installed).removeRecursively();
    switch (status) {
      case Driver::missing: break;
      case Driver::installed: writeBundle(installed, QStringLiteral("1.0")); break;
      case Driver::unreadableVersion: QDir().mkpath(installed + "/Contents"); break;
      case Driver::installing: driver.installDriver(); return;
      case Driver::error:
        driver.installDriver();
        runner.finish({.ok = false, .message = message});
        return;
      case Driver::reinstallFailed:
        writeBundle(installed, QStringLiteral("1.0"));
        driver.refreshStatus();
        driver.installDriver();
        runner.finish({.ok = false, .message = message});
        return;
    }
    driver.refreshStatus();
  }

 private:
  QByteArray savedTmpDir_;
};

}  // namespace zv::test
