// Reading and loading plug-in bundles: a good bundle loads and shows its device; every kind of
// bad bundle is refused with a reason that names it, and does not stop the others.

#include "audiohost/AudioHost.h"
#include "audiohost/PlugInBundle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pulse/mainloop.h>

namespace zv::host {
namespace {

const QString kBuiltPlist = QStringLiteral(ZV_DRIVER_BUNDLE_DIR "/Contents/Info.plist");

QByteArray builtPlist() {
  QFile file(kBuiltPlist);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes a bundle NAME.driver in `folder`: `plist` as Contents/Info.plist (none when null) and
// `library` linked as Contents/Linux/LIBNAME (none when empty).
QString makeBundle(const QString& folder, const QString& name, const QByteArray* plist, const QString& library,
                   const QString& libraryName = "ZorvaneDriver.so") {
  const QString bundle = folder + "/" + name + ".driver";
  QDir().mkpath(bundle + "/Contents/Linux");
  if (plist) {
    QFile file(bundle + "/Contents/Info.plist");
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(*plist);
  }
  if (!library.isEmpty()) QFile::link(library, bundle + "/Contents/Linux/" + libraryName);
  return bundle;
}

QByteArray withFactory(const QByteArray& factory) {
  return builtPlist().replace("<string>ZorvaneDriver_Create</string>", "<string>" + factory + "</string>");
}

TEST(PlugInBundleTest, TheBuiltBundleNamesItsLibraryAndFactory) {
  const BundleReading reading = readPlugInBundle(ZV_DRIVER_BUNDLE_DIR);
  ASSERT_TRUE(reading.ok()) << reading.error;
  EXPECT_EQ(reading.bundle.factoryName, "ZorvaneDriver_Create");
  EXPECT_EQ(reading.bundle.libraryPath, ZV_DRIVER_BUNDLE_DIR "/Contents/Linux/ZorvaneDriver.so");
}

TEST(PlugInBundleTest, BundlesThatCantBeUsedAreRefusedWithTheReason) {
  QTemporaryDir dir;
  const QByteArray good = builtPlist();
  const QByteArray damaged = good.left(good.size() / 2);
  QByteArray noType = good;
  noType.replace("443ABAB8-E7B3-491A-B985-BEB9187030DB", "00000000-0000-0000-0000-000000000000");
  QByteArray escaping = good;
  escaping.replace("<string>ZorvaneDriver.so</string>", "<string>../../x.so</string>");
  QByteArray unnamed = good;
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
    EXPECT_NE(reading.error.find(row.error), std::string::npos) << reading.error;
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
  QFile garbage(dir.path() + "/garbage.so");
  ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
  garbage.write("not a library");
  garbage.close();

  makeBundle(folder, "A-damaged", &good, garbage.fileName());
  makeBundle(folder, "B-refusing", &refusing, ZV_REFUSING_DRIVER_LIBRARY);
  makeBundle(folder, "C-missing-factory", &missingFactory, ZV_DRIVER_LIBRARY);
  makeBundle(folder, "D-good", &good, ZV_DRIVER_LIBRARY);
  QDir().mkpath(folder + "/not-a-bundle");

  pa_mainloop* loop = pa_mainloop_new();
  testing::internal::CaptureStderr();
  std::size_t served = 0;
  {
    AudioHost host(pa_mainloop_get_api(loop), {.plugInFolder = folder.toStdString(),
                                                .server = "unix:" + dir.path().toStdString() + "/no-server",
                                                .pipeFolder = dir.path().toStdString() + "/pipes"});
    served = host.start();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  pa_mainloop_free(loop);

  EXPECT_EQ(served, 1u);
  for (const char* bundle : {"A-damaged", "B-refusing", "C-missing-factory"}) {
    const std::string path = folder.toStdString() + "/" + bundle + ".driver: skipped";
    EXPECT_NE(log.find(path), std::string::npos) << bundle << " in:\n" << log;
  }
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  EXPECT_NE(log.find("loaded " + folder.toStdString() + "/D-good.driver"), std::string::npos) << log;
  EXPECT_EQ(log.find("not-a-bundle"), std::string::npos) << log;
}

TEST(PlugInBundleTest, TheBuiltDeviceIsReadThroughItsProperties) {
  std::string error;
  auto plugIn = HostedPlugIn::load({ZV_DRIVER_BUNDLE_DIR, ZV_DRIVER_LIBRARY, "ZorvaneDriver_Create"}, &error);
  ASSERT_TRUE(plugIn) << error;
  ASSERT_EQ(plugIn->devices().size(), 1u);
  const DeviceDescription& d = plugIn->devices()[0];
  EXPECT_EQ(d.name, "Zorvane");
  EXPECT_EQ(d.uid, "ZorvaneDevice");
  EXPECT_EQ(d.stream, 3u);
  EXPECT_TRUE(isServedFormat(d.format));
}

}  // namespace
}  // namespace zv::host
