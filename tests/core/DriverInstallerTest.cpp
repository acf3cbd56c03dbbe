#include "core/DriverInstaller.h"

#include "core/AppState.h"
#include "shared/AudioHostLock.h"
#include "tests/support/TestEnvironment.h"

#include "platform/privileged/FakePrivilegedRunner.h"
#include "platform/privileged/ShellScriptRunner.h"
#include "platform/tasks/Scheduler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

namespace zv {
namespace {

using Status = DriverInstaller::Status;

QByteArray infoPlist(const QString& version) {
  return QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
             "\t<key>CFBundleName</key>\n\t<string>ZorvaneDriver</string>\n"
             "\t<key>CFBundleShortVersionString</key>\n\t<string>%1</string>\n</dict>\n</plist>\n")
      .arg(version)
      .toUtf8();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path())) << path.toStdString();
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(bytes);
}

// A bundle whose library holds every byte value, so a copy that alters bytes shows.
void makeBundle(const QString& bundle, const QString& version) {
  QByteArray library;
  for (int i = 0; i < 4096; ++i) library += char(i * 7 % 256);
  writeFile(bundle + "/Contents/Info.plist", infoPlist(version));
  writeFile(bundle + "/Contents/Linux/ZorvaneDriver.so", library + version.toUtf8());
}

// Relative path → contents ("<dir>" for folders).
std::map<QString, QByteArray> tree(const QString& root) {
  std::map<QString, QByteArray> t;
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    QFile f(path);
    t[QDir(root).relativeFilePath(path)] = it.fileInfo().isDir() ? QByteArray("<dir>") : (f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>"));
  }
  return t;
}

class DriverInstallerTest : public ::testing::Test {
 protected:
  QTemporaryDir root;
  ManualScheduler scheduler;
  QString appDir = root.filePath("app");
  QString pluginFolder = root.filePath("audio-plugins");
  std::optional<QString> resource = appDir + "/ZorvaneDriver.driver";

  DriverInstaller::Options options() {
    return {.pluginFolder = pluginFolder,
            .resourceBundle = [this] { return resource; }};
  }
  QString installPath() const { return pluginFolder + "/ZorvaneDriver.driver"; }

  // Runs an operation through to its delayed refresh.
  void runToEnd(DriverInstaller& d, void (DriverInstaller::*op)(), int refreshMs) {
    (d.*op)();
    ASSERT_EQ(d.status(), Status::installing);
    ASSERT_TRUE(QTest::qWaitFor([&] { return scheduler.pending() > 0 || d.status() != Status::installing; }, 10000));
    ASSERT_EQ(d.status(), Status::installing) << d.message().toStdString();
    scheduler.advance(refreshMs - 1);
    EXPECT_EQ(d.status(), Status::installing);  // not re-read early
    scheduler.advance(1);
  }
};

TEST_F(DriverInstallerTest, InstallsReinstallsAndUninstallsInATemporaryRoot) {
  ShellScriptRunner runner({});
  makeBundle(*resource, "1.0.0");
  DriverInstaller d(&runner, scheduler, options());
  EXPECT_EQ(d.status(), Status::missing);
  EXPECT_EQ(d.installPath(), installPath());

  runToEnd(d, &DriverInstaller::installDriver, DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.status(), Status::installed);
  EXPECT_EQ(d.version(), "1.0.0");
  EXPECT_EQ(tree(installPath()), tree(*resource));

  // A reinstall replaces the whole bundle: a file the new copy lacks is gone.
  writeFile(installPath() + "/Contents/stale", "old");
  QDir(appDir).removeRecursively();
  makeBundle(*resource, "2.0.0");
  runToEnd(d, &DriverInstaller::installDriver, DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.version(), "2.0.0");
  EXPECT_EQ(tree(installPath()), tree(*resource));

  runToEnd(d, &DriverInstaller::uninstallDriver, DriverInstaller::kUninstallRefreshMs);
  EXPECT_EQ(d.status(), Status::missing);
  EXPECT_FALSE(QFileInfo::exists(installPath()));
}

