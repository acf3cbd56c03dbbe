// The "Zorvane" microphone end to end, on each sound server a user may run: the built audio host
// in a child process serving the built plug-in, the application's ring writer in another, and
// parec recording from the source as a meeting application would. The writer pushes a counting
// signal (sample k is (k + 1) / 2^20), so every recorded frame says which pushed sample it is.

#include "tests/audiohost/SoundServerRig.h"
#include "tests/support/CountingSignal.h"
#include "tests/support/PrivatePipeWire.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/RingWriterProcess.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

namespace zv::test {
namespace {

constexpr std::size_t kFramesPerMs = 48;

// The sources a client of the server sees from now on, followed through the server's events: the
// most that answered to `name` at any one time, counting the server's renaming of a taken name
// ("NAME.2") and, on PipeWire, a second source of the same name. Its own main loop thread.
class SourceWatch {
 public:
  SourceWatch(const std::string& server, std::string name) : name_(std::move(name)) {
    loop_ = pa_threaded_mainloop_new();
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "source watch");
    pa_context_set_state_callback(context_, &SourceWatch::onContextState, this);
    pa_context_set_subscribe_callback(context_, &SourceWatch::onEvent, this);
    pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_start(loop_);
  }
  ~SourceWatch() {
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
  }
  SourceWatch(const SourceWatch&) = delete;
  SourceWatch& operator=(const SourceWatch&) = delete;

  // Whether the first listing is in: events from then on are followed.
  bool ready() {
    std::lock_guard lock(lock_);
    return listed_;
  }
  int mostAtOnce() {
    std::lock_guard lock(lock_);
    return most_;
  }

 private:
  static void onContextState(pa_context* c, void* self) {
    if (pa_context_get_state(c) != PA_CONTEXT_READY) return;
    pa_operation_unref(pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr));
    pa_operation_unref(pa_context_get_source_info_list(c, &SourceWatch::onSource, self));
  }
  static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
    auto* self = static_cast<SourceWatch*>(userdata);
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      std::lock_guard lock(self->lock_);
      self->live_.erase(index);
    } else {
      // Answered after any later event of the same source: a source gone by then is not listed.
      pa_operation_unref(pa_context_get_source_info_by_index(c, index, &SourceWatch::onSource, self));
    }
  }
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<SourceWatch*>(userdata);
    std::lock_guard lock(self->lock_);
    if (eol != 0 || !info) {
      self->listed_ = true;
      return;
    }
    const std::string name = info->name ? info->name : "";
    const bool renamed = name.size() > self->name_.size() + 1 && name.starts_with(self->name_ + ".") &&
                         std::all_of(name.begin() + std::ptrdiff_t(self->name_.size() + 1), name.end(),
                                     [](char c) { return c >= '0' && c <= '9'; });
    if (name != self->name_ && !renamed) return;
    self->live_.insert(info->index);
    self->most_ = std::max(self->most_, int(self->live_.size()));
  }

  const std::string name_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::mutex lock_;
  std::set<std::uint32_t> live_;  // guarded by lock_
  int most_ = 0;                  // guarded by lock_
  bool listed_ = false;           // guarded by lock_
};

