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

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zv::test {

// The built audio host in a child process, serving a plug-in folder that holds the built bundle
// (a link to it) over the ring `ringName`, on the sound server at `server`. Its private folder
// (lock, pipes) and state folder (its log) are temp folders of its own: the runtime folder, or with
// a `home` (a folder name, which may hold a space or a quote) no runtime folder at all, so that
// the host keeps its lock and pipes under that home's state folder.
class HostProcess {
 public:
  HostProcess(const std::string& server, const std::string& ringName, const QString& home = {}) {
    QDir(dir_.path()).mkpath("plugins");
    QFile::link(ZV_DRIVER_BUNDLE_DIR, dir_.path() + "/plugins/ZorvaneDriver.driver");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (home.isEmpty()) {
      QDir(dir_.path()).mkpath("run");
      QFile::setPermissions(dir_.path() + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
      env.insert("XDG_RUNTIME_DIR", dir_.path() + "/run");
      env.insert("XDG_STATE_HOME", dir_.path() + "/state");
      privateFolder_ = dir_.path() + "/run";
      stateFolder_ = dir_.path() + "/state/zorvane";
    } else {
      QDir(dir_.path()).mkpath(home);
      env.insert("HOME", dir_.path() + "/" + home);
      env.remove("XDG_RUNTIME_DIR");
      env.remove("XDG_STATE_HOME");
      privateFolder_ = dir_.path() + "/" + home + "/.local/state/zorvane";
      stateFolder_ = privateFolder_;
    }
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
  // The folder of the host's lock; its pipes are in "zorvane-audio-host" there.
  QString runtimeFolder() const { return privateFolder_; }
  QString pipeFolder() const { return privateFolder_ + "/zorvane-audio-host"; }
  // Whether a process holds the host's lock (it may not have written its pid into it yet). Read
  // from the kernel's list of locks, so that asking never takes the lock for an instant itself.
  bool lockHeld() const {
    struct stat st {};
    if (::stat(QFile::encodeName(privateFolder_ + "/zorvane-audio-host.lock").constData(), &st) != 0) return false;
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : locks.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() > 5 && fields[1] == "FLOCK" && fields[5] == file) return true;
    }
    return false;
  }
  // `zorvane-audio-host --stop` as this host's user would run it: its exit code and what it printed.
  std::pair<int, QString> stop() {
    const QString output = dir_.path() + "/stop.txt";
    QFile::remove(output);
    ChildProcess stop({.program = ZV_AUDIO_HOST,
                       .arguments = {"--stop"},
                       .environment = options_.environment,
                       .inputFile = {},
                       .outputFile = output});
    const bool ended = stop.waitForFinished(10000);
    QFile file(output);
    file.open(QIODevice::ReadOnly);
    return {ended ? stop.exitCode() : -1, QString::fromLocal8Bit(file.readAll())};
  }
  // Its log, and what it wrote before its log was set up (or a sanitizer wrote after).
  QString log() const {
    QString text;
    for (const QString& name : {dir_.path() + "/host.log", stateFolder_ + "/audio-host.log"}) {
      QFile file(name);
      if (file.open(QIODevice::ReadOnly)) text += QString::fromLocal8Bit(file.readAll());
    }
    return text;
  }

 private:
  QTemporaryDir dir_;
  QString privateFolder_;
  QString stateFolder_;
  ChildProcess::Options options_;
  std::unique_ptr<ChildProcess> process_;
};

// A client recording from a source as meeting applications do (parec, 48 kHz mono float, 20 ms
// of latency asked for) into a file that the test reads as it grows.
class Recorder {
 public:
  // `client`: the name the server lists the recording's client under.
  Recorder(const std::string& server, const QString& source, const QString& client = QStringLiteral("recorder")) {
    file_ = dir_.path() + "/recording.raw";
    process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
        .program = "parec",
        .arguments = {QString::fromStdString("--server=" + server), "--device=" + source, "--raw",
                      "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20",
                      "--client-name=" + client, file_},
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

// What the server lists at one moment: its sources, its modules, and the recording clients with
// the source each records from.
struct ServerListing {
  struct Module {
    std::uint32_t index;
    std::string name;
    std::string argument;
  };
  struct Recording {
    std::uint32_t index;
    std::string client;  // the client's application name
    std::uint32_t source;
  };
  bool answered = false;
  std::map<std::uint32_t, std::string> sources;
  std::vector<Module> modules;
  std::vector<Recording> recordings;

  // The name of the source the client `client` records from; empty when it records from none (or
  // several clients of that name record from different sources: "several").
  std::string sourceOf(const std::string& client) const {
    std::string found;
    for (const Recording& r : recordings) {
      if (r.client != client) continue;
      const auto s = sources.find(r.source);
      const std::string name = s == sources.end() ? std::string() : s->second;
      if (!found.empty() && found != name) return "several";
      found = name;
    }
    return found;
  }
  int countSources(const std::string& name) const {
    return int(std::count_if(sources.begin(), sources.end(), [&](const auto& s) { return s.second == name; }));
  }
  // Modules whose arguments mention `text`.
  int countModules(const std::string& text) const {
    return int(std::count_if(modules.begin(), modules.end(),
                             [&](const Module& m) { return m.argument.find(text) != std::string::npos; }));
  }
};

inline ServerListing listServer(const std::string& server) {
  struct Query {
    ServerListing listing;
    int pending = 0;
    bool failed = false;
  } query;
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "listing");
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* userdata) {
        auto* q = static_cast<Query*>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) q->failed = true;
        if (state != PA_CONTEXT_READY) return;
        q->pending = 3;
        pa_operation_unref(pa_context_get_source_info_list(
            c,
            [](pa_context*, const pa_source_info* info, int eol, void* data) {
              auto* me = static_cast<Query*>(data);
              if (eol != 0 || !info) {
                --me->pending;
                return;
              }
              me->listing.sources[info->index] = info->name ? info->name : "";
            },
            q));
        pa_operation_unref(pa_context_get_module_info_list(
            c,
            [](pa_context*, const pa_module_info* info, int eol, void* data) {
              auto* me = static_cast<Query*>(data);
              if (eol != 0 || !info) {
                --me->pending;
                return;
              }
              me->listing.modules.push_back(
                  {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
            },
            q));
        pa_operation_unref(pa_context_get_source_output_info_list(
            c,
            [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
              auto* me = static_cast<Query*>(data);
              if (eol != 0 || !info) {
                --me->pending;
                return;
              }
              const char* client = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
              me->listing.recordings.push_back({info->index, client ? client : "", info->source});
            },
            q));
      },
      &query);
  pa_context_connect(context, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
  const std::uint64_t deadline = hostTimeNow() + 5'000'000'000ull;
  bool listed = false;
  while (!query.failed && hostTimeNow() < deadline) {
    if (pa_context_get_state(context) == PA_CONTEXT_READY && query.pending == 0) {
      listed = true;
      break;
    }
    pa_mainloop_iterate(loop, 0, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  query.listing.answered = listed;
  return query.listing;
}

// Moves the recording of the client `client` onto the source `source`, as a user would in the
// sound settings, and waits until the server lists it there. The move is asked again every half
// second: PipeWire's pulse server may let one go unheeded.
inline bool moveRecording(const std::string& server, const std::string& client, const std::string& source) {
  return QTest::qWaitFor(
      [&] {
        for (const auto& r : listServer(server).recordings) {
          if (r.client != client) continue;
          ChildProcess pactl({.program = QStringLiteral("pactl"),
                              .arguments = {QString::fromStdString("--server=" + server), "move-source-output",
                                            QString::number(r.index), QString::fromStdString(source)},
                              .environment = QProcessEnvironment::systemEnvironment(),
                              .inputFile = {},
                              .outputFile = {}});
          pactl.waitForFinished(5000);
        }
        return QTest::qWaitFor([&] { return listServer(server).sourceOf(client) == source; }, 500);
      },
      5000);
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
