// The whole path with real parts: the application's ring writer in a child process, the plug-in
// loaded by the in-process host in this one, both on the real host clock. The writer pushes a
// counting signal (sample k is (k + 1) / 2^20), so every frame the device delivers says which
// pushed sample it is, and order, gaps and repeats can be read off the capture.

#include "engine/AudioBridge.h"
#include "tests/plugin/DriverFixture.h"
#include "tests/support/CountingSignal.h"
#include "tests/support/RingWriterProcess.h"

#include <cmath>
#include <cstring>
#include <string>

namespace zv::test {
namespace {

constexpr UInt64 kMs = 1'000'000;  // host ticks per millisecond
constexpr std::size_t kFramesPerMs = 48;

class TwoProcessTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    startDriver();
    ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
    capture = std::make_unique<LiveCapture>(*host);
  }
  void TearDown() override {
    writer.reset();
    capture.reset();
    DriverFixture::TearDown();
  }

  void startWriter() {
    writer = std::make_unique<RingWriterProcess>(ZV_RING_WRITER, ring.name());
    ASSERT_TRUE(writer->ready());
    // The writer, resting while no clock was published, sees it within one resting tick and
    // starts writing.
    capture->runFor(AudioBridge::kRestTickMilliseconds + 50);
  }

  // Runs until every index below `count` was heard in order (or `timeout` ms passed).
  bool hearAll(std::uint64_t count, int timeout = 5000) {
    Walk walk;
    return capture->runUntil(
        [&] {
          walk.feed(capture->samples);
          return walk.next >= count;
        },
        timeout);
  }
  bool hearAtLeast(std::uint64_t count) { return hearAll(count, 3000); }

  std::unique_ptr<LiveCapture> capture;
  std::unique_ptr<RingWriterProcess> writer;
};

TEST_F(TwoProcessTest, APushedToneComesOutInOrderAbout200msAfterItWasWritten) {
  startWriter();
  const std::uint64_t n = 48000;
  const auto pushed = writer->pushTone(0, n);
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(hearAll(n));
  capture->runFor(100);

  const auto& samples = capture->samples;
  const Walk walk(samples);
  EXPECT_TRUE(walk.gaps.empty());
  EXPECT_TRUE(walk.stale.empty());
  EXPECT_EQ(walk.next, n);
  ASSERT_NE(walk.firstToneFrame, Walk::npos);
  EXPECT_EQ(walk.lastToneFrame - walk.firstToneFrame, n - 1) << "one frame per pushed sample";
  EXPECT_TRUE(walk.silentFrom(samples, walk.lastToneFrame + 1));

  // The writer keeps 200 ms ahead of the device: that is how long a sample waits for its frame.
  // A writer tick that a loaded machine delays eats into that lead, so the lower bound only
  // tells a lead from none.
  const auto delay = std::int64_t(capture->hostTimes[walk.firstToneFrame] - *pushed);
  EXPECT_GE(delay, std::int64_t(100 * kMs));
  EXPECT_LE(delay, std::int64_t(400 * kMs));
}

TEST_F(TwoProcessTest, ClearSilencesTheDeviceWithin200ms) {
  startWriter();
  ASSERT_TRUE(writer->pushTone(0, 5 * 48000));
  ASSERT_TRUE(hearAtLeast(24000));
  const auto cleared = writer->clear();
  ASSERT_TRUE(cleared);
  capture->runFor(500);

  const auto& samples = capture->samples;
  const Walk walk(samples);
  EXPECT_TRUE(walk.gaps.empty());
  EXPECT_TRUE(walk.stale.empty());
  ASSERT_NE(walk.lastToneFrame, Walk::npos);
  EXPECT_LT(walk.next, 5u * 48000);
  EXPECT_LE(capture->hostTimes[walk.lastToneFrame], *cleared + 200 * kMs + kMs);
  EXPECT_TRUE(walk.silentFrom(samples, walk.lastToneFrame + 1));
  EXPECT_GE(samples.size() - walk.lastToneFrame, 250 * kFramesPerMs) << "and it stays silent";
}