template <class Server>
class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    host = std::make_unique<HostProcess>(server.server(), ring.name());
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(server.server(), "Zorvane"); }, 10000))
        << host->log().toStdString();
    writer = std::make_unique<RingWriterProcess>(ZV_RING_WRITER, ring.name());
    ASSERT_TRUE(writer->ready());
  }
  void TearDown() override {
    recorder.reset();
    writer.reset();
    if (host && HasFailure()) std::cerr << host->log().toStdString() << server.log().toStdString();
  }

  // Starts recording and waits until audio flows and the device's IO runs on a clock started for
  // this recording (on PipeWire the source gives silence before the host's IO starts). What is
  // pushed from then on follows that clock; what a microphone is given while nobody records is
  // not heard.
  void record() {
    const std::uint64_t since = hostTimeNow();
    recorder = std::make_unique<Recorder>(server.server(), "Zorvane");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return recorder->samples().size() >= 300 * kFramesPerMs &&
                 ring::loadAcquire(header()->anchorHostTime) >= since;
        },
        10000))
        << "recorded " << recorder->samples().size() << " frames";
  }

  // Pushes `count` samples of the signal from `first` and waits until the recording holds them;
  // returns the frames recorded between the push and the first of them. Every pushed sample must
  // be heard, once, in order, on either server.
  //
  // PipeWire 0.3.65 itself loses what its pipe source read for a graph cycle now and then (512 or
  // 1024 frames, without a word in its log; about one 10 s recording in twenty on an idle machine,
  // and as often with a host that kept more in the pipe). A push that lost frames there while the
  // host logged no loss of its own is pushed once more (the signal's next samples), and that one
  // must be whole: every loss the host causes is logged, so a fault of the host still fails.
  std::size_t pushAndHear(std::uint64_t first, std::uint64_t count) {
    for (int attempt = 0;; ++attempt) {
      const int hostLosses = countHostLosses();
      const std::size_t before = recorder->samples().size();
      EXPECT_TRUE(writer->pushTone(first, count));
      Walk walk;
      walk.next = first;
      walk.fed = before;
      const bool heard = QTest::qWaitFor(
          [&] {
            walk.feed(recorder->samples());
            return walk.next == first + count;
          },
          5000 + int(count / kFramesPerMs));
      const bool lost = !heard || !walk.gaps.empty();
      if (attempt == 0 && lost && walk.stale.empty() && std::is_same_v<Server, PrivatePipeWire> &&
          countHostLosses() == hostLosses) {
        std::cerr << "the server lost " << (first + count - walk.next) + lostInGaps(walk)
                  << " frames and the host none; once more\n";
        first += count;
        continue;
      }
      EXPECT_TRUE(heard) << "heard up to " << walk.next << " of " << first + count;
      EXPECT_TRUE(walk.gaps.empty()) << walk.gaps.size() << " gaps, the first before frame " << walk.gaps[0].frame
                                     << ": sample " << walk.gaps[0].expected << " was due, " << walk.gaps[0].heard
                                     << " came";
      EXPECT_TRUE(walk.stale.empty()) << walk.stale.size() << " repeated or foreign frames";
      // Where the first pushed sample was heard: the frame after the one that came before it.
      const std::uint64_t heardFrames = walk.next - first;
      if (walk.lastToneFrame == Walk::npos || heardFrames == 0 || lost) return 0;
      const std::size_t firstFrame = walk.lastToneFrame + 1 - std::size_t(heardFrames);
      return firstFrame >= before ? firstFrame - before : 0;
    }
  }
  static std::uint64_t lostInGaps(const Walk& walk) {
    std::uint64_t frames = 0;
    for (const auto& gap : walk.gaps) frames += gap.heard - gap.expected;
    return frames;
  }
  // The host's log lines that say it dropped or skipped audio.
  int countHostLosses() const {
    const QString log = host->log();
    return int(log.count(QStringLiteral("dropping")) + log.count(QStringLiteral("not read")));
  }

  ring::RingHeader* header() { return ring.map(); }
  // Whether the device's clock stood still for the last `ms` (it advances every 341 ms while IO
  // runs).
  bool clockStopped(int ms = 1000) {
    const auto anchor = ring::loadAcquire(header()->anchorHostTime);
    QTest::qWait(ms);
    return ring::loadAcquire(header()->anchorHostTime) == anchor;
  }

  Server server;
  ScopedRing ring;
  std::unique_ptr<HostProcess> host;
  std::unique_ptr<RingWriterProcess> writer;
  std::unique_ptr<Recorder> recorder;
};

using Servers = ::testing::Types<PrivatePulseAudio, PrivatePipeWire>;
class ServerNames {
 public:
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, PrivatePulseAudio> ? "PulseAudio" : "PipeWire";
  }
};
TYPED_TEST_SUITE(EndToEndTest, Servers, ServerNames);

TYPED_TEST(EndToEndTest, ARecordingHearsTheQueuedToneAfterTheRingsLeadAndIOFollowsTheClients) {
  // Nobody records yet: the device's IO has not started, so its clock was never published.
  EXPECT_EQ(ring::loadAcquire(this->header()->anchorHostTime), 0u);

  this->record();
  const std::size_t lead = this->pushAndHear(0, 24000);
  // The writer queues 200 ms ahead of the device's clock; the host and the server add a little.
  EXPECT_GE(lead, 190 * kFramesPerMs);
  EXPECT_LE(lead, 350 * kFramesPerMs);

  // The last client stops: IO stops, and the clock with it.
  this->recorder->stop();
  EXPECT_TRUE(QTest::qWaitFor([&] { return this->clockStopped(); }, 5000));

  // A second recording starts IO again from sample 0; the writer follows the new clock.
  this->record();
  EXPECT_LT(ring::loadAcquire(this->header()->anchorSampleTime), 10u * 48000);
  this->pushAndHear(24000, 24000);
}

