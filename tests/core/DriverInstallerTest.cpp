#include "core/DriverInstaller.h"

#include "core/AppState.h"
#include "shared/AudioHostLock.h"
#include "tests/support/ScopedUmask.h"
#include "tests/support/TestEnvironment.h"

#include "platform/privileged/FakePrivilegedRunner.h"
#include "platform/privileged/ShellScriptRunner.h"
#include "platform/tasks/Scheduler.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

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
// The mode of each of `folders` below `base`, by name.
std::map<QString, mode_t> folderModes(const QString& base, const std::vector<std::pair<QString, mode_t>>& folders) {
  std::map<QString, mode_t> m;
  for (const auto& [folder, mode] : folders) {
    struct stat st {};
    EXPECT_EQ(::lstat(QFile::encodeName(base + "/" + folder).constData(), &st), 0);
    m[folder] = st.st_mode & 07777;
  }
  return m;
}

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

// Every path under `root` (itself included) whose mode lets group or others write, or that is a
// link; empty when there is none.
QStringList writableByOthersOrLinks(const QString& root) {
  QStringList found;
  QStringList paths = {root};
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) paths << it.next();
  for (const QString& path : paths) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 022) != 0) {
      found << QStringLiteral("%1 %2").arg(path).arg(st.st_mode, 0, 8);
    }
  }
  return found;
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

  // An executable stand-in for pkexec running `body` (a shell script), or none at all when
  // `body` is null; its path.
  QString standInPkexec(const char* name, const char* body) {
    const QString path = root.filePath(QStringLiteral("bin-%1/pkexec").arg(QLatin1String(name)));
    if (!body) return path;
    writeFile(path, QByteArray("#!/bin/sh\n") + body + "\n");
    QFile(path).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
  }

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