TEST_F(DriverInstallerTest, PathsWithShellCharactersArriveUnchangedAndRunNothing) {
  // Each of these would run a command if a path were spliced into the script's text.
  const QString hostile = QStringLiteral("a b'c\"d$(touch pwned1)e`touch pwned2`f\\g;touch pwned3 &&");
  appDir = root.filePath(hostile + "/app " + hostile);
  pluginFolder = root.filePath("plug-ins " + hostile);
  resource = appDir + "/ZorvaneDriver.driver";
  makeBundle(*resource, "1.0.0");

  ShellScriptRunner runner({});
  DriverInstaller d(&runner, scheduler, options());
  runToEnd(d, &DriverInstaller::installDriver, DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.status(), Status::installed) << d.message().toStdString();
  EXPECT_EQ(tree(installPath()), tree(*resource));
  for (const char* name : {"pwned1", "pwned2", "pwned3"}) {
    EXPECT_FALSE(QFileInfo::exists(QDir::current().filePath(name))) << name;
    EXPECT_FALSE(QFileInfo::exists(root.filePath(name))) << name;
  }
  // Nothing but the two folders appeared in the root.
  EXPECT_EQ(QDir(root.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
            QStringList({"a b'c\"d$(touch pwned1)e`touch pwned2`f\\g;touch pwned3 &&",
                         "plug-ins a b'c\"d$(touch pwned1)e`touch pwned2`f\\g;touch pwned3 &&"}));
}

TEST_F(DriverInstallerTest, AMissingResourceCopyIsReportedWithoutRunningAnything) {
  FakePrivilegedRunner runner;
  resource.reset();
  DriverInstaller d(&runner, scheduler, options());
  d.installDriver();
  EXPECT_EQ(d.status(), Status::error);
  EXPECT_EQ(d.message(), QString::fromUtf8("Driver bundle missing from app — rebuild Zorvane."));
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(DriverInstallerTest, RequestsWhileAnOperationRunsAreIgnored) {
  FakePrivilegedRunner runner;
  makeBundle(*resource, "1.0.0");
  DriverInstaller d(&runner, scheduler, options());
  d.installDriver();
  d.installDriver();
  d.uninstallDriver();
  EXPECT_EQ(runner.calls.size(), 1u);

  runner.finish({.ok = true, .message = {}});
  d.uninstallDriver();  // the script is done, but the status has not been re-read yet
  EXPECT_EQ(runner.calls.size(), 1u);

  scheduler.advance(DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.status(), Status::missing);  // the fake copied nothing
  d.uninstallDriver();
  EXPECT_EQ(runner.calls.size(), 2u);
}

TEST_F(DriverInstallerTest, FailuresEndInAnErrorWithTheSystemsMessageAndNoRefresh) {
  makeBundle(*resource, "1.0.0");
  // Stands in for pkexec: answers as it does when the password prompt is dismissed.
  const QStringList dismissing = {"/bin/sh", "-c", "echo 'Error executing command as another user: Request dismissed' >&2; exit 126"};
  struct Row {
    const char* name;
    QStringList launcher;
    bool blockPluginFolder;
    bool uninstall;
    QString expected;  // empty: any message that names the failure
    const char* expectedPart;
  } rows[] = {
      {"authentication dismissed", dismissing, false, false, "Error executing command as another user: Request dismissed", ""},
      {"runner cannot start", {"/nonexistent/pkexec"}, false, false, {}, "/nonexistent/pkexec"},
      {"copy fails (the plug-in folder is a file)", {}, true, false, {}, "audio-plugins"},
      {"script fails silently, install", {"/bin/sh", "-c", "exit 1"}, false, false, "Install failed", ""},
      {"script fails silently, uninstall", {"/bin/sh", "-c", "exit 1"}, false, true, "Uninstall failed", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(pluginFolder);
    if (row.blockPluginFolder) writeFile(pluginFolder, "not a folder");
    ShellScriptRunner runner(row.launcher);
    DriverInstaller d(&runner, scheduler, options());
    if (row.uninstall) d.uninstallDriver(); else d.installDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status() != Status::installing; }, 10000));
    EXPECT_EQ(d.status(), Status::error);
    if (!row.expected.isEmpty()) {
      EXPECT_EQ(d.message(), row.expected);
    }
    EXPECT_TRUE(d.message().contains(QLatin1String(row.expectedPart))) << d.message().toStdString();
    EXPECT_EQ(scheduler.pending(), 0u);
  }
}