// While the application runs, its playback streams (the conversation's monitor and the
// self-test's) are open and at rest. A meeting that opens "Zorvane" by name must get the source
// all the same: PipeWire's session manager links a client to the node of that name, and a stream
// named after the application would be one.
TYPED_TEST(EndToEndTest, ARecordingByNameGetsTheSourceWhileTheApplicationsPlaybackStreamsRest) {
  PulseAudioSystem application({.server = this->server.server(), .applicationName = "Zorvane"});
  std::vector<std::unique_ptr<AudioOutputStream>> monitors;
  for (int i = 0; i < 2; ++i) {
    monitors.push_back(application.makeOutput(AudioFormat{48000, 1, SampleFormat::float32}));
    const AudioStatus started = monitors.back()->start(480, {});
    ASSERT_TRUE(started.ok()) << started.error;
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return serverCountsCorkedPlayback(this->server.server()) == 2; }, 5000));
  // The host starts again: its source is now the newest node of the name.
  this->host->process().terminate();
  ASSERT_TRUE(this->host->process().waitForFinished(5000));
  this->host = std::make_unique<HostProcess>(this->server.server(), this->ring.name());
  ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(this->server.server(), "Zorvane"); }, 10000));

  this->record();
  this->pushAndHear(0, 4800);
}

// A meeting records on while the agent speaks: ten seconds of the signal, every sample heard,
// none lost or repeated, the host's pipe and its fill control in between all along.
TYPED_TEST(EndToEndTest, TenSecondsOfSpeechAreHeardWholeAndInOrder) {
  this->record();
  this->pushAndHear(0, 10 * 48000);
}

TYPED_TEST(EndToEndTest, TheSourceComesBackAfterTheServerRestarts) {
  this->record();
  this->pushAndHear(0, 4800);
  this->recorder.reset();

  ASSERT_TRUE(this->server.restart()) << this->server.log().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(this->server.server(), "Zorvane"); }, 10000));
  this->record();
  this->pushAndHear(4800, 4800);
}

// The server dies while the host handles a client's arrival: the host has read the event, its
// query about it is never answered. The next server's recordings are followed all the same.
TYPED_TEST(EndToEndTest, AQueryCutOffByTheServersDeathDoesNotDeafenTheHost) {
  const pid_t host = this->host->process().pid();
  ::kill(host, SIGSTOP);
  this->recorder = std::make_unique<Recorder>(this->server.server(), "Zorvane");
  const bool recording =
      QTest::qWaitFor([&] { return serverHasRecordingFrom(this->server.server(), "Zorvane"); }, 10000);
  const bool restarted = recording && this->server.restart();
  ::kill(host, SIGCONT);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(restarted) << this->server.log().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(this->server.server(), "Zorvane"); }, 10000));
  this->record();
  this->pushAndHear(0, 4800);
}

TYPED_TEST(EndToEndTest, SigtermRemovesTheSourceAndEndsCleanly) {
  this->host->process().terminate();
  ASSERT_TRUE(this->host->process().waitForFinished(5000));
  EXPECT_EQ(this->host->process().exitCode(), 0);
  EXPECT_FALSE(serverListsSource(this->server.server(), "Zorvane"));
  // The pipes' folder went with the host; the lock file may stay (no process holds it).
  EXPECT_FALSE(QFileInfo::exists(this->host->runtimeFolder() + "/zorvane-audio-host"));
}

// A new host takes over the source the one before it left, however that one ended: killed (a
// crash, kill -9), handed over (the plug-in reinstalled), or killed after its pipe went away (a new
// source is needed). A meeting that records from "Zorvane" all along stays on it and goes on
// hearing the ring, never the default input (the sine on PulseAudio, silence on PipeWire), and no
// second "Zorvane" is listed meanwhile.
TYPED_TEST(EndToEndTest, ANewHostTakesOverTheSourceOfTheOneBefore) {
  if constexpr (std::is_same_v<TypeParam, PrivatePipeWire>) {
    ASSERT_TRUE(this->server.addDefaultSource("zv_test_in")) << this->server.log().toStdString();
  }
  this->record();
  std::uint64_t next = 0;
  this->pushAndHear(next, 4800);
  next += 4800;

  struct Row {
    const char* name;
    int signal;
    bool pipeGone;
  };
  const Row rows[] = {
      {"killed", SIGKILL, false},
      {"handed over", SIGUSR1, false},
      {"killed, its pipe gone", SIGKILL, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SourceWatch watch(this->server.server(), "Zorvane");
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.ready(); }, 5000));
    const std::uint64_t since = hostTimeNow();
    ::kill(this->host->process().pid(), row.signal);
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    if (row.signal == SIGUSR1) {
      EXPECT_EQ(this->host->process().exitCode(), 0);
    }
    if (row.pipeGone) {
      ASSERT_TRUE(QFile::remove(this->host->runtimeFolder() + "/zorvane-audio-host/0.pipe"));
    }
    this->host->startAgain();

    // The new host's IO runs for the recording on its source.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return ring::loadAcquire(this->header()->anchorHostTime) >= since &&
                 serverHasRecordingFrom(this->server.server(), "Zorvane");
        },
        10000))
        << "the recording was moved off \"Zorvane\"";
    this->pushAndHear(next, 4800);
    next += 4800;
    EXPECT_EQ(watch.mostAtOnce(), 1);
    EXPECT_TRUE(this->recorder->running());
  }
}

