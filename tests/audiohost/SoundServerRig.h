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

#include <pulse/pulseaudio.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::test {

// The built audio host in a child process, serving a plug-in folder that holds the built bundle
// (a link to it) over the ring `ringName`, on the sound server at `server`. Its runtime folder
// (lock, pipes) and state folder (its log) are temp folders of its own.
class HostProcess {
 public:
  HostProcess(const std::string& server, const std::string& ringName) {
    QDir(dir_.path()).mkpath("plugins");
    QDir(dir_.path()).mkpath("run");
    QFile::setPermissions(dir_.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::link(ZV_DRIVER_BUNDLE_DIR, dir_.path() + "/plugins/ZorvaneDriver.driver");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
    env.insert("XDG_STATE_HOME", dir_.path() + "/state");
    env.insert("ZV_RING_NAME", QString::fromStdString(ringName));
    options_ = {.program = ZV_AUDIO_HOST,
                .arguments = {"--plugin-folder", dir_.path() + "/plugins", "--server", QString::fromStdString(server)},
                .environment = env,
                .inputFile = {},
                .outputFile = dir_.path() + "/host.log"};
    process_ = std::make_unique<ChildProcess>(options_);
  }

  ChildProcess& process() { return *process_; }
  // Starts another host with the same folders and log, as the supervisor or the user manager
  // starts the next one; the one before must have ended.
  void startAgain() { process_ = std::make_unique<ChildProcess>(options_); }
  QString runtimeFolder() const { return dir_.path() + "/run"; }
  // Its log, and what it wrote before its log was set up (or a sanitizer wrote after).
  QString log() const {
    QString text;
    for (const char* name : {"/host.log", "/state/zorvane/audio-host.log"}) {
      QFile file(dir_.path() + name);
      if (file.open(QIODevice::ReadOnly)) text += QString::fromLocal8Bit(file.readAll());
    }
    return text;
  }

 private:
  QTemporaryDir dir_;
  ChildProcess::Options options_;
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

// A meeting application in a browser as the sound server sees it: one client that records from
// `source` (48 kHz mono float) in fragments of 1024 frames with the latency adjusted, its stream
// created corked and started at once, and that starts playing the other participants (silence) on
// the default output while its recording starts. Its own main loop thread; samples() any time.
class MeetingClient {
 public:
  MeetingClient(const std::string& server, const std::string& source) : source_(source) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "meeting");
    pa_context_set_state_callback(context_, &MeetingClient::onContextState, this);
    pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
  }
  ~MeetingClient() {
    pa_threaded_mainloop_stop(loop_);
    for (pa_stream* s : {record_, playback_}) {
      if (!s) continue;
      pa_stream_disconnect(s);
      pa_stream_unref(s);
    }
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }
  MeetingClient(const MeetingClient&) = delete;
  MeetingClient& operator=(const MeetingClient&) = delete;

  // The frames recorded so far.
  std::vector<float> samples() {
    std::lock_guard lock(lock_);
    return samples_;
  }

 private:
  static constexpr pa_usec_t kUncorkAfter = 16000;
  static constexpr pa_usec_t kPlayAfter = 30000;

  template <auto Step>
  void after(pa_usec_t usec) {
    pa_context_rttime_new(
        context_, pa_rtclock_now() + usec,
        [](pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
          api->time_free(e);
          (static_cast<MeetingClient*>(self)->*Step)();
        },
        this);
  }

  static void onContextState(pa_context* c, void* self) {
    if (pa_context_get_state(c) == PA_CONTEXT_READY) static_cast<MeetingClient*>(self)->startRecording();
  }

  void startRecording() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    record_ = pa_stream_new(context_, "record", &spec, nullptr);
    const std::uint32_t fragment = 1024 * sizeof(float);
    const pa_buffer_attr attr{std::uint32_t(-1), fragment, fragment, std::uint32_t(-1), fragment};
    pa_stream_set_state_callback(
        record_,
        [](pa_stream* s, void* self) {
          auto* me = static_cast<MeetingClient*>(self);
          if (pa_stream_get_state(s) == PA_STREAM_READY && me->uncorkDue_) me->uncork();
        },
        this);
    pa_stream_set_read_callback(
        record_, [](pa_stream* s, std::size_t, void* self) { static_cast<MeetingClient*>(self)->read(s); }, this);
    pa_stream_connect_record(record_, source_.c_str(), &attr,
                             pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                               PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING));
    after<&MeetingClient::uncork>(kUncorkAfter);
    after<&MeetingClient::startPlaying>(kPlayAfter);
  }

  void uncork() {
    uncorkDue_ = pa_stream_get_state(record_) != PA_STREAM_READY;
    if (!uncorkDue_) pa_operation_unref(pa_stream_cork(record_, 0, nullptr, nullptr));
  }

  void startPlaying() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    playback_ = pa_stream_new(context_, "playback", &spec, nullptr);
    const pa_buffer_attr attr{std::uint32_t(-1), 12288, std::uint32_t(-1), 2048, std::uint32_t(-1)};
    pa_stream_set_write_callback(
        playback_,
        [](pa_stream* s, std::size_t bytes, void*) {
          const std::vector<char> silence(bytes, 0);
          pa_stream_write(s, silence.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
        },
        nullptr);
    pa_stream_connect_playback(playback_, nullptr, &attr,
                               pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                 PA_STREAM_INTERPOLATE_TIMING),
                               nullptr, nullptr);
  }

  void read(pa_stream* s) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      std::lock_guard lock(lock_);
      const std::size_t at = samples_.size();
      samples_.resize(at + bytes / sizeof(float));  // a hole reads as silence
      if (data) std::memcpy(samples_.data() + at, data, bytes / sizeof(float) * sizeof(float));
      pa_stream_drop(s);
    }
  }

  const std::string source_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* record_ = nullptr;    // main loop thread, then the destructor
  pa_stream* playback_ = nullptr;  // main loop thread, then the destructor
  bool uncorkDue_ = false;         // main loop thread
  std::mutex lock_;
  std::vector<float> samples_;  // guarded by lock_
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

// How many playback streams (sink inputs) of the server are corked.
inline int serverCountsCorkedPlayback(const std::string& server) {
  QTemporaryDir dir;
  const QString out = dir.path() + "/sink-inputs.txt";
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("LC_ALL", "C");  // the words read below are untranslated
  ChildProcess pactl({.program = QStringLiteral("pactl"),
                      .arguments = {QString::fromStdString("--server=" + server), "list", "sink-inputs"},
                      .environment = env,
                      .inputFile = {},
                      .outputFile = out});
  QFile file(out);
  if (!pactl.waitForFinished(5000) || pactl.exitCode() != 0 || !file.open(QIODevice::ReadOnly)) return -1;
  return int(QString::fromLocal8Bit(file.readAll()).count(QStringLiteral("Corked: yes")));
}

}  // namespace zv::test
