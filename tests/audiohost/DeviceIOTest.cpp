// A device's IO as the host runs it, step by step on a hand-driven clock: the plug-in built with a
// replaceable host clock, a ring whose every sample holds its own index + 1 (so each delivered frame
// says which device sample time it was read for), and a sink standing in for the server's pipe.

#include "audiohost/AudioHost.h"
#include "audiohost/PipeSink.h"
#include "tests/support/ScopedRing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>

namespace zv::host {
namespace {

constexpr UInt64 kMs = 1'000'000;
constexpr UInt64 kStart = 1'000'000'000'000;
constexpr UInt32 kCycle = DeviceIO::kCycleFrames;

std::atomic<UInt64> gNow{kStart};
UInt64 fakeNow() { return gNow.load(); }

// The server's end of the pipe: holds what the host wrote, up to `capacity` frames, until taken.
// discard() leaves `prime` frames of the sink's own silence, as a pipe does.
class FakeSink final : public FrameSink {
 public:
  std::size_t capacity = 4096;
  std::size_t prime = 0;
  std::deque<float> queued;
  std::size_t silentFront = 0;  // of `queued`: the sink's own silence
  std::vector<float> taken;
  int discards = 0;

  std::size_t queuedFrames() override { return queued.size(); }
  bool write(std::span<const float> frames) override {
    if (queued.size() + frames.size() > capacity) return false;
    queued.insert(queued.end(), frames.begin(), frames.end());
    return true;
  }
  void discard() override {
    queued.assign(prime, 0.0f);
    silentFront = prime;
    ++discards;
  }
  std::size_t trimSilence(std::size_t frames) override {
    const std::size_t n = std::min(frames, silentFront);
    queued.erase(queued.begin(), queued.begin() + std::ptrdiff_t(n));
    silentFront -= n;
    return n;
  }
  // The server takes up to `frames`; how many it got.
  std::size_t take(std::size_t frames) {
    const std::size_t n = std::min(frames, queued.size());
    taken.insert(taken.end(), queued.begin(), queued.begin() + std::ptrdiff_t(n));
    queued.erase(queued.begin(), queued.begin() + std::ptrdiff_t(n));
    silentFront -= std::min(silentFront, n);
    return n;
  }
};

class DeviceIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZV_RING_NAME", ring.name().c_str(), 1);
    ring.create(ring::kObjectBytes);
    ring::RingHeader* header = ring.map();
    ring::initialiseHeader(header);
    fillRing();

    gNow = kStart;
    std::string error;
    plugIn = HostedPlugIn::load({"test", ZV_DRIVER_TEST_CLOCK_LIBRARY, "ZorvaneDriver_Create"}, &error);
    ASSERT_TRUE(plugIn) << error;
    auto setClock = reinterpret_cast<void (*)(UInt64 (*)())>(
        plugIn->driver().symbol("ZorvaneDriver_SetHostClockForTesting"));
    ASSERT_TRUE(setClock);
    setClock(fakeNow);
    ASSERT_EQ(plugIn->devices().size(), 1u);
    plugIn->run({&sink}, /*startThreads=*/false);
    io = plugIn->io(plugIn->devices()[0].device);
    ASSERT_TRUE(io);
  }
  void TearDown() override {
    plugIn.reset();
    ::unsetenv("ZV_RING_NAME");
  }

  // Position i holds i + 1, so that every frame read says where it came from; or, with
  // `silentRing`, 0 (a writer with nothing to say). The plug-in clears what it reads (and the whole
  // ring when IO starts), so this plays a writer that keeps every position written.
  void fillRing() {
    for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) {
      ring::samples(ring.map())[i] = silentRing ? 0.0f : float(i + 1);
    }
  }
  // Moves the clock on by `ticks` and runs one step of the IO thread.
  UInt64 advance(UInt64 ticks) {
    gNow += ticks;
    fillRing();
    return io->pump(gNow);
  }
  bool deviceRunning() { return plugIn->driver().readUInt32(2, kAudioDevicePropertyDeviceIsRunning) == 1u; }
  // The device sample times the frames were read for, from the ring's contents.
  static std::vector<UInt64> sampleTimes(const std::vector<float>& frames) {
    std::vector<UInt64> times;
    for (float f : frames) times.push_back(UInt64(f) - 1);
    return times;
  }
  static void expectConsecutive(const std::vector<UInt64>& times) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      ASSERT_EQ(times[i], times[i - 1] + 1) << "at frame " << i;
    }
  }

  // Runs the IO thread's steps at the times it asks for, for `ticks`, with a server that takes a
  // quantum of `quantum` frames every `periodTicks` from `phaseTicks` on (its graph's cycles).
  // Returns the reads that found less than a quantum.
  int runWithServer(UInt64 ticks, std::size_t quantum, UInt64 periodTicks, UInt64 phaseTicks) {
    const UInt64 end = gNow + ticks;
    UInt64 due = io->pump(gNow);
    UInt64 read = gNow + phaseTicks;
    int shortReads = 0;
    while (std::min(due, read) <= end) {
      if (read <= due) {
        gNow = read;
        if (sink.take(quantum) < quantum) ++shortReads;
        read += periodTicks;
      } else {
        // A cycle is due once its last frame's time has passed: at least a tick on.
        due = advance(std::max<UInt64>(due - gNow, 1));
      }
    }
    gNow = end;
    return shortReads;
  }

  test::ScopedRing ring;
  bool silentRing = false;
  std::unique_ptr<HostedPlugIn> plugIn;
  FakeSink sink;
  DeviceIO* io = nullptr;
};