TEST_F(DriverInstallerTest, TheInstalledStatusReadsTheBundlesVersion) {
  struct Row {
    const char* name;
    QByteArray plist;  // empty: no Info.plist
    QString version;
  } rows[] = {
      {"version present", infoPlist("3.1.4"), "3.1.4"},
      {"key absent", "<plist><dict><key>CFBundleName</key><string>x</string></dict></plist>", "?"},
      {"value not a string", "<plist><dict><key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>", "?"},
      {"not a dictionary", "<plist><array><string>1.0</string></array></plist>", "?"},
      {"not XML", "CFBundleShortVersionString = 1.0", "?"},
      {"nested dictionary only", "<plist><dict><key>x</key><dict><key>CFBundleShortVersionString</key><string>9</string></dict></dict></plist>", "?"},
      {"no Info.plist", "", "?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(installPath()).removeRecursively();
    QDir().mkpath(installPath() + "/Contents");
    if (!row.plist.isEmpty()) writeFile(installPath() + "/Contents/Info.plist", row.plist);
    DriverInstaller d(nullptr, scheduler, options());
    EXPECT_EQ(d.status(), Status::installed);
    EXPECT_EQ(d.version(), row.version);
  }
}

TEST_F(DriverInstallerTest, ARelativePluginFolderIsRefusedWithoutRunningAnything) {
  FakePrivilegedRunner runner;
  makeBundle(*resource, "1.0.0");
  pluginFolder = "relative/plug-ins";
  DriverInstaller d(&runner, scheduler, options());
  EXPECT_EQ(d.status(), Status::error);
  d.installDriver();
  d.uninstallDriver();
  EXPECT_EQ(d.status(), Status::error);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(DriverInstallerTest, AnInstallerGoneBeforeItsScriptEndsIsNotCalledBack) {
  ShellScriptRunner runner({});
  makeBundle(*resource, "1.0.0");
  auto d = std::make_unique<DriverInstaller>(&runner, scheduler, options());
  d->installDriver();
  d.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(installPath() + "/Contents/Linux/ZorvaneDriver.so"); }, 10000));
  QTest::qWait(100);  // the script's end is delivered to nobody
  EXPECT_EQ(scheduler.pending(), 0u);
}

// Installing from the running application: the audio host's supervisor, which found no plug-in
// at launch, serves the copy just installed within seconds, the copy of a reinstall after it, and
// nothing after an uninstall. The state wires the installer to the supervisor as the application
// does; the host is a stand-in that reports which copy it loaded.
TEST_F(DriverInstallerTest, TheAudioHostServesWhatWasJustInstalledAndStopsAfterAnUninstall) {
  const QString runtime = root.filePath("run");
  QDir().mkpath(runtime);
  const QString report = root.filePath("loaded.plist");
  const QByteArray savedRuntime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  qputenv("ZV_STAND_IN_REPORT", QFile::encodeName(report));
  const std::string lock = audioHostLockPath();
  auto loaded = [&] { return QFileInfo::exists(report) ? DriverInstaller::bundleVersion(report) : QString(); };

  ShellScriptRunner runner({});
  makeBundle(*resource, "1.0.0");
  test::TestEnvironment e;
  AppEnvironment env = e.env();
  env.privilegedRunner = &runner;
  env.driver = options();
  env.audioHost = {.program = ZV_STANDIN_PATH,
                   .plugInFolder = pluginFolder,
                   .lockPath = lock,
                   .managedBySystemd = [] { return false; }};
  {
    AppState state(env);
    state.audioHost().start();
    EXPECT_EQ(runningAudioHostPid(lock), 0) << "a host without a plug-in";

    state.driver().installDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded() == "1.0.0"; }, 10000));
    const pid_t first = runningAudioHostPid(lock);

    QDir(appDir).removeRecursively();
    makeBundle(*resource, "2.0.0");
    QFile::remove(report);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.driver().status() != Status::installing; }, 10000));
    state.driver().installDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded() == "2.0.0"; }, 10000));
    EXPECT_NE(runningAudioHostPid(lock), first);

    ASSERT_TRUE(QTest::qWaitFor([&] { return state.driver().status() != Status::installing; }, 10000));
    state.driver().uninstallDriver();
    EXPECT_TRUE(QTest::qWaitFor([&] { return runningAudioHostPid(lock) == 0; }, 10000)) << "a host after uninstalling";
    QTest::qWait(200);
    EXPECT_EQ(runningAudioHostPid(lock), 0);
  }
  if (const pid_t left = runningAudioHostPid(lock)) ::kill(left, SIGTERM);
  qputenv("XDG_RUNTIME_DIR", savedRuntime);
  qunsetenv("ZV_STAND_IN_REPORT");
}

}  // namespace
}  // namespace zv
