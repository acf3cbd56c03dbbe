// The "Zorvane" microphone end to end, on each sound server a user may run: the built audio host
// in a child process serving the built plug-in, the application's ring writer in another, and
// parec recording from the source as a meeting application would. The writer pushes a counting
// signal (sample k is (k + 1) / 2^20), so every recorded frame says which pushed sample it is.

#include "shared/AudioHostLock.h"
#include "tests/audiohost/SoundServerRig.h"
#include "tests/support/CountingSignal.h"
#include "tests/support/PrivatePipeWire.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/RingWriterProcess.h"
#include "tests/support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <numeric>
#include <set>
#include <span>
#include <thread>

namespace zv::test {
namespace {

constexpr std::size_t kFramesPerMs = 48;
constexpr double kToneHz = 300;

// How long the 300 Hz tone of the default input is heard in `samples`: 20 ms windows (six whole
// periods, so the ring's slowly counting signal adds nothing at 300 Hz) where it stands out.
double secondsOfTone(std::span<const float> samples) {
  constexpr std::size_t kWindow = 20 * kFramesPerMs;
  std::size_t windows = 0;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    if (amplitudeAt(samples.subspan(at, kWindow), 48000, kToneHz) > 0.05) ++windows;
  }
  return double(windows) * 0.02;
}

// Runs pactl against `server`; true when it succeeded.
bool pactl(const std::string& server, const QStringList& arguments) {
  ChildProcess p({.program = QStringLiteral("pactl"),
                  .arguments = QStringList{QString::fromStdString("--server=" + server)} + arguments,
                  .environment = QProcessEnvironment::systemEnvironment(),
                  .inputFile = {},
                  .outputFile = {}});
  return p.waitForFinished(5000) && p.exitCode() == 0;
}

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

  // The default input plays a 300 Hz tone, as the user's own microphone would pick up a voice.
  bool useToneAsDefaultInput() { return server.addDefaultSource("zv_tone_in", kToneHz); }

  // Starts a meeting client that opens "Zorvane" by name `after` the host that was just started
  // (again) connected to the server, while it takes over what the one before it left.
  std::unique_ptr<Recorder> openDuringTakeOver(std::chrono::milliseconds after) {
    const qsizetype connected = host->log().count(QStringLiteral("connected to the sound server"));
    host->startAgain();
    const std::uint64_t deadline = hostTimeNow() + 10'000'000'000ull;
    while (host->log().count(QStringLiteral("connected to the sound server")) == connected &&
           hostTimeNow() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(after);
    return std::make_unique<Recorder>(server.server(), "Zorvane", "late");
  }

  // The meeting `late` ends on "Zorvane" and hears none of the default input. With `orNowhere`, a
  // meeting that the server refused, or left linked to nothing, passes too: it was never linked to
  // another input.
  void expectOnTheSource(Recorder& late, bool orNowhere = false) {
    std::string source;
    const bool onIt = QTest::qWaitFor(
        [&] {
          source = listServer(server.server()).sourceOf("late");
          return source == "Zorvane";
        },
        5000);
    EXPECT_TRUE(onIt || (orNowhere && source.empty()))
        << "the meeting that opened \"Zorvane\" records from \"" << source << "\""
        << (late.running() ? "" : " and ended");
    EXPECT_EQ(secondsOfTone(late.samples()), 0.0) << "the meeting that opened \"Zorvane\" heard the default input";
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
// crash, kill -9), handed over (the plug-in reinstalled), or killed after its pipe went away (ten
// times in a row: the server's module reads on from a pipe no longer in the folder). A meeting that
// records from "Zorvane" all along stays on it and goes on hearing the ring, never the default
// input (a 300 Hz tone), and no second "Zorvane" is listed meanwhile. A meeting that opens
// "Zorvane" by name while the new host takes over gets it as well.
TYPED_TEST(EndToEndTest, ANewHostTakesOverTheSourceOfTheOneBefore) {
  ASSERT_TRUE(this->useToneAsDefaultInput());
  this->record();
  std::uint64_t next = 0;
  this->pushAndHear(next, 4800);
  next += 4800;

  struct Row {
    std::string name;
    int signal;
    bool pipeGone;
  };
  std::vector<Row> rows = {{"killed", SIGKILL, false}, {"handed over", SIGUSR1, false}};
  for (int i = 1; i <= 10; ++i) rows.push_back({"killed, its pipe gone, " + std::to_string(i), SIGKILL, true});
  std::vector<double> leaked;
  for (std::size_t round = 0; round < rows.size(); ++round) {
    const Row& row = rows[round];
    SCOPED_TRACE(row.name);
    SourceWatch watch(this->server.server(), "Zorvane");
    ASSERT_TRUE(QTest::qWaitFor([&] { return watch.ready(); }, 5000));
    const std::size_t heardBefore = this->recorder->samples().size();
    const std::uint64_t since = hostTimeNow();
    ::kill(this->host->process().pid(), row.signal);
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    if (row.signal == SIGUSR1) {
      EXPECT_EQ(this->host->process().exitCode(), 0);
    }
    if (row.pipeGone) QFile::remove(this->host->pipeFolder() + "/0.pipe");  // gone since the first time
    // A meeting opens "Zorvane" while the new host takes over: 0 to 66 ms after it connected.
    const auto late = this->openDuringTakeOver(std::chrono::milliseconds(6 * (round % 12)));

    // The new host's IO runs for the recording on its source.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return ring::loadAcquire(this->header()->anchorHostTime) >= since &&
                 listServer(this->server.server()).sourceOf("recorder") == "Zorvane";
        },
        10000))
        << "the recording is on \"" << listServer(this->server.server()).sourceOf("recorder") << "\"";
    this->pushAndHear(next, 4800);
    next += 4800;
    EXPECT_EQ(watch.mostAtOnce(), 1);
    EXPECT_TRUE(this->recorder->running());
    this->expectOnTheSource(*late);
    leaked.push_back(secondsOfTone(std::span(this->recorder->samples()).subspan(heardBefore)));
  }
  const auto leaks = std::count_if(leaked.begin(), leaked.end(), [](double s) { return s > 0; });
  EXPECT_EQ(leaks, 0) << leaks << " of " << leaked.size() << " hand-overs let the default input through, "
                      << std::accumulate(leaked.begin(), leaked.end(), 0.0) << " s in all";
}

