#pragma once

// An AppState whose permissions, plug-in installer and delays are fakes a test drives: the
// permission layer answers as the test sets it, administrator scripts wait until the test
// finishes them, time moves only through the manual scheduler, and the plug-in folder is a
// temporary one.

#include "core/AppState.h"
#include "platform/permissions/FakePermissionLayer.h"
#include "platform/privileged/FakePrivilegedRunner.h"
#include "platform/tasks/Scheduler.h"
#include "tests/support/TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>
#include <string>

namespace zv::test {

// Writes a plug-in bundle at `bundle` whose Info.plist carries `version`.
inline void writeBundle(const QString& bundle, const QString& version) {
  QDir().mkpath(bundle + "/Contents");
  QFile plist(bundle + "/Contents/Info.plist");
  if (!plist.open(QIODevice::WriteOnly)) return;
  plist.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "\t<key>CFBundleShortVersionString</key>\n\t<string>%1</string>\n</dict>\n</plist>\n")
                  .arg(version)
                  .toUtf8());
}

struct FakeServicesState {
  TestEnvironment env;
  FakePermissionLayer permissions;
  FakePrivilegedRunner runner;
  ManualScheduler scheduler;
  QTemporaryDir root;
  std::unique_ptr<AppState> state;

  QString pluginFolder() const { return root.filePath("audio-plugins"); }

  // Builds the state; `installedVersion` puts a plug-in bundle of that version in the folder
  // first (an empty text: none). The ring writer writes to the ring `ringName` (empty: none).
  explicit FakeServicesState(const QString& installedVersion = {}, std::string ringName = {}) {
    if (!installedVersion.isEmpty()) installBundle(installedVersion);
    AppEnvironment e = env.env();
    e.ringName = std::move(ringName);
    e.scheduler = &scheduler;
    e.permissions = &permissions;
    e.privilegedRunner = &runner;
    e.driver = {.pluginFolder = pluginFolder(),
                .resourceBundle = [this] { return std::optional<QString>(root.filePath("app/ZorvaneDriver.driver")); }};
    // A host program that is not there: once started, the supervisor says it can't start it.
    e.audioHost = {.program = root.filePath("no-audio-host"),
                   .plugInFolder = pluginFolder(),
                   .lockPath = root.filePath("host.lock").toStdString(),
                   .managedBySystemd = [] { return false; }};
    state = std::make_unique<AppState>(e);
  }

  // What a successful install leaves behind: the bundle with its version.
  void installBundle(const QString& version) const { writeBundle(pluginFolder() + "/ZorvaneDriver.driver", version); }
  void removeBundle() const { QDir(pluginFolder() + "/ZorvaneDriver.driver").removeRecursively(); }
};

}  // namespace zv::test