TEST_F(DeviceIOTest, IOStartsWithTheFirstClientAndStopsWithTheLast) {
  EXPECT_EQ(io->pump(gNow), 0u) << "nothing to do while nobody records";
  EXPECT_FALSE(deviceRunning());

  io->setRecording(true);
  const UInt64 due = io->pump(gNow);
  EXPECT_TRUE(deviceRunning());
  EXPECT_EQ(due, kStart + UInt64(kCycle * 1e9 / 48000)) << "the first cycle is due once its last frame passed";

  advance(3 * kCycle * kMs / 48);  // three whole cycles
  sink.take(SIZE_MAX);
  EXPECT_EQ(sink.taken.size(), 3u * kCycle);
  const auto times = sampleTimes(sink.taken);
  EXPECT_EQ(times.front(), 0u);
  expectConsecutive(times);

  io->setRecording(false);
  EXPECT_EQ(io->pump(gNow), 0u);
  EXPECT_FALSE(deviceRunning());
  EXPECT_EQ(io->counters().ioStarts, 1u);
}

TEST_F(DeviceIOTest, FramesFollowTheDeviceClockAcrossPeriodsWithoutGapsOrRepeats) {
  io->setRecording(true);
  io->pump(gNow);
  // Uneven wake-ups over almost three zero-time-stamp periods (341 ms each), inside the ring's second.
  for (int i = 0; i < 600; ++i) {
    advance((1 + (i * 7) % 5) * kMs / 2 + UInt64(i % 3) * 123'457);
    sink.take(SIZE_MAX);
  }
  const auto times = sampleTimes(sink.taken);
  ASSERT_GT(times.size(), 40000u);
  EXPECT_EQ(times.front(), 0u);
  expectConsecutive(times);
  EXPECT_EQ(io->counters().framesDropped, 0u);
}

// A server whose clock runs 1 % slow takes 475 frames per 10 ms where the device makes 480: 20 s
// of this would leave 9600 frames (200 ms) waiting. The backlog goes as silence where there is
// silence to trim, and only where there is none (the writer speaks all along) as audio, once the
// server is truly behind; either way the delay stays bounded.
TEST_F(DeviceIOTest, AServerSlowerThanTheDeviceGetsABoundedFillNotAGrowingDelay) {
  struct Row {
    const char* name;
    bool silent;
    std::size_t bound;  // the most that may stand in the sink once the control holds it
  };
  const Row rows[] = {
      {"the writer says nothing: silence is trimmed", true, 5 * kCycle},
      {"the writer speaks all along: audio goes", false, DeviceIO::kMaxStandingFrames + 5 * kCycle},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    silentRing = row.silent;
    sink.taken.clear();
    io->setRecording(true);
    io->pump(gNow);
    std::size_t worst = 0;
    for (int i = 0; i < 2000; ++i) {  // 20 s
      advance(10 * kMs);
      sink.take(475);
      if (i >= 1200) worst = std::max(worst, sink.queuedFrames());
    }
    EXPECT_LE(worst, row.bound);
    const auto counters = io->counters();
    if (row.silent) {
      EXPECT_EQ(counters.framesDropped, 0u) << "no audio";
      EXPECT_GT(counters.framesTrimmed, 0u);
    } else {
      EXPECT_GT(counters.framesDropped, 0u);
      // Only the excess went: the server got what it asked for, but for the first cycle's wait.
      EXPECT_GE(sink.taken.size(), 2000u * 475 - kCycle);
      // What the server got is in order: drops skip ahead, never back.
      const auto times = sampleTimes(sink.taken);
      for (std::size_t i = 1; i < times.size(); ++i) ASSERT_GT((times[i] - times[i - 1] + 48000) % 48000, 0u);
    }
    io->setRecording(false);
    io->pump(gNow);
  }
}

// PipeWire's pipe source takes a quantum per graph cycle, and a new stream's first reads find the
// pipe's prime: what they leave of it would delay every frame after it. It goes as silence from the
// pipe's front, never as audio later, and the server never finds less than a quantum.
TEST_F(DeviceIOTest, AServerReadingInQuantaGetsEveryFrameAndThePrimeDelaysNothing) {
  sink.prime = PipeSink::kPrimeFrames;
  sink.capacity = 16384;
  for (const std::size_t quantum : {256u, 512u, 1024u, 2048u}) {
    SCOPED_TRACE(quantum);
    sink.taken.clear();
    io->setRecording(true);
    const UInt64 period = quantum * kMs / 48;
    const int shortReads = runWithServer(10'000 * kMs, quantum, period, 3 * kMs);
    EXPECT_EQ(shortReads, 0);
    const auto counters = io->counters();
    EXPECT_EQ(counters.framesDropped, 0u);
    EXPECT_GT(counters.framesTrimmed, 0u);
    // Every frame after the prime, in order.
    std::vector<float> heard;
    std::copy_if(sink.taken.begin(), sink.taken.end(), std::back_inserter(heard), [](float f) { return f != 0; });
    ASSERT_FALSE(heard.empty());
    const auto times = sampleTimes(heard);
    EXPECT_EQ(times.front(), 0u);
    for (std::size_t i = 1; i < times.size(); ++i) ASSERT_EQ(times[i], (times[i - 1] + 1) % 48000) << "at frame " << i;
    // What waits for the server is what it takes per cycle of the host, and a cycle: none of the prime.
    std::size_t worst = 0;
    for (int i = 0; i < 100; ++i) {
      runWithServer(10 * kMs, quantum, period, (i * 7 % 10) * kMs / 10 + 1);
      worst = std::max(worst, sink.queuedFrames());
    }
    EXPECT_LE(worst, std::max<std::size_t>(quantum, kCycle) + 2 * kCycle);
    io->setRecording(false);
    io->pump(gNow);
  }
}

// A server that reads in quanta larger than the host's cycle may leave less than a cycle standing,
// more than the limit: there is nothing to trim then, and every frame still goes out.
TEST_F(DeviceIOTest, AFillBelowACycleIsNeverTrimmed) {
  io->setRecording(true);
  io->pump(gNow);
  for (int i = 0; i < 500; ++i) {  // 5 s
    advance(10 * kMs);
    if (sink.queuedFrames() > 512) sink.take(sink.queuedFrames() - 512);
  }
  EXPECT_EQ(io->counters().framesDropped, 0u);
  EXPECT_GE(sink.taken.size(), 5u * 48000 - 2 * kCycle);
}

TEST_F(DeviceIOTest, AServerThatTakesNothingCostsNoMemoryAndNothingStaleIsLeftForTheNextRecording) {
  io->setRecording(true);
  io->pump(gNow);
  for (int i = 0; i < 100; ++i) advance(10 * kMs);
  EXPECT_EQ(sink.queuedFrames(), sink.capacity / kCycle * kCycle) << "the pipe's capacity, no more";
  EXPECT_GT(io->counters().framesDropped, 0u);

  io->setRecording(false);
  io->pump(gNow);
  EXPECT_EQ(sink.queuedFrames(), 0u) << "emptied when the last client stops";

  // Later, a new recording hears only frames read after it started.
  advance(500 * kMs);
  io->setRecording(true);
  io->pump(gNow);
  advance(20 * kMs);
  sink.take(SIZE_MAX);
  ASSERT_FALSE(sink.taken.empty());
  EXPECT_LT(sampleTimes(sink.taken).front(), 1000u) << "the device's clock restarted at 0";
}

TEST_F(DeviceIOTest, AHostThatStalledResumesAtTheClockInsteadOfCatchingUp) {
  io->setRecording(true);
  io->pump(gNow);
  advance(20 * kMs);
  sink.take(SIZE_MAX);
  const std::size_t before = sink.taken.size();

  advance(2000 * kMs);  // the host was not scheduled for two seconds
  sink.take(SIZE_MAX);
  EXPECT_EQ(sink.taken.size(), before) << "nothing of the missed two seconds";
  advance(20 * kMs);
  sink.take(SIZE_MAX);
  const auto times = sampleTimes(sink.taken);
  ASSERT_GT(times.size(), before);
  // Read from the clock at the wake-up: 2020 ms is sample time 96960, ring index 960.
  EXPECT_EQ(times[before], 960u);
  expectConsecutive(std::vector<UInt64>(times.begin() + std::ptrdiff_t(before), times.end()));
}

TEST_F(DeviceIOTest, AConfigurationChangeStopsIOPerformsItAndStartsIOAgain) {
  io->setRecording(true);
  io->pump(gNow);
  advance(10 * kMs);
  const auto setRate = [&](Float64 rate) {
    const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    return plugIn->driver().table().SetPropertyData(plugIn->driver().driver(), 2, 0, &address, 0, nullptr,
                                                    sizeof rate, &rate);
  };

  // Another rate: the host stops IO and keeps it stopped, since its source carries 48 kHz only.
  ASSERT_EQ(setRate(44100), kAudioHardwareNoError);
  EXPECT_TRUE(deviceRunning()) << "the change waits for the IO thread";
  advance(1 * kMs);
  EXPECT_FALSE(deviceRunning());
  EXPECT_EQ(io->counters().configurationChanges, 1u);
  EXPECT_EQ(advance(10 * kMs), 0u);

  // Back at 48 kHz: IO starts again.
  ASSERT_EQ(setRate(48000), kAudioHardwareNoError);
  advance(1 * kMs);
  EXPECT_TRUE(deviceRunning());
  EXPECT_EQ(io->counters().configurationChanges, 2u);
  EXPECT_EQ(io->counters().ioStarts, 2u);
}

}  // namespace
}  // namespace zv::host
