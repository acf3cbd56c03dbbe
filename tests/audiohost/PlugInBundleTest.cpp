// Reading and loading plug-in bundles: a good bundle loads and shows its device; every kind of
// bad bundle is refused with a reason that names it, and does not stop the others.

#include "audiohost/AudioHost.h"
#include "audiohost/PlugInBundle.h"
#include "tests/support/ScopedUmask.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pulse/mainloop.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <utility>

namespace zv::host {
namespace {

// The bundle the build produces; the plists of every made bundle below are this one or edits of
// it, so the tests follow whatever the build writes.
const QString kBuiltPlist = QStringLiteral(ZV_DRIVER_BUNDLE_DIR "/Contents/Info.plist");

// An empty array when the built plist can't be opened; the tests then fail on their own checks.
QByteArray builtPlist() {
  QFile file(kBuiltPlist);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes a bundle NAME.driver in `folder`: `plist` as Contents/Info.plist (none when null) and a
// copy of `library` as Contents/Linux/LIBNAME (none when empty).
QString makeBundle(const QString& folder, const QString& name, const QByteArray* plist, const QString& library,
                   const QString& libraryName = "ZorvaneDriver.so") {
  const QString bundle = folder + "/" + name + ".driver";
  // Contents/Linux is made even without a library, so the "no library" rows differ from good
  // bundles only in the missing file.
  QDir().mkpath(bundle + "/Contents/Linux");
  if (plist) {
    QFile file(bundle + "/Contents/Info.plist");
    // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value; a
    // failed write is reported and the bundle still returned.
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*plist);
  }
  if (!library.isEmpty()) {
    EXPECT_TRUE(QFile::copy(library, bundle + "/Contents/Linux/" + libraryName));
  }
  return bundle;
}

// Copies the folder `from` to `to` as the installer leaves it: folders 0755, files 0644, the
// library 0755.
void copyBundle(const QString& from, const QString& to) {
  // ASSERT works here because the function returns void; callers wrap it in
  // ASSERT_NO_FATAL_FAILURE so that a failure ends the row.
  ASSERT_TRUE(QDir().mkpath(to));
  // Hidden entries are copied too, so nothing in the built bundle is left out.
  QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString source = it.next();
    // The path below `from` keeps the bundle's layout under `to`.
    const QString target = to + "/" + QDir(from).relativeFilePath(source);
    if (it.fileInfo().isDir()) {
      ASSERT_TRUE(QDir().mkpath(target));
      // Modes are set outright rather than left to the source's modes or the umask, so each row
      // starts from the same installed state.
      ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0755), 0);
    } else {
      ASSERT_TRUE(QFile::copy(source, target)) << target.toStdString();
      // Only files ending in .so get 0755, like the installed library; every other file gets 0644.
      ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), target.endsWith(".so") ? 0755 : 0644), 0);
    }
  }
}

void setMode(const QString& path, mode_t mode) {
  // Asserts, so a mode that can't be set ends the row through ASSERT_NO_FATAL_FAILURE around the
  // row's change.
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
}

// Starts a host on `folder` without a sound server; how many plug-ins it serves, and its log.
std::pair<std::size_t, std::string> serve(const QString& folder, const QString& scratch) {
  // The loop is never iterated; the host only needs its API to be constructed and started.
  pa_mainloop* loop = pa_mainloop_new();
  // The host writes its log to stderr, which the caller searches.
  testing::internal::CaptureStderr();
  std::size_t served = 0;
  {
    // Scoped so the host is destroyed before the log is taken and before the loop it was given is
    // freed.
    AudioHost host(pa_mainloop_get_api(loop), {.plugInFolder = folder.toStdString(),
                                                .server = "unix:" + scratch.toStdString() + "/no-server",
                                                .pipeFolder = scratch.toStdString() + "/pipes"});
    served = host.start();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  pa_mainloop_free(loop);
  return {served, log};
}

QByteArray withFactory(const QByteArray& factory) {
  // Swaps only the factory name in a copy of the built plist; for example
  // withFactory("Refusing_Create") names the function the refusing library exports.
  return builtPlist().replace("<string>ZorvaneDriver_Create</string>", "<string>" + factory + "</string>");
}

TEST(PlugInBundleTest, TheBuiltBundleNamesItsLibraryAndFactory) {
  // Reading only parses the bundle; the library isn't loaded.
  const BundleReading reading = readPlugInBundle(ZV_DRIVER_BUNDLE_DIR);
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.bundle.factoryName, "ZorvaneDriver_Create");
  EXPECT_EQ(reading.bundle.libraryPath, ZV_DRIVER_BUNDLE_DIR "/Contents/Linux/ZorvaneDriver.so");
}

