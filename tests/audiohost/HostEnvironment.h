#pragma once

// What an audio host started from this process inherits: the sound server's address, the ring's
// name, a private runtime folder and state folder (set in this process's environment while the
// object lives; the host's log goes to the state folder), beside a plug-in folder that holds the
// built bundle. A host outlives the supervisor that started it by design, so the destructor ends
// the one it finds in the lock (and prints its log when the test failed), then restores the
// environment.

#include "shared/AudioHostLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace zv::test {

class HostEnvironment {
 public:
  HostEnvironment(const std::string& server, const std::string& ringName, const char* bundleDir) {
    QDir(dir_.path()).mkpath("plugins");
    QDir(dir_.path()).mkpath("run");
    QDir(dir_.path()).mkpath("state");
    QFile::setPermissions(path("run"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::link(QString::fromUtf8(bundleDir), path("plugins/ZorvaneDriver.driver"));
    set("PULSE_SERVER", QByteArray::fromStdString(server));
    set("ZV_RING_NAME", QByteArray::fromStdString(ringName));
    set("XDG_RUNTIME_DIR", QFile::encodeName(path("run")));
    set("XDG_STATE_HOME", QFile::encodeName(path("state")));
  }
  ~HostEnvironment() {
    if (const pid_t host = runningAudioHostPid(audioHostLockPath()); host > 0) ::kill(host, SIGTERM);
    if (!QTest::qWaitFor([] { return runningAudioHostPid(audioHostLockPath()) == 0; }, 5000)) {
      ADD_FAILURE() << "the audio host did not end";
    }
    if (::testing::Test::HasFailure()) std::cerr << log().toStdString();
    for (const auto& [name, value] : saved_) {
      if (value.isNull()) {
        qunsetenv(name);
      } else {
        qputenv(name, value);
      }
    }
  }
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

  // A path inside the private folder ("plugins", "run", "state", or anything a test keeps there).
  QString path(const QString& name) const { return dir_.filePath(name); }
  // What the hosts started here logged.
  QString log() const {
    QFile file(path("state/zorvane/audio-host.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  }

 private:
  void set(const char* name, const QByteArray& value) {
    saved_.emplace_back(name, qgetenv(name));
    qputenv(name, value);
  }

  QTemporaryDir dir_;
  std::vector<std::pair<const char*, QByteArray>> saved_;
};

}  // namespace zv::test