// pkexec keeps the caller's umask, and the resource copy sits where the user may write: the
// installed copy is a real folder, made without the umask, that only its owner may change.
TEST_F(DriverInstallerTest, TheInstalledCopyIsARealFolderThatOnlyItsOwnerMayChange) {
  test::ScopedUmask umask(0);
  pluginFolder = root.filePath("usr/local/lib/zorvane/audio-plugins");
  const QString real = root.filePath("build/ZorvaneDriver.driver");
  makeBundle(real, "1.0.0");
  QFile(real + "/Contents/Linux/ZorvaneDriver.so").setPermissions(QFileDevice::Permissions(0x7777));
  ASSERT_TRUE(QDir().mkpath(appDir));
  ASSERT_TRUE(QFile::link(real, *resource));  // the application's copy is a link to the build's

  ShellScriptRunner runner({});
  DriverInstaller d(&runner, scheduler, options());
  runToEnd(d, &DriverInstaller::installDriver, DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.status(), Status::installed) << d.message().toStdString();
  EXPECT_EQ(d.version(), "1.0.0");
  EXPECT_FALSE(QFileInfo(installPath()).isSymLink());
  EXPECT_EQ(tree(installPath()), tree(real));
  EXPECT_EQ(writableByOthersOrLinks(root.filePath("usr")), QStringList());
  EXPECT_EQ(QDir(pluginFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList({"ZorvaneDriver.driver"}))
      << "no temporary copy is left";

  // An earlier install left the bundle as a link: it is replaced by a copy.
  ASSERT_TRUE(QDir(installPath()).removeRecursively());
  ASSERT_TRUE(QFile::link(real, installPath()));
  runToEnd(d, &DriverInstaller::installDriver, DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.status(), Status::installed) << d.message().toStdString();
  EXPECT_EQ(tree(installPath()), tree(real));
  EXPECT_EQ(writableByOthersOrLinks(pluginFolder), QStringList());
  EXPECT_TRUE(QFileInfo::exists(real + "/Contents/Info.plist")) << "the link's target is left alone";
}

// Root installs only where no one else can change the plug-in folder or a folder above it (a
// sticky folder above it, like /tmp, will do), and changes no folder it did not make: a refused
// folder keeps its mode, and nothing is made in it. The script trusts root and the account it
// runs as, so here the test's own account stands in for root.
TEST_F(DriverInstallerTest, AFolderOthersCanChangeIsRefusedAndLeftAsItWas) {
  makeBundle(*resource, "1.0.0");
  ShellScriptRunner runner({});
  const QString writable = "is writable by others. The plug-in folder and every folder above it must be writable only by root.";
  struct Row {
    const char* name;
    std::vector<std::pair<QString, mode_t>> folders;  // made in this order with these modes
    QString plugins;       // the plug-in folder
    QString link = {};     // when set, the plug-in folder is a link to this folder
    QString refused = {};  // the folder the refusal names; empty: installed
    QString words = {};
    uid_t owner = 0;       // when set, the first folder is given to this account (root only)
  } rows[] = {
      {.name = "world-writable", .folders = {{"plugins", 0777}}, .plugins = "plugins", .refused = "plugins", .words = writable},
      {.name = "sticky, like /tmp", .folders = {{"plugins", 01777}}, .plugins = "plugins", .refused = "plugins", .words = writable},
      {.name = "a group's setgid folder", .folders = {{"plugins", 02775}}, .plugins = "plugins", .refused = "plugins", .words = writable},
      {.name = "missing below a group-writable folder", .folders = {{"group", 0775}}, .plugins = "group/zorvane/plugins",
       .refused = "group", .words = writable},
      {.name = "below a world-writable folder", .folders = {{"open", 0777}, {"open/plugins", 0755}}, .plugins = "open/plugins",
       .refused = "open", .words = writable},
      {.name = "a link to a world-writable folder", .folders = {{"open", 0777}}, .plugins = "plugins", .link = "open",
       .refused = "open", .words = writable},
      {.name = "missing below a sticky folder, like /tmp", .folders = {{"tmp", 01777}}, .plugins = "tmp/zorvane/plugins"},
      {.name = "below another account's folder", .folders = {{"theirs", 0755}}, .plugins = "theirs/plugins", .refused = "theirs",
       .words = "belongs to uid 65534. The plug-in folder and every folder above it must belong to root.", .owner = 65534},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.owner != 0 && ::geteuid() != 0) continue;  // only root can give a folder away
    const QString base = QFileInfo(root.filePath(QString::number(++n))).absoluteFilePath();
    ASSERT_TRUE(QDir().mkpath(base));
    const QString physicalBase = QFileInfo(base).canonicalFilePath();
    for (const auto& [folder, mode] : row.folders) {
      ASSERT_TRUE(QDir().mkpath(base + "/" + folder));
      ASSERT_EQ(::chmod(QFile::encodeName(base + "/" + folder).constData(), mode), 0);
    }
    if (row.owner != 0) {
      ASSERT_EQ(::chown(QFile::encodeName(base + "/" + row.folders.front().first).constData(), row.owner, row.owner), 0);
    }
    if (!row.link.isEmpty()) ASSERT_TRUE(QFile::link(base + "/" + row.link, base + "/" + row.plugins));
    const auto modesBefore = folderModes(base, row.folders);
    const auto treeBefore = tree(base);

    pluginFolder = base + "/" + row.plugins;
    DriverInstaller d(&runner, scheduler, options());
    d.installDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status() != Status::installing || scheduler.pending() > 0; }, 10000));
    scheduler.advance(DriverInstaller::kInstallRefreshMs);
    EXPECT_EQ(folderModes(base, row.folders), modesBefore);
    if (row.refused.isEmpty()) {
      EXPECT_EQ(d.status(), Status::installed) << d.message().toStdString();
      EXPECT_EQ(writableByOthersOrLinks(base + "/" + row.folders.front().first + "/zorvane"), QStringList());
    } else {
      EXPECT_EQ(d.status(), Status::error);
      EXPECT_EQ(d.message(), QStringLiteral("Nothing was installed: %1/%2 %3").arg(physicalBase, row.refused, row.words));
      EXPECT_EQ(tree(base), treeBefore) << "nothing was made";
    }
  }
}