// A source the new host can't take over (one of another format, as a host of another build may
// leave) is replaced: the host moves its clients onto a source of its own before it unloads it.
// The meeting that records from it stays on "Zorvane" and never hears the default input. On
// PipeWire, which holds the old source and the new under the one name for that moment, a meeting
// that opens "Zorvane" meanwhile hears no other input either (though the session manager now and
// then gives up linking a client that arrives while a new source starts). PulseAudio can't hold two
// sources of one name: a meeting that opens the name in the instant the old source goes is told
// there is none, or, when it got the old one in that instant, moved to the default input by the
// server. That gap is not looked at here.
TYPED_TEST(EndToEndTest, ClientsOfASourceTheHostCantTakeOverMoveOntoItsOwn) {
  ASSERT_TRUE(this->useToneAsDefaultInput());
  const std::string server = this->server.server();
  // Where the meeting waits while the test swaps the host's source for another one: silence.
  ASSERT_TRUE(pactl(server, {"load-module", "module-pipe-source", "source_name=zv_parking",
                             "file=" + this->host->runtimeFolder() + "/parking.pipe", "format=float32le", "rate=48000",
                             "channels=1"}));
  this->record();
  std::uint64_t next = 0;
  this->pushAndHear(next, 4800);
  next += 4800;

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ::kill(this->host->process().pid(), SIGKILL);
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    ASSERT_TRUE(moveRecording(server, "recorder", "zv_parking"));
    for (const auto& m : listServer(server).modules) {
      if (m.argument.find(this->host->pipeFolder().toStdString()) != std::string::npos) {
        ASSERT_TRUE(pactl(server, {"unload-module", QString::number(m.index)}));
      }
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return listServer(server).countSources("Zorvane") == 0; }, 5000));
    ASSERT_TRUE(pactl(server, {"load-module", "module-pipe-source", "source_name=Zorvane",
                               "file=" + this->host->pipeFolder() + "/old.pipe", "format=s16le", "rate=48000",
                               "channels=1"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listServer(server).countSources("Zorvane") == 1; }, 5000));
    ASSERT_TRUE(moveRecording(server, "recorder", "Zorvane"));
    // PipeWire may link the meeting to the default input for a moment when the test moves it onto
    // a source just loaded: what it recorded until it arrived is not the host's doing.
    QTest::qWait(200);
    const std::size_t heardBefore = this->recorder->samples().size();
    const std::uint64_t since = hostTimeNow();

    std::unique_ptr<Recorder> late;
    if constexpr (std::is_same_v<TypeParam, PrivatePipeWire>) {
      late = this->openDuringTakeOver(std::chrono::milliseconds(15 * round));
    } else {
      this->host->startAgain();
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return ring::loadAcquire(this->header()->anchorHostTime) >= since &&
                 listServer(server).sourceOf("recorder") == "Zorvane";
        },
        10000))
        << "the recording is on \"" << listServer(server).sourceOf("recorder") << "\"";
    this->pushAndHear(next, 4800);
    next += 4800;
    EXPECT_EQ(secondsOfTone(std::span(this->recorder->samples()).subspan(heardBefore)), 0.0)
        << "the recording heard the default input";
    if (late) this->expectOnTheSource(*late, true);
    // The old source went, and nothing stays of the hand-over.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          const ServerListing listing = listServer(server);
          return listing.countSources("Zorvane") == 1 && listing.countSources("Zorvane.handover") == 0 &&
                 listing.countModules("old.pipe") == 0;
        },
        5000));
  }
}

