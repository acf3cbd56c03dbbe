/*
 * Drives the audio server plug-in through its function table, loaded by DriverFixture, against a
 * shared-memory ring whose header holds a capacity, clock anchors and the samples. ClockTest swaps
 * in a hand-set host clock. It checks that zero time stamps move in whole periods of 16384 frames
 * and are written into the ring's anchors. ReadTest keeps the real clock and checks that a read
 * copies the frames at the cycle's output sample time, clears them, and gives silence for bad
 * times, rings or objects. Object 2 is the device and 3 its input stream throughout.
 */
#include "tests/plugin/DriverFixture.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

namespace zv::test {
namespace {

// The IO operation code of a read, the only operation WillDoIOOperation says the device does.
constexpr UInt32 kRead = fourCharCode("read");

// Reads go into heap buffers of exactly the cycle's size, so that a write past it is caught.
std::vector<float> filled(std::size_t frames, float value) { return std::vector<float>(frames, value); }

// Exact comparison is meant: every value written and expected here (0, 0.25, 0.5, 7) is exact in
// float.
bool allEqual(const std::vector<float>& buffer, float value) {
  for (float sample : buffer) {
    if (sample != value) return false;
  }
  return true;
}

// ---- Clock --------------------------------------------------------------------------------------

std::atomic<UInt64> gHostNow{0};
// ClockTest's host clock: it returns whatever the test last stored in gHostNow, counted as
// nanoseconds.
UInt64 fakeHostNow() { return gHostNow.load(); }

// The plug-in built with a replaceable host clock, driven by hand.
class ClockTest : public DriverFixture {
 protected:
  // A build of the driver that exports the clock setter looked up in SetUp.
  const char* libraryPath() const override { return ZV_DRIVER_TEST_CLOCK_LIBRARY; }
  void SetUp() override {
    DriverFixture::SetUp();
    // The clock is replaced and set to kStart before startDriver, so the driver never reads the
    // real host time.
    auto setClock = reinterpret_cast<void (*)(UInt64 (*)())>(host->symbol("ZorvaneDriver_SetHostClockForTesting"));
    ASSERT_NE(setClock, nullptr);
    setClock(fakeHostNow);
    gHostNow = kStart;
    startDriver();
  }

  // Ticks of one period at `rate`, as the host clock (1 tick = 1 ns) counts them.
  static UInt64 period(Float64 rate) { return UInt64(1e9 / rate * 16384); }

  // Exact equality on a Float64 sample time holds because stamps fall on whole multiples of 16384.
  void expectStamp(Float64 sampleTime, UInt64 hostTime) {
    const auto stamp = host->zeroTimeStamp();
    EXPECT_EQ(stamp.status, kAudioHardwareNoError);
    EXPECT_EQ(stamp.sampleTime, sampleTime);
    EXPECT_EQ(stamp.hostTime, hostTime);
    EXPECT_EQ(stamp.seed, 1u);
  }

  UInt32 running() {
    const AudioObjectPropertyAddress address{fourCharCode("goin"), fourCharCode("glob"), 0};
    // 99 is a sentinel that a call writing nothing would leave; the status is not checked, only
    // the value.
    UInt32 value = 99;
    UInt32 size = 0;
    host->table().GetPropertyData(host->driver(), 2, 0, &address, 0, nullptr, sizeof value, &size, &value);
    return value;
  }