// Root removes only what it would have installed: from a plug-in folder that passes the install's
// checks by its physical path, and only a bundle that is a folder no one but root can change.
// Anything else is refused in words, and nothing is removed: neither the bundle nor what a link
// points to. No folder's mode changes. As above, the test's own account stands in for root.
TEST_F(DriverInstallerTest, UninstallRemovesOnlyABundleInstallWouldHavePutThere) {
  test::ScopedUmask umask(022);
  ShellScriptRunner runner({});
  const QString writable = "is writable by others. The plug-in folder and every folder above it must be writable only by root.";
  const QString bundle = "plugins/ZorvaneDriver.driver";
  struct Row {
    const char* name;
    std::vector<std::pair<QString, mode_t>> folders;  // made in this order, then given these modes
    QString plugins = "plugins";  // the plug-in folder
    QString link = {};            // when set, the plug-in folder is a link to this folder
    QString bundleAt = {};        // when set, the bundle is a link to a bundle made in this folder
    mode_t bundleMode = 0755;
    uid_t bundleOwner = 0;        // when set, the bundle is given to this account (root only)
    bool installed = true;        // false: there is no bundle
    QString refused = {};         // the path the refusal names; empty: removed
    QString words = {};
  } rows[] = {
      {.name = "a plug-in folder root alone can change", .folders = {{"plugins", 0755}}},
      {.name = "below a sticky folder, like /tmp", .folders = {{"tmp", 01777}, {"tmp/plugins", 0755}},
       .plugins = "tmp/plugins"},
      {.name = "a link to a folder root alone can change, where install would put it",
       .folders = {{"real", 0755}, {"real/plugins", 0755}}, .link = "real/plugins"},
      {.name = "nothing installed", .folders = {{"plugins", 0755}}, .installed = false},
      {.name = "world-writable", .folders = {{"plugins", 0777}}, .refused = "plugins", .words = writable},
      {.name = "group-writable", .folders = {{"plugins", 0775}}, .refused = "plugins", .words = writable},
      {.name = "sticky itself", .folders = {{"plugins", 01777}}, .refused = "plugins", .words = writable},
      {.name = "below a world-writable folder", .folders = {{"open", 0777}, {"open/plugins", 0755}},
       .plugins = "open/plugins", .refused = "open", .words = writable},
      {.name = "a link to a folder below a world-writable one", .folders = {{"open", 0777}, {"open/plugins", 0755}},
       .link = "open/plugins", .refused = "open", .words = writable},
      {.name = "the bundle is a link", .folders = {{"plugins", 0755}, {"elsewhere", 0755}}, .bundleAt = "elsewhere",
       .refused = bundle, .words = "is a link, not an installed plug-in bundle."},
      {.name = "the bundle is group-writable", .folders = {{"plugins", 0755}}, .bundleMode = 0775, .refused = bundle,
       .words = "is writable by others. An installed plug-in bundle is writable only by root."},
      {.name = "the bundle is another account's", .folders = {{"plugins", 0755}}, .bundleOwner = 65534, .refused = bundle,
       .words = "belongs to uid 65534. An installed plug-in bundle belongs to root."},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.bundleOwner != 0 && ::geteuid() != 0) continue;  // only root can give a folder away
    const QString base = QFileInfo(root.filePath(QStringLiteral("uninstall-%1").arg(++n))).absoluteFilePath();
    ASSERT_TRUE(QDir().mkpath(base));
    const QString physicalBase = QFileInfo(base).canonicalFilePath();
    for (const auto& [folder, mode] : row.folders) ASSERT_TRUE(QDir().mkpath(base + "/" + folder));
    if (!row.link.isEmpty()) {
      ASSERT_TRUE(QFile::link(base + "/" + row.link, base + "/" + row.plugins));
    }
    pluginFolder = base + "/" + row.plugins;
    if (!row.bundleAt.isEmpty()) {
      makeBundle(base + "/" + row.bundleAt + "/ZorvaneDriver.driver", "1.0.0");
      ASSERT_TRUE(QFile::link(base + "/" + row.bundleAt + "/ZorvaneDriver.driver", installPath()));
    } else if (row.installed) {
      makeBundle(installPath(), "1.0.0");
      ASSERT_EQ(::chmod(QFile::encodeName(installPath()).constData(), row.bundleMode), 0);
      if (row.bundleOwner != 0) {
        ASSERT_EQ(::chown(QFile::encodeName(installPath()).constData(), row.bundleOwner, row.bundleOwner), 0);
      }
    }
    for (const auto& [folder, mode] : row.folders) {
      ASSERT_EQ(::chmod(QFile::encodeName(base + "/" + folder).constData(), mode), 0);
    }
    const auto modesBefore = folderModes(base, row.folders);
    const auto treeBefore = tree(base);

    DriverInstaller d(&runner, scheduler, options());
    d.uninstallDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status() != Status::installing || scheduler.pending() > 0; }, 10000));
    scheduler.advance(DriverInstaller::kUninstallRefreshMs);
    EXPECT_EQ(folderModes(base, row.folders), modesBefore);
    if (row.refused.isEmpty()) {
      EXPECT_EQ(d.status(), Status::missing) << d.message().toStdString();
      EXPECT_FALSE(QFileInfo::exists(installPath()));
      EXPECT_FALSE(QFileInfo(installPath()).isSymLink());
    } else {
      EXPECT_EQ(d.status(), Status::installed);
      EXPECT_EQ(d.failedOperation(), DriverInstaller::Operation::uninstall);
      const QString expected = QStringLiteral("Nothing was removed: %1/%2 %3").arg(physicalBase, row.refused, row.words);
      EXPECT_EQ(d.message().toStdString(), expected.toStdString());
      EXPECT_TRUE(tree(base) == treeBefore) << "nothing was removed";
    }
  }
}

