// scripts/run.sh registers the zorvane:// scheme with a desktop entry that starts the build it
// made. Run here in a copy of the checkout, with the build and the desktop's tools replaced by
// programs that do nothing, so only the entry is written.

#include "platform/login/LoginItemLayer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace zv {
namespace {

bool writeProgram(const QString& path, const QByteArray& text) {
  QFile f(path);
  if (!QDir().mkpath(QFileInfo(path).path()) || !f.open(QIODevice::WriteOnly)) return false;
  f.write(text);
  f.close();
  return f.setPermissions(f.permissions() | QFile::ExeOwner);
}

// A checkout in a folder whose name needs quoting on a command line still gets a handler that
// starts its own build.
TEST(RunScript, TheSchemeHandlerStartsThisBuildWhereverTheCheckoutLies) {
  QTemporaryDir root;
  const QString checkout = root.filePath("my checkout \"v2\" $HOME 100%");
  const QString stub = QStringLiteral("#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(QDir().mkpath(checkout + "/platform/desktop"));
  ASSERT_TRUE(QDir().mkpath(checkout + "/scripts"));
  ASSERT_TRUE(QFile::copy(ZV_SOURCE_DIR "/scripts/run.sh", checkout + "/scripts/run.sh"));
  ASSERT_TRUE(
      QFile::copy(ZV_SOURCE_DIR "/platform/desktop/zorvane.desktop", checkout + "/platform/desktop/zorvane.desktop"));
  for (const QString& program : {checkout + "/scripts/deps.sh", checkout + "/build/release/Zorvane",
                                 root.filePath("bin/cmake"), root.filePath("bin/update-desktop-database"),
                                 root.filePath("bin/xdg-mime")}) {
    ASSERT_TRUE(writeProgram(program, stub.toUtf8())) << qPrintable(program);
  }

  QProcess run;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("PATH", root.filePath("bin") + ":/usr/bin:/bin");
  env.insert("HOME", root.filePath("home"));
  env.insert("XDG_DATA_HOME", root.filePath("data"));
  run.setProcessEnvironment(env);
  run.setProcessChannelMode(QProcess::MergedChannels);
  run.start("bash", {checkout + "/scripts/run.sh"});
  ASSERT_TRUE(run.waitForFinished(30000));
  ASSERT_EQ(run.exitCode(), 0) << run.readAll().constData();

  QFile entry(root.filePath("data/applications/zorvane.desktop"));
  ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
  QString exec;
  for (const QByteArray& line : entry.readAll().split('\n')) {
    if (line.startsWith("Exec=")) exec = QString::fromUtf8(line.mid(5));
  }
  EXPECT_EQ(XdgAutostartLoginItem::execProgram(exec).toStdString(), (checkout + "/build/release/Zorvane").toStdString())
      << qPrintable(exec);
  EXPECT_TRUE(exec.endsWith(" %u")) << qPrintable(exec);
}

}  // namespace
}  // namespace zv
