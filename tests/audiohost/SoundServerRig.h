#pragma once

#include "platform/audio/PulseAudioSystem.h"
#include "shared/HostClock.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/CountingSignal.h"
#include "tests/support/ScopedRing.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zv::test {

// The built audio host in a child process, serving a plug-in folder that holds the built bundle
// (a link to it) over the ring `ringName`, on the sound server at `server`. Its runtime folder
// (lock, pipes) is a temp folder of its own.
class HostProcess {
 public:
  HostProcess(const std::string& server, const std::string& ringName) {
    QDir(dir_.path()).mkpath("plugins");
    QDir(dir_.path()).mkpath("run");
    QFile::link(ZV_DRIVER_BUNDLE_DIR, dir_.path() + "/plugins/ZorvaneDriver.driver");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
    env.insert("ZV_RING_NAME", QString::fromStdString(ringName));
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .program = ZV_AUDIO_HOST,
        .arguments = {"--plugin-folder", dir_.path() + "/plugins", "--server", QString::fromStdString(server)},
        .environment = env,
        .inputFile = {},
        .outputFile = dir_.path() + "/host.log"});
  }

  ChildProcess& process() { return *process_; }
  QString runtimeFolder() const { return dir_.path() + "/run"; }
  QString log() const {
    QFile file(dir_.path() + "/host.log");
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
  }

 private:
  QTemporaryDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

// A client recording from a source as meeting applications do (parec, 48 kHz mono float, 20 ms
// of latency asked for) into a file that the test reads as it grows.
class Recorder {
 public:
  Recorder(const std::string& server, const QString& source) {
    file_ = dir_.path() + "/recording.raw";
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .program = "parec",
        .arguments = {QString::fromStdString("--server=" + server), "--device=" + source, "--raw",
                      "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20",
                      "--client-name=recorder", file_},
        .environment = QProcessEnvironment::systemEnvironment(),
        .inputFile = {},
        .outputFile = dir_.path() + "/parec.log"});
  }
  ~Recorder() { stop(); }

  // The frames recorded so far.
  const std::vector<float>& samples() {
    QFile file(file_);
    if (file.open(QIODevice::ReadOnly)) {
      file.seek(qint64(samples_.size() * sizeof(float)));
      const QByteArray more = file.readAll();
      const std::size_t frames = std::size_t(more.size()) / sizeof(float);
      const std::size_t at = samples_.size();
      samples_.resize(at + frames);
      if (frames > 0) std::memcpy(samples_.data() + at, more.constData(), frames * sizeof(float));
    }
    return samples_;
  }
  void stop() {
    if (!process_ || !process_->running()) return;
    process_->terminate();
    if (!process_->waitForFinished(3000)) process_->kill();
  }
  bool running() { return process_->running(); }

 private:
  QTemporaryDir dir_;
  QString file_;
  std::unique_ptr<ChildProcess> process_;
  std::vector<float> samples_;
};

// Whether the server lists `name` as a capture source (not a monitor) in 48 kHz mono.
inline bool serverListsSource(const std::string& server, const std::string& name) {
  PulseAudioSystem audio({.server = server});
  for (const AudioDevice& d : audio.devices()) {
    if (d.name == name && d.isInput && d.format.sampleRate == 48000 && d.format.channels == 1) return true;
  }
  return false;
}

// Whether a client of the server records from the source `name` (pactl's short lists: sources
// "INDEX NAME …", source outputs "INDEX SOURCE-INDEX …").
inline bool serverHasRecordingFrom(const std::string& server, const std::string& name) {
  QTemporaryDir dir;
  const auto list = [&](const QString& what) {
    const QString out = dir.path() + "/" + what + ".txt";
    ChildProcess pactl({.program = QStringLiteral("pactl"),
                        .arguments = {QString::fromStdString("--server=" + server), "list", what, "short"},
                        .environment = QProcessEnvironment::systemEnvironment(),
                        .inputFile = {},
                        .outputFile = out});
    QFile file(out);
    if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0 || !file.open(QIODevice::ReadOnly)) return QStringList();
    return QString::fromLocal8Bit(file.readAll()).split('\n', Qt::SkipEmptyParts);
  };
  QString index;
  for (const QString& line : list("sources")) {
    if (line.section('\t', 1, 1) == QString::fromStdString(name)) index = line.section('\t', 0, 0);
  }
  if (index.isEmpty()) return false;
  for (const QString& line : list("source-outputs")) {
    if (line.section('\t', 1, 1) == index) return true;
  }
  return false;
}

}  // namespace zv::test