// A link inside the bundle would make root install whatever it points to; a device or a pipe
// would be recreated by root. Such a bundle is refused, and what was installed stays in use.
TEST_F(DriverInstallerTest, LinksAndSpecialFilesInsideTheBundleAreRefused) {
  ShellScriptRunner runner({});
  makeBundle(*resource, "1.0.0");
  DriverInstaller d(&runner, scheduler, options());
  runToEnd(d, &DriverInstaller::installDriver, DriverInstaller::kInstallRefreshMs);
  ASSERT_EQ(d.status(), Status::installed);
  const auto installed = tree(installPath());
  writeFile(root.filePath("secret/key"), "secret");

  struct Row {
    const char* name;
    std::function<bool(const QString& at)> make;
  } rows[] = {
      {"link to a file", [&](const QString& at) { return QFile::link(root.filePath("secret/key"), at); }},
      {"link to a folder", [&](const QString& at) { return QFile::link(root.filePath("secret"), at); }},
      {"dangling link", [&](const QString& at) { return QFile::link(root.filePath("nowhere"), at); }},
      {"named pipe", [](const QString& at) { return ::mkfifo(QFile::encodeName(at).constData(), 0600) == 0; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QDir(appDir).removeRecursively();
    makeBundle(*resource, "2.0.0");
    ASSERT_TRUE(row.make(*resource + "/Contents/Resources"));
    d.installDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status() != Status::installing; }, 10000));
    EXPECT_EQ(d.status(), Status::installed);
    EXPECT_EQ(d.version(), "1.0.0");
    EXPECT_EQ(d.message(),
              "The plug-in bundle holds a link or special file (Contents/Resources), so it was not installed.");
    EXPECT_EQ(tree(installPath()), installed);
    EXPECT_EQ(QDir(pluginFolder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList({"ZorvaneDriver.driver"}));
  }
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

// Each failure is told in words a user can act on: pkexec's refusals by its exit status (its own
// text is not shown), a script's failure by its last words. The status is read again at once: a
// plug-in still in place after a failed reinstall or uninstall reads as installed.
TEST_F(DriverInstallerTest, FailuresAreToldInWordsAndTheFolderIsReadAgain) {
  makeBundle(*resource, "2.0.0");
  const QString dismissed =
      "Nothing was installed: the authentication prompt was dismissed. Choose Try again and enter an "
      "administrator's password.";
  const QString refused =
      "Nothing was installed: administrator rights were refused, or no authentication agent is running in "
      "this desktop session. Start your desktop's authentication agent or ask an administrator, then choose Try "
      "again.";
  const QString cannotStart =
      "Nothing was installed: pkexec, which asks for administrator rights, could not be started. Install "
      "the pkexec package (sudo apt install pkexec), then choose Try again.";
  struct Row {
    const char* name;
    const char* pkexec;  // the stand-in's script; null: no pkexec at its path
    bool blockPluginFolder = false;
    bool installedBefore = false;
    bool uninstall = false;
    Status status = Status::error;
    QString expected = {};     // the whole message, when given
    const char* expectedPart = "";
  } rows[] = {
      {.name = "prompt dismissed", .pkexec = "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       .expected = dismissed},
      {.name = "not authorised",
       .pkexec =
       "printf 'Error executing command as another user: Not authorized\\n\\nThis incident has been reported.\\n' >&2; "
       "exit 127",
       .expected = refused},
      {.name = "no authentication agent",
       .pkexec =
       "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127",
       .expected = refused},
      {.name = "pkexec not installed", .pkexec = nullptr, .expected = cannotStart},
      {.name = "reinstall dismissed: the old copy stays installed", .pkexec = "exit 126", .installedBefore = true,
       .status = Status::installed, .expected = dismissed},
      {.name = "uninstall dismissed: the plug-in stays installed", .pkexec = "exit 126", .installedBefore = true, .uninstall = true,
       .status = Status::installed,
       .expected = "Nothing was removed: the authentication prompt was dismissed. Choose Try again and enter "
                   "an administrator's password."},
      // Granted, but a command of the script is not found: the shell's 127 is not a refusal.
      {.name = "the script's own status 127", .pkexec = "PATH=/nonexistent exec \"$@\"", .expectedPart = "not found"},
      {.name = "copy fails (the plug-in folder is a file)", .pkexec = "exec \"$@\"", .blockPluginFolder = true,
       .expectedPart = "audio-plugins"},
      // The rename into place fails once the old copy is moved aside: the old copy is put back.
      {.name = "reinstall whose last rename fails",
       .pkexec = "mkdir -p \"$0.d\" && printf '#!/bin/sh\\n[ \"$1\" = -T ] && [ \"${3##*.}\" = tmp ] && exit 1\\n"
                 "exec /bin/mv \"$@\"\\n' >\"$0.d/mv\" && chmod +x \"$0.d/mv\" && PATH=\"$0.d:$PATH\" exec \"$@\"",
       .installedBefore = true, .status = Status::installed, .expected = "Install failed"},
      {.name = "script fails silently, install", .pkexec = "exit 1", .expected = "Install failed"},
      {.name = "script fails silently, uninstall", .pkexec = "exit 1", .uninstall = true, .expected = "Uninstall failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    QFile::remove(pluginFolder);
    QDir(pluginFolder).removeRecursively();
    if (row.blockPluginFolder) writeFile(pluginFolder, "not a folder");
    if (row.installedBefore) makeBundle(installPath(), "1.0.0");
    ShellScriptRunner runner = ShellScriptRunner::pkexec(standInPkexec(row.name, row.pkexec));
    DriverInstaller d(&runner, scheduler, options());
    if (row.uninstall) d.uninstallDriver(); else d.installDriver();
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status() != Status::installing; }, 10000));
    EXPECT_EQ(d.status(), row.status);
    if (row.status == Status::installed) {
      EXPECT_EQ(d.version(), "1.0.0");
    }
    if (!row.expected.isEmpty()) {
      EXPECT_EQ(d.message(), row.expected);
    }
    EXPECT_TRUE(d.message().contains(QLatin1String(row.expectedPart))) << d.message().toStdString();
    EXPECT_FALSE(d.message().contains("incident")) << d.message().toStdString();
    EXPECT_EQ(d.failedOperation(), row.uninstall ? DriverInstaller::Operation::uninstall : DriverInstaller::Operation::install);
    EXPECT_EQ(scheduler.pending(), 0u);
  }
}