// A meeting application opens the source once and records on. Every such recording from an idle
// source must get the audio, however the server starts its stream. A writer thread keeps the whole
// ring filled with a signal that is never 0 (the plug-in clears what it reads, and the whole ring
// when its IO starts), so a recording that gets the audio ends in nothing but non-zero frames.
template <class Server>
class IdleSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    ring.create(ring::kObjectBytes);
    ring::RingHeader* header = ring.map();
    ASSERT_TRUE(header);
    ring::initialiseHeader(header);
    writer = countingRingWriter(header);
    host = std::make_unique<HostProcess>(server.server(), ring.name());
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(server.server(), "Zorvane"); }, 10000))
        << host->log().toStdString();
  }
  void TearDown() override {
    if (host && HasFailure()) std::cerr << host->log().toStdString() << server.log().toStdString();
  }

  // Twenty recordings in a row, each by a new client of `makeClient` once the source is idle: each
  // must end in audio. A recording that the server hardly feeds at all (under a second of frames in
  // three: PipeWire without real-time priority skips cycles under load) says nothing about the
  // source and is tried once more; the fault looked for is a recording fed in full, with silence.
  template <class MakeClient>
  void expectEveryRecordingHearsTheAudio(const char* client, MakeClient makeClient) {
    constexpr int kTries = 20;
    constexpr std::size_t kTail = 100 * kFramesPerMs;
    constexpr std::size_t kFed = 1000 * kFramesPerMs;
    int silent = 0;
    for (int i = 0; i < kTries; ++i) {
      for (int attempt = 0; attempt < 2; ++attempt) {
        // Idle: no client records, so the host's IO is stopped.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !serverHasRecordingFrom(server.server(), "Zorvane"); }, 5000));
        const auto recorder = makeClient();
        std::size_t frames = 0;
        const auto hearsAudio = [&] {
          const auto& s = recorder->samples();
          frames = s.size();
          return s.size() >= kTail &&
                 std::none_of(s.end() - std::ptrdiff_t(kTail), s.end(), [](float f) { return f == 0; });
        };
        if (QTest::qWaitFor(hearsAudio, 3000)) break;
        if (frames < kFed && attempt == 0) {
          std::cerr << client << " recording " << i << ": the server fed only " << frames << " frames; once more\n";
          continue;
        }
        ++silent;
        ADD_FAILURE() << client << " recording " << i << ": " << frames << " frames, the last " << kTail
                      << " not all audio";
        break;
      }
    }
    EXPECT_EQ(silent, 0) << "of " << kTries << " recordings by " << client;
  }

  Server server;
  ScopedRing ring;
  std::jthread writer;  // declared after the ring: stopped and joined before it is unmapped
  std::unique_ptr<HostProcess> host;
};
TYPED_TEST_SUITE(IdleSourceTest, Servers, ServerNames);

TYPED_TEST(IdleSourceTest, EveryRecordingFromTheIdleSourceGetsTheAudio) {
  const std::string server = this->server.server();
  // parec on its own; and a meeting in a browser, whose fragments are larger than the host's cycle
  // and which starts playing on the default output as its recording starts, so that the source's
  // first reads may come before the host's first cycle is written.
  this->expectEveryRecordingHearsTheAudio("parec", [&] { return std::make_unique<Recorder>(server, "Zorvane"); });
  this->expectEveryRecordingHearsTheAudio("meeting",
                                          [&] { return std::make_unique<MeetingClient>(server, "Zorvane"); });
}

}  // namespace
}  // namespace zv::test