TEST_F(TwoProcessTest, ARestartOfIOIsAbsorbedByTheWriter) {
  startWriter();
  capture->runFor(1000);  // a clock far enough along that going back to 0 is a jump for the writer
  const std::uint64_t n = 72000;
  ASSERT_TRUE(writer->pushTone(0, n));
  ASSERT_TRUE(hearAtLeast(24000));
  const std::size_t restartFrame = capture->samples.size();
  capture->restartIO();  // the device's clock goes back to 0
  ASSERT_TRUE(hearAll(n));
  capture->runFor(100);

  // What the ring held ahead of the old clock is lost, nothing of the queue; within a few writer
  // ticks the tone goes on in order at the new clock. The loss can show as more than one gap:
  // positions of the new clock may still hold part of what was written ahead of the old one.
  const Walk walk(capture->samples);
  EXPECT_EQ(walk.next, n);
  std::string gaps;
  std::uint64_t lost = 0;
  for (const auto& g : walk.gaps) {
    gaps += " [frame " + std::to_string(g.frame) + ": " + std::to_string(g.expected) + " -> " +
            std::to_string(g.heard) + "]";
    lost += g.heard - g.expected;
    EXPECT_GE(g.frame, restartFrame);
    EXPECT_LT(g.frame, restartFrame + 100 * kFramesPerMs);
  }
  EXPECT_LE(lost, 9600u + 30 * kFramesPerMs) << "restart at frame " << restartFrame << ", gaps:" << gaps;
  for (std::size_t frame : walk.stale) {
    EXPECT_GE(frame, restartFrame);
    EXPECT_LT(frame, restartFrame + 100 * kFramesPerMs);
  }
  EXPECT_TRUE(walk.silentFrom(capture->samples, walk.lastToneFrame + 1));
}

TEST_F(TwoProcessTest, AStalledWriterLosesNothingOfTheQueue) {
  startWriter();
  const std::uint64_t n = 2 * 48000 + 24000;
  ASSERT_TRUE(writer->pushTone(0, n));
  ASSERT_TRUE(hearAtLeast(24000));
  const std::size_t stallFrame = capture->samples.size();
  writer->suspend();
  capture->runFor(1200);
  const std::size_t resumeFrame = capture->samples.size();
  writer->resume();
  ASSERT_TRUE(hearAll(n));
  capture->runFor(100);

  // While the writer stands still the device plays what was written ahead of it, then silence:
  // what it read a lap earlier is gone, not repeated. After the writer resumes it starts again at
  // the device's present and the tone goes on where it stopped.
  const Walk walk(capture->samples);
  EXPECT_EQ(walk.next, n);
  EXPECT_TRUE(walk.gaps.empty());
  EXPECT_TRUE(walk.stale.empty()) << walk.stale.size() << " repeated frames, the first at " << walk.stale.front()
                                  << " (stall at " << stallFrame << ", resume at " << resumeFrame << ")";
  EXPECT_TRUE(walk.silentFrom(capture->samples, walk.lastToneFrame + 1));
}

TEST_F(TwoProcessTest, WithoutARingTheDeviceIsSilentAndAdoptsTheRingWhenItAppears) {
  capture->runFor(100);
  ASSERT_FALSE(capture->samples.empty());

  // An object without the magic, full of sound, is refused.
  ring.create(ring::kObjectBytes);
  float* samples = ring::samples(ring.map());
  for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) samples[i] = 0.25f;
  capture->runFor(100);
  EXPECT_TRUE(Walk(capture->samples).silentFrom(capture->samples, 0));
  std::memset(samples, 0, ring::kCapacityFrames * sizeof(float));

  // The application starts, writes the header, and its audio comes out.
  const std::size_t writerFrame = capture->samples.size();
  startWriter();
  const std::uint64_t n = 24000;
  const auto pushed = writer->pushTone(0, n);
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(hearAll(n));
  const Walk walk(capture->samples);
  EXPECT_GE(walk.firstToneFrame, writerFrame);
  EXPECT_TRUE(walk.gaps.empty());
  EXPECT_TRUE(walk.stale.empty());
  EXPECT_EQ(walk.lastToneFrame - walk.firstToneFrame, n - 1);
}

}  // namespace
}  // namespace zv::test