TEST(PlugInBundleTest, BundlesThatCantBeUsedAreRefusedWithTheReason) {
  QTemporaryDir dir;
  const QByteArray good = builtPlist();
  // Half the bytes cut the XML inside an element, so the plist can't be parsed and is reported as
  // damaged.
  const QByteArray damaged = good.left(good.size() / 2);
  QByteArray noType = good;
  // With this string replaced, the reading finds no factory, while the library and the rest of the
  // plist stay good.
  noType.replace("443ABAB8-E7B3-491A-B985-BEB9187030DB", "00000000-0000-0000-0000-000000000000");
  QByteArray escaping = good;
  // The library is present, but a name that climbs out of Contents/Linux must still be refused.
  escaping.replace("<string>ZorvaneDriver.so</string>", "<string>../../x.so</string>");
  QByteArray unnamed = good;
  // Renaming the key removes the executable name; with no library either, the reason stays "no
  // library".
  unnamed.replace("<key>CFBundleExecutable</key>", "<key>Unused</key>");
  struct Row {
    const char* name;
    const QByteArray* plist;
    QString library;
    const char* error;
  };
  const Row rows[] = {
      {"no property list", nullptr, ZV_DRIVER_LIBRARY, "no Contents/Info.plist"},
      {"damaged property list", &damaged, ZV_DRIVER_LIBRARY, "damaged"},
      {"no factory for the plug-in type", &noType, ZV_DRIVER_LIBRARY, "no factory"},
      {"library outside the bundle", &escaping, ZV_DRIVER_LIBRARY, "not a file name"},
      {"no library", &good, {}, "no library"},
      {"no executable name and no library", &unnamed, {}, "no library"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QString bundle = makeBundle(dir.path(), row.name, row.plist, row.library);
    const BundleReading reading = readPlugInBundle(bundle.toStdString());
    // Matched as a part of the error, so the reason may carry more detail around the words
    // checked.
    EXPECT_NE(reading.error.find(row.error), std::string::npos) << reading.error;
    // The path is filled in even when reading fails, so a caller can name the bundle it refuses.
    EXPECT_EQ(reading.bundle.path, bundle.toStdString());
  }
  // Without an executable name the folder's only library is taken.
  const QString named = makeBundle(dir.path(), "unnamed", &unnamed, ZV_DRIVER_LIBRARY, "Other.so");
  EXPECT_TRUE(readPlugInBundle(named.toStdString()).ok());
}

TEST(PlugInBundleTest, TheHostSkipsBadBundlesWithTheirPathAndServesTheRest) {
  QTemporaryDir dir;
  const QString folder = dir.path() + "/plugins";
  const QByteArray good = builtPlist();
  const QByteArray refusing = withFactory("Refusing_Create");
  const QByteArray missingFactory = withFactory("Nowhere_Create");
  // A file of text named .so, so bundle A has a good plist but a library that can't be loaded.
  QFile garbage(dir.path() + "/garbage.so");
  ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
  garbage.write("not a library");
  garbage.close();

  // Whatever order the host reads these in, the three bad ones must each be skipped while D still
  // loads.
  makeBundle(folder, "A-damaged", &good, garbage.fileName());
  makeBundle(folder, "B-refusing", &refusing, ZV_REFUSING_DRIVER_LIBRARY);
  makeBundle(folder, "C-missing-factory", &missingFactory, ZV_DRIVER_LIBRARY);
  makeBundle(folder, "D-good", &good, ZV_DRIVER_LIBRARY);
  // A folder without the .driver suffix must be passed over without any log line.
  QDir().mkpath(folder + "/not-a-bundle");

  const auto [served, log] = serve(folder, dir.path());

  EXPECT_EQ(served, 1u);
  for (const char* bundle : {"A-damaged", "B-refusing", "C-missing-factory"}) {
    const std::string path = folder.toStdString() + "/" + bundle + ".driver: skipped";
    EXPECT_NE(log.find(path), std::string::npos) << bundle << " in:\n" << log;
  }
  // Logged for B, whose factory returns null for every type.
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  EXPECT_NE(log.find("loaded " + folder.toStdString() + "/D-good.driver"), std::string::npos) << log;
  EXPECT_EQ(log.find("not-a-bundle"), std::string::npos) << log;
}

// Loading a library runs its code as this user: the built bundle is skipped, with the part and
// the reason in the log, while another account could change it or a folder on its way, and is
// loaded once the modes are right.
TEST(PlugInBundleTest, ABundleAnotherAccountCouldChangeIsSkippedWithTheReason) {
  // With 022 nothing is made writable by group or others; only each row's change makes a part
  // writable.
  const test::ScopedUmask umask(022);
  QTemporaryDir dir;
  // Canonical, so the paths expected in the log are the resolved ones even if the temp folder's
  // path passes through a link.
  const QString root = QFileInfo(dir.path()).canonicalFilePath();
  const QString bundleIn = "/above/plugins/ZorvaneDriver.driver";
  struct Row {
    const char* name;
    std::function<void(const QString& base)> change;
    QString refused;  // the part the log names, below the row's folder; empty: loaded
    std::string why = "is writable by others";
    bool rootOnly = false;  // only root can give a folder away
  } rows[] = {
      {"modes as installed", [](const QString&) {}, {}},
      {"group-writable plug-in folder", [](const QString& b) { setMode(b + "/above/plugins", 0775); }, "/above/plugins"},
      {"world-writable plug-in folder", [](const QString& b) { setMode(b + "/above/plugins", 0777); }, "/above/plugins"},
      {"sticky plug-in folder, like /tmp", [](const QString& b) { setMode(b + "/above/plugins", 01777); }, "/above/plugins"},
      {"world-writable folder above", [](const QString& b) { setMode(b + "/above", 0777); }, "/above"},
      {"sticky folder above, like /tmp", [](const QString& b) { setMode(b + "/above", 01777); }, {}},
      {"world-writable bundle folder", [&](const QString& b) { setMode(b + bundleIn, 0777); }, bundleIn},
      {"group-writable Contents", [&](const QString& b) { setMode(b + bundleIn + "/Contents", 0775); }, bundleIn + "/Contents"},
      {"world-writable library", [&](const QString& b) { setMode(b + bundleIn + "/Contents/Linux/ZorvaneDriver.so", 0757); },
       bundleIn + "/Contents/Linux/ZorvaneDriver.so"},
      {"library a link to a good copy",
       [&](const QString& b) {
         const QString library = b + bundleIn + "/Contents/Linux/ZorvaneDriver.so";
         // The library moves to the folder above, which keeps mode 0755, and a link takes its
         // place; the link itself is refused though its target is fine.
         ASSERT_TRUE(QFile::rename(library, b + "/above/ZorvaneDriver.so"));
         ASSERT_TRUE(QFile::link(b + "/above/ZorvaneDriver.so", library));
       },
       bundleIn + "/Contents/Linux/ZorvaneDriver.so", "is a link"},
      {"bundle a link to a good copy in a world-writable folder",
       [&](const QString& b) {
         // The real bundle now lies in a world-writable folder, and that folder, not the link, is
         // what the log must name.
         ASSERT_TRUE(QDir().mkpath(b + "/open"));
         setMode(b + "/open", 0777);
         ASSERT_TRUE(QFile::rename(b + bundleIn, b + "/open/ZorvaneDriver.driver"));
         ASSERT_TRUE(QFile::link(b + "/open/ZorvaneDriver.driver", b + bundleIn));
       },
       "/open"},
      {"bundle a link to a good copy", [&](const QString& b) {
         // The same move into a folder nobody else can write is loaded: a link is allowed for the
         // bundle folder, not for the library.
         ASSERT_TRUE(QFile::rename(b + bundleIn, b + "/above/ZorvaneDriver.driver"));
         ASSERT_TRUE(QFile::link(b + "/above/ZorvaneDriver.driver", b + bundleIn));
       }, {}},
      {"bundle of another account",
       [&](const QString& b) { ASSERT_EQ(::chown(QFile::encodeName(b + bundleIn).constData(), 65534, 65534), 0); },
       bundleIn, "belongs to uid 65534", true},
  };
  // Numbers each row's own folder; rows skipped for needing root take no number.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Giving a file to another uid needs root.
    if (row.rootOnly && ::geteuid() != 0) continue;
    const QString base = root + "/" + QString::number(++n);
    // A fresh copy per row, so one row's change never reaches the next.
    ASSERT_NO_FATAL_FAILURE(copyBundle(ZV_DRIVER_BUNDLE_DIR, base + bundleIn));
    ASSERT_NO_FATAL_FAILURE(row.change(base));
    // The scratch folder is the row's base, so its pipes stay apart from the other rows'.
    const auto [served, log] = serve(base + "/above/plugins", base);
    if (row.refused.isEmpty()) {
      EXPECT_EQ(served, 1u);
      EXPECT_NE(log.find("loaded " + (base + bundleIn).toStdString()), std::string::npos) << log;
    } else {
      EXPECT_EQ(served, 0u);
      // For "group-writable Contents" this is BASE/above/plugins/ZorvaneDriver.driver: skipped:
      // BASE/above/plugins/ZorvaneDriver.driver/Contents is writable by others.
      const std::string line = (base + bundleIn + ": skipped: " + base + row.refused).toStdString() + " " + row.why;
      // The newline requires the reason to end the line, with nothing after it.
      EXPECT_NE(log.find(line + "\n"), std::string::npos) << "no line: " << line << "\nin:\n" << log;
    }
  }
}

TEST(PlugInBundleTest, TheBuiltDeviceIsReadThroughItsProperties) {
  std::string error;
  // Loads the library straight from its path and factory name, without a host or a plist.
  auto plugIn = HostedPlugIn::load({ZV_DRIVER_BUNDLE_DIR, ZV_DRIVER_LIBRARY, "ZorvaneDriver_Create"}, &error);
  ASSERT_TRUE(plugIn) << error;
  ASSERT_EQ(plugIn->devices().size(), 1u);
  const DeviceDescription& d = plugIn->devices()[0];
  EXPECT_EQ(d.name, "Zorvane");
  EXPECT_EQ(d.uid, "ZorvaneDevice");
  EXPECT_EQ(d.stream, 3u);
  // The device's format must be one the host can serve.
  EXPECT_TRUE(isServedFormat(d.format));
}

}  // namespace
}  // namespace zv::host