  // 10 s in nanoseconds, a start well away from 0.
  static constexpr UInt64 kStart = 10'000'000'000;
};

TEST_F(ClockTest, ZeroTimeStampsMoveInWholePeriodsAndArePublishedIntoTheRing) {
  ring::RingHeader* header = makeRing();
  const UInt64 p = period(48000);
  // 1e9 / 48000 * 16384 = 341,333,333.3 ns, truncated by the cast.
  ASSERT_EQ(p, 341'333'333u);  // 341.33 ms

  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  EXPECT_EQ(running(), 1u);
  // 1000 ns after the start is still inside the first period, so the stamp is the start itself.
  gHostNow = kStart + 1000;
  expectStamp(0, kStart);
  EXPECT_EQ(header->anchorHostTime, kStart);
  EXPECT_EQ(header->anchorSampleTime, 0u);

  // At 1.5 periods the stamp drops back to the last whole boundary, kStart + p, and stays there up
  // to one tick before 2p; only at 2p exactly does it reach 32768 frames.
  gHostNow = kStart + p * 3 / 2;
  expectStamp(16384, kStart + p);
  gHostNow = kStart + 2 * p - 1;
  expectStamp(16384, kStart + p);
  gHostNow = kStart + 2 * p;
  expectStamp(32768, kStart + 2 * p);
  // Each stamp taken also rewrites the anchors in the ring header.
  EXPECT_EQ(header->anchorHostTime, kStart + 2 * p);
  EXPECT_EQ(header->anchorSampleTime, 32768u);
}

TEST_F(ClockTest, AHostThatAsksAfterYearsGetsTheLatestBoundaryInOneStep) {
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  const UInt64 p = period(48000);
  // 100 years is about 3.15e18 ns, or 9.24e9 periods; periods * 16384 is about 1.5e14, exact in a
  // double, so the stamp must be the floor boundary with nothing rounded.
  const UInt64 later = 100ull * 365 * 24 * 3600 * 1'000'000'000;  // about 9e9 periods
  gHostNow = kStart + later;
  const UInt64 periods = later / p;
  expectStamp(Float64(periods * 16384), kStart + periods * p);
}

TEST_F(ClockTest, WithoutStartIOTheClockStartsAtTheFirstTimeStamp) {
  // Without startIO, the first GetZeroTimeStamp anchors the clock at the current host time, and
  // running stays 0.
  gHostNow = kStart + 12345;
  expectStamp(0, kStart + 12345);
  EXPECT_EQ(running(), 0u);
}

TEST_F(ClockTest, StopKeepsTheAnchorsAndARestartBeginsAtZeroInTheRingToo) {
  ring::RingHeader* header = makeRing();
  const UInt64 p = period(48000);
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  gHostNow = kStart + 5 * p;
  expectStamp(5 * 16384, kStart + 5 * p);

  ASSERT_EQ(host->stopIO(), kAudioHardwareNoError);
  EXPECT_EQ(running(), 0u);
  // After stopIO the stamp stays at the last boundary instead of going back to zero.
  expectStamp(5 * 16384, kStart + 5 * p);

  // The restart at 7p + 99 lies off the old period grid: the new anchor is that time exactly, at
  // sample 0, both in the stamp and in the ring.
  gHostNow = kStart + 7 * p + 99;
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  EXPECT_EQ(running(), 1u);
  expectStamp(0, kStart + 7 * p + 99);
  EXPECT_EQ(header->anchorSampleTime, 0u);
  EXPECT_EQ(header->anchorHostTime, kStart + 7 * p + 99);
}

TEST_F(ClockTest, ThePeriodFollowsTheNominalRate) {
  const AudioObjectPropertyAddress address{fourCharCode("nsrt"), fourCharCode("glob"), 0};
  const Float64 rate = 44100;
  // nsrt is the device's nominal sample rate, set on its global scope.
  ASSERT_EQ(host->table().SetPropertyData(host->driver(), 2, 0, &address, 0, nullptr, sizeof rate, &rate),
            kAudioHardwareNoError);
  // 1e9 / 44100 * 16384 is about 371,519,274 ns, longer than the 48 kHz period.
  const UInt64 p = period(44100);
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  gHostNow = kStart + p - 1;
  expectStamp(0, kStart);
  gHostNow = kStart + p;
  expectStamp(16384, kStart + p);
}

TEST_F(ClockTest, ClockCallsCheckTheDeviceAndThePointers) {
  const auto& t = host->table();
  const auto d = host->driver();
  Float64 sampleTime;
  UInt64 hostTime;
  UInt64 seed;
  // Objects 1, 3 and 4 are not the device, so each clock call is refused and none of them starts
  // IO.
  for (AudioObjectID object : {1u, 3u, 4u}) {
    SCOPED_TRACE(object);
    EXPECT_EQ(t.StartIO(d, object, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(t.StopIO(d, object, 0), kAudioHardwareBadObjectError);
    EXPECT_EQ(t.GetZeroTimeStamp(d, object, 0, &sampleTime, &hostTime, &seed), kAudioHardwareBadObjectError);
  }
  EXPECT_EQ(running(), 0u);
  const auto nope = kAudioHardwareIllegalOperationError;
  // Each out-pointer is required; a null one gives an illegal-operation error.
  EXPECT_EQ(t.GetZeroTimeStamp(d, 2, 0, nullptr, &hostTime, &seed), nope);
  EXPECT_EQ(t.GetZeroTimeStamp(d, 2, 0, &sampleTime, nullptr, &seed), nope);
  EXPECT_EQ(t.GetZeroTimeStamp(d, 2, 0, &sampleTime, &hostTime, nullptr), nope);
}

// ---- Reads --------------------------------------------------------------------------------------

class ReadTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    startDriver();
  }

  // A ring whose sample at index i is i, so that every copied frame says where it came from.
  ring::RingHeader* makeIndexedRing() {
    ring::RingHeader* header = makeRing();
    for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) ring::samples(header)[i] = float(i);
    return header;
  }