// The failure is kept until the next operation starts, and its outcome replaces it.
TEST_F(DriverInstallerTest, AFailureLastsUntilTheNextOperation) {
  FakePrivilegedRunner runner;
  makeBundle(*resource, "1.0.0");
  DriverInstaller d(&runner, scheduler, options());
  d.installDriver();
  runner.finish({.ok = false, .message = {}, .failure = PrivilegedFailure::dismissed});
  EXPECT_EQ(d.status(), Status::error);
  d.refreshStatus();
  EXPECT_EQ(d.status(), Status::error) << "a re-read keeps the failure";

  d.installDriver();
  EXPECT_EQ(d.status(), Status::installing);
  EXPECT_EQ(d.message(), "");
  EXPECT_EQ(d.failedOperation(), DriverInstaller::Operation::none);
  makeBundle(installPath(), "1.0.0");
  runner.finish({.ok = true, .message = {}});
  scheduler.advance(DriverInstaller::kInstallRefreshMs);
  EXPECT_EQ(d.status(), Status::installed);
  EXPECT_EQ(d.message(), "");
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
  QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  const QString report = root.filePath("loaded.plist");
  const std::optional<QByteArray> savedRuntime =
      qEnvironmentVariableIsSet("XDG_RUNTIME_DIR") ? std::optional(qgetenv("XDG_RUNTIME_DIR")) : std::nullopt;
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
  qputenv("ZV_STAND_IN_REPORT", QFile::encodeName(report));
  const std::string lock = audioHostLockPath();
  // However the test ends, the host it left is ended and the environment is as it was.
  const auto restore = qScopeGuard([&] {
    if (const pid_t left = runningAudioHostPid(lock)) ::kill(left, SIGTERM);
    if (savedRuntime) {
      qputenv("XDG_RUNTIME_DIR", *savedRuntime);
    } else {
      qunsetenv("XDG_RUNTIME_DIR");
    }
    qunsetenv("ZV_STAND_IN_REPORT");
  });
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
}

}  // namespace
}  // namespace zv