// `zorvane-audio-host --stop` at any moment of a new host's take-over ends the host and leaves
// nothing of ours on the server: neither the source the killed host left (its pipe gone, so that
// it can't be written as it was) nor any source the take-over loaded.
TYPED_TEST(EndToEndTest, AStopAtAnyMomentOfATakeOverLeavesNothingOfOurs) {
  const std::string server = this->server.server();
  for (const int delayMs : {0, 5, 20, 50, 80, 150, 400}) {
    SCOPED_TRACE("stopped " + std::to_string(delayMs) + " ms after the new host took the lock");
    ::kill(this->host->process().pid(), SIGKILL);
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    QFile::remove(this->host->pipeFolder() + "/0.pipe");
    this->host->startAgain();
    const std::uint64_t deadline = hostTimeNow() + 10'000'000'000ull;
    while (!this->host->lockHeld() && hostTimeNow() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_TRUE(this->host->lockHeld());
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));

    const auto [code, output] = this->host->stop();
    EXPECT_EQ(code, 0) << output.toStdString();
    ASSERT_TRUE(this->host->process().waitForFinished(10000));
    EXPECT_EQ(this->host->process().exitCode(), kAudioHostExitStoppedOnRequest);
    const auto nothingOfOurs = [&] {
      const ServerListing listing = listServer(server);
      return listing.answered && listing.countSources("Zorvane") == 0 &&
             listing.countSources("Zorvane.handover") == 0 &&
             listing.countModules(this->host->pipeFolder().toStdString()) == 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(nothingOfOurs, 5000)) << "sources: " << [&] {
      std::string names;
      for (const auto& [index, name] : listServer(server).sources) names += name + " ";
      return names;
    }();

    // The next row starts from a host that serves.
    this->host->startAgain();
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(server, "Zorvane"); }, 10000));
  }
}

// With a runtime folder that is not private, the host's lock and pipes go under the user's state
// folder in the home folder, whose name may hold a space or a quote: the pipe's path reaches the
// server whole. The source loads, the next host takes it over, and SIGTERM removes it.
TYPED_TEST(EndToEndTest, TheSourceLoadsWithItsPipeUnderAHomeOfAnyName) {
  const std::string server = this->server.server();
  std::uint64_t next = 0;
  for (const char* home : {"my home", "o'brien's home"}) {
    SCOPED_TRACE(home);
    this->recorder.reset();
    this->host->process().terminate();
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !serverListsSource(server, "Zorvane"); }, 5000));
    this->host = std::make_unique<HostProcess>(server, this->ring.name(), QString::fromUtf8(home));
    ASSERT_TRUE(QTest::qWaitFor([&] { return serverListsSource(server, "Zorvane"); }, 10000))
        << this->host->log().toStdString();
    ASSERT_TRUE(QFileInfo(this->host->pipeFolder()).isDir()) << "the pipes are elsewhere";
    this->record();
    this->pushAndHear(next, 4800);
    next += 4800;

    const std::uint64_t since = hostTimeNow();
    ::kill(this->host->process().pid(), SIGKILL);
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    this->host->startAgain();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return ring::loadAcquire(this->header()->anchorHostTime) >= since &&
                 listServer(server).sourceOf("recorder") == "Zorvane";
        },
        10000));
    this->pushAndHear(next, 4800);
    next += 4800;
    EXPECT_TRUE(this->host->log().contains("taking over")) << this->host->log().toStdString();

    this->host->process().terminate();
    ASSERT_TRUE(this->host->process().waitForFinished(5000));
    EXPECT_EQ(this->host->process().exitCode(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !serverListsSource(server, "Zorvane"); }, 5000));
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