  OSStatus doIO(AudioObjectID device, AudioObjectID stream, UInt32 operation, std::vector<float>& buffer,
                Float64 sampleTime = 0) {
    // Only the output time is set; client id 0 and a null second buffer are passed.
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mOutputTime.mSampleTime = sampleTime;
    return host->table().DoIOOperation(host->driver(), device, stream, 0, operation, UInt32(buffer.size()), &cycle,
                                       buffer.data(), nullptr);
  }

  std::vector<float> readAt(Float64 sampleTime, std::size_t frames) {
    // Prefilled with 7 so that a buffer left untouched is told apart from silence.
    auto buffer = filled(frames, 7);
    EXPECT_EQ(host->read(sampleTime, buffer), kAudioHardwareNoError);
    return buffer;
  }
};

TEST_F(ReadTest, AReadCopiesTheFramesAtItsOutputSampleTimeAndWraps) {
  struct Case {
    const char* name;
    Float64 sampleTime;
    std::size_t frames;
    std::size_t firstIndex;
  };
  // For 47800 with 512 frames the read takes slots 47800 to 47999, then wraps to 0 to 311; 96000
  // is two capacities, so slot 0; 1000.75 starts at 1000; the whole ring from 12345 wraps after
  // 35655 frames.
  const Case cases[] = {
      {"start", 0, 512, 0},
      {"200 frames before the end", 47800, 512, 47800},
      {"twice the capacity", 96000, 512, 0},
      {"fraction truncated", 1000.75, 512, 1000},
      {"the whole ring", 12345, 48000, 12345},
      {"one frame", 47999, 1, 47999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ring::RingHeader* header = makeIndexedRing();
    auto buffer = filled(c.frames, -1);
    // The input time is not what positions a read.
    AudioServerPlugInIOCycleInfo cycle{};
    // The input time is off by 7, so a read positioned by it would show up as a shift.
    cycle.mInputTime.mSampleTime = c.sampleTime + 7;
    cycle.mOutputTime.mSampleTime = c.sampleTime;
    ASSERT_EQ(host->table().DoIOOperation(host->driver(), 2, 3, 0, kRead, UInt32(c.frames), &cycle, buffer.data(),
                                          nullptr),
              kAudioHardwareNoError);
    for (std::size_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(buffer[i], float((c.firstIndex + i) % 48000)) << "frame " << i;
    }
    // What was read is cleared; the rest of the ring stays as it was.
    for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) {
      // Distance from firstIndex forward around the ring: for 47800 and 512 frames, slot 0 is 200
      // ahead and was read, slot 312 is 512 ahead and was not.
      const bool read = (i + 48000 - c.firstIndex) % 48000 < c.frames;
      ASSERT_EQ(ring::samples(header)[i], read ? 0.0f : float(i)) << "index " << i;
    }
  }
}

// A writer that died (the application crashed) leaves its last second in the ring. The device
// plays it once, not again on every lap of its clock, and not at all after its IO starts again.
TEST_F(ReadTest, WhatADeadWriterLeftIsHeardOnceAndNotAfterARestart) {
  makeRing(0.5f);
  // The ring filled before startIO counts as left over: the first read after the start is silent.
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  EXPECT_TRUE(allEqual(readAt(1000, 512), 0.0f)) << "left over from before the start";

  // Filled again after the start, it is heard once; that read cleared its slots, so later laps
  // over them are silent, while slot 5000, never read, still holds 0.5.
  makeRing(0.5f);
  EXPECT_TRUE(allEqual(readAt(1000, 512), 0.5f));
  EXPECT_TRUE(allEqual(readAt(1000 + 48000, 512), 0.0f)) << "a lap later";
  EXPECT_TRUE(allEqual(readAt(1000 + 5 * 48000, 512), 0.0f)) << "five laps later";
  EXPECT_TRUE(allEqual(readAt(5000, 512), 0.5f)) << "not yet read";
}

TEST_F(ReadTest, SampleTimesWithoutAPositionAndOversizedCyclesGetSilence) {
  makeRing(0.5f);
  struct Case {
    const char* name;
    Float64 sampleTime;
    std::size_t frames;
  };
  // -0.5 is refused though it would truncate to 0; 1.9e19 is above the largest UInt64, about
  // 1.84e19; 48001 frames is one more than the ring holds.
  const Case cases[] = {
      {"negative", -1, 512},
      {"slightly negative", -0.5, 512},
      {"not a number", std::numeric_limits<Float64>::quiet_NaN(), 512},
      {"minus infinity", -std::numeric_limits<Float64>::infinity(), 512},
      {"infinity", std::numeric_limits<Float64>::infinity(), 512},
      {"beyond 64 bits", 1.9e19, 512},
      {"more frames than the ring", 0, 48001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = filled(c.frames, 7);
    EXPECT_EQ(host->read(c.sampleTime, buffer), kAudioHardwareNoError);
    EXPECT_TRUE(allEqual(buffer, 0.0f));
  }
  auto buffer = filled(512, 7);
  // 3e9 is exactly 62,500 laps of 48000, so this read starts at slot 0.
  EXPECT_EQ(host->read(3.0e9, buffer), kAudioHardwareNoError);  // a valid time, for contrast
  EXPECT_TRUE(allEqual(buffer, 0.5f));
}

TEST_F(ReadTest, OnlyReadsOfTheInputStreamTouchTheBuffer) {
  makeRing(0.5f);
  auto buffer = filled(64, 7);
  // The mixo operation on the input stream and reads on objects 2 and 4 as streams succeed yet
  // leave the buffer alone; only a wrong device is an error.
  EXPECT_EQ(doIO(2, 3, fourCharCode("mixo"), buffer), kAudioHardwareNoError);
  EXPECT_EQ(doIO(2, 2, kRead, buffer), kAudioHardwareNoError);
  EXPECT_EQ(doIO(2, 4, kRead, buffer), kAudioHardwareNoError);
  EXPECT_TRUE(allEqual(buffer, 7.0f));
  EXPECT_EQ(doIO(3, 3, kRead, buffer), kAudioHardwareBadObjectError);
  EXPECT_TRUE(allEqual(buffer, 7.0f));

  AudioServerPlugInIOCycleInfo cycle{};
  const auto& t = host->table();
  // A null main buffer with the second buffer given, or a null cycle info, is refused.
  EXPECT_EQ(t.DoIOOperation(host->driver(), 2, 3, 0, kRead, 64, &cycle, nullptr, buffer.data()),
            kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t.DoIOOperation(host->driver(), 2, 3, 0, kRead, 64, nullptr, buffer.data(), nullptr),
            kAudioHardwareIllegalOperationError);
  EXPECT_TRUE(allEqual(buffer, 7.0f));
}

TEST_F(ReadTest, TheDeviceDoesReadsInPlaceAndNothingElse) {
  const auto& t = host->table();
  const auto d = host->driver();
  struct Case {
    UInt32 operation;
    Boolean willDo;
  };
  // Only reads are done, but every answer says in place.
  for (const Case& c : {Case{kRead, 1}, Case{fourCharCode("mixo"), 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.operation);
    Boolean willDo = 9;
    Boolean inPlace = 9;
    EXPECT_EQ(t.WillDoIOOperation(d, 2, 0, c.operation, &willDo, &inPlace), kAudioHardwareNoError);
    EXPECT_EQ(willDo, c.willDo);
    EXPECT_EQ(inPlace, 1);
  }
  Boolean flag;
  EXPECT_EQ(t.WillDoIOOperation(d, 2, 0, kRead, nullptr, &flag), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t.WillDoIOOperation(d, 2, 0, kRead, &flag, nullptr), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(t.WillDoIOOperation(d, 3, 0, kRead, &flag, &flag), kAudioHardwareBadObjectError);
  // Begin and End accept a null cycle info for the device and refuse any other object.
  EXPECT_EQ(t.BeginIOOperation(d, 2, 0, kRead, 512, nullptr), kAudioHardwareNoError);
  EXPECT_EQ(t.EndIOOperation(d, 2, 0, kRead, 512, nullptr), kAudioHardwareNoError);
  EXPECT_EQ(t.BeginIOOperation(d, 3, 0, kRead, 512, nullptr), kAudioHardwareBadObjectError);
  EXPECT_EQ(t.EndIOOperation(d, 1, 0, kRead, 512, nullptr), kAudioHardwareBadObjectError);
}

TEST_F(ReadTest, SilenceUntilARingWithTheMagicAppearsThenItIsAdopted) {
  auto read = [&] {
    auto buffer = filled(256, 7);
    EXPECT_EQ(host->read(100, buffer), kAudioHardwareNoError);
    return buffer;
  };
  EXPECT_TRUE(allEqual(read(), 0.0f)) << "no object";
  const auto stamp = host->zeroTimeStamp();
  EXPECT_EQ(stamp.status, kAudioHardwareNoError) << "a time stamp without a ring still succeeds";

  // 20 bytes cannot hold the header, so reads stay silent.
  ring.create(20);
  EXPECT_TRUE(allEqual(read(), 0.0f)) << "smaller than the header";

  ring.create(ring::kObjectBytes);
  ring::RingHeader* header = ring.map();
  // Capacity and samples are right but the header has no magic yet, so the ring is still not
  // adopted.
  header->capacityFrames = ring::kCapacityFrames;
  for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) ring::samples(header)[i] = 0.25f;
  EXPECT_TRUE(allEqual(read(), 0.0f)) << "no magic";

  // Once initialiseHeader has run, the next read adopts the ring without any reload.
  ring::initialiseHeader(header);
  EXPECT_TRUE(allEqual(read(), 0.25f)) << "adopted at the next read";
  host->zeroTimeStamp();
  EXPECT_NE(header->anchorHostTime, 0u) << "and the clock is published into it";
}

TEST_F(ReadTest, ARingOfAnotherAccountIsNeverRead) {
  makeRing(0.25f);
  int fd = ::shm_open(ring.name().c_str(), O_RDWR, 0);
  // fchown to another uid succeeds only with privilege; without it the test is skipped, as the
  // object would still be this account's.
  const bool given = ::fchown(fd, 65534, 65534) == 0;  // only root can give it away
  ::close(fd);
  if (!given) GTEST_SKIP() << "needs root to make an object of another account";
  auto buffer = filled(256, 7);
  EXPECT_EQ(host->read(100, buffer), kAudioHardwareNoError);
  EXPECT_TRUE(allEqual(buffer, 0.0f));
}

TEST_F(ReadTest, AZeroTimeStampAdoptsTheRingAndPublishesTheAnchors) {
  ring::RingHeader* header = makeRing();
  ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
  const auto stamp = host->zeroTimeStamp();
  EXPECT_EQ(header->anchorHostTime, stamp.hostTime);
  EXPECT_EQ(header->anchorSampleTime, UInt64(stamp.sampleTime));
  EXPECT_NE(stamp.hostTime, 0u);
}

// Each case loads its own plug-in (a ring, once adopted, stays adopted) over its own object.
TEST(CorruptRing, ACapacityTheMappingCannotHoldGivesSilenceAndNoReadOutsideIt) {
  struct Case {
    const char* name;
    std::size_t objectBytes;
    UInt32 capacity;
    Float64 sampleTime;
    bool audible;  // a sound header, for contrast
  };
  // For a page, (4096 - 40) / 4 = 1014 frames: 512 frames from 1000 wrap after 14 and stay inside
  // it, while a capacity of 48000 on a page would reach past the mapping.
  const Case cases[] = {
      {"capacity 0", ring::kObjectBytes, 0, 0, false},
      {"one frame more than mapped", ring::kObjectBytes, 48001, 47800, false},
      {"largest capacity", ring::kObjectBytes, 0xFFFFFFFF, 1e9, false},
      {"a page claiming a full ring, at its start", 4096, 48000, 0, false},
      {"a page claiming a full ring, at its end", 4096, 48000, 47900, false},
      {"exactly what a page holds", 4096, (4096 - 40) / 4, 1000, true},
      {"an object larger than the format", 300000, 48000, 47900, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedRing ring;
    ::setenv("ZV_RING_NAME", ring.name().c_str(), 1);
    std::string error;
    auto host = PlugInHost::load(ZV_DRIVER_LIBRARY, &error);
    ASSERT_TRUE(host) << error;
    ASSERT_EQ(host->start(), kAudioHardwareNoError);

    ring.create(c.objectBytes);
    ring::RingHeader* header = ring.map();
    ring::initialiseHeader(header);
    header->capacityFrames = c.capacity;
    // What the object really holds after the header; the fill loops stay inside it.
    const std::size_t mappedFrames = (c.objectBytes - ring::kHeaderBytes) / sizeof(float);
    for (std::size_t i = 0; i < mappedFrames; ++i) ring::samples(header)[i] = 0.5f;

    auto buffer = filled(512, 7);
    EXPECT_EQ(host->read(c.sampleTime, buffer), kAudioHardwareNoError);
    EXPECT_TRUE(allEqual(buffer, c.audible ? 0.5f : 0.0f));
    host->zeroTimeStamp();  // publishing the anchors stays inside the header

    // The capacity is read at every cycle: a header put right is served at once.
    header->capacityFrames = UInt32(std::min<std::size_t>(mappedFrames, ring::kCapacityFrames));
    for (std::size_t i = 0; i < mappedFrames; ++i) ring::samples(header)[i] = 0.5f;  // refills what was read
    buffer = filled(512, 7);
    EXPECT_EQ(host->read(0, buffer), kAudioHardwareNoError);
    EXPECT_TRUE(allEqual(buffer, 0.5f));
    // The plug-in is unloaded before the ring object goes out of scope.
    host.reset();
    ::unsetenv("ZV_RING_NAME");
  }
}

}  // namespace
}  // namespace zv::test
