#include "platform/audio/PulseAudioSystem.h"

#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ToneAnalysis.h"

#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

namespace zv {
namespace {

// What a tap received, from whichever thread it runs on.
struct TapLog {
  std::mutex lock;
  std::vector<std::size_t> sizes;
  std::vector<float> samples;
  bool onMainThread = false;

  AudioTap tap() {
    const auto main = std::this_thread::get_id();
    return [this, main](std::span<const float> s) {
      std::lock_guard l(lock);
      sizes.push_back(s.size());
      samples.insert(samples.end(), s.begin(), s.end());
      onMainThread = onMainThread || std::this_thread::get_id() == main;
    };
  }
  std::size_t count() {
    std::lock_guard l(lock);
    return sizes.size();
  }
};

class PulseAudioSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon.running()) << daemon.log().toStdString(); }

  test::PrivatePulseAudio daemon{{.sourceRate = 44100, .sourceFrequency = 440}};
  PulseAudioSystem audio{{.server = daemon.server()}};
};

TEST_F(PulseAudioSystemTest, TheInputTapDeliversBuffersOfTheRequestedSizeOffTheMainThread) {
  auto input = audio.makeInput();
  const AudioFormat format = input->format();
  EXPECT_EQ(format.sampleRate, 44100);
  EXPECT_EQ(format.channels, 1u);

  TapLog log;
  ASSERT_TRUE(input->start(1024, log.tap()).ok());
  EXPECT_FALSE(input->start(1024, log.tap()).ok());
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.count() >= 20; }, 5000));
  input->stop();
  const std::size_t afterStop = log.count();
  QTest::qWait(50);
  EXPECT_EQ(log.count(), afterStop);

  std::lock_guard l(log.lock);
  EXPECT_FALSE(log.onMainThread);
  for (std::size_t n : log.sizes) ASSERT_EQ(n, 1024u);
  // module-sine-source plays at half of full scale. The last tenth of a second (44 whole periods)
  // is enough; the stream may open with a moment of silence.
  EXPECT_NEAR(test::amplitudeAt(std::span(log.samples).last(4410), 44100, 440), 0.5, 0.01);
}

// A source may post its audio in blocks of seconds (PulseAudio's sine source does, whatever a client
// asks for): the tap gets all of it, in order, so a recording holds what its clock says.
TEST_F(PulseAudioSystemTest, TheInputTapLosesNothingOfLargeBlocks) {
  auto input = audio.makeInput();
  TapLog log;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(input->start(2205, log.tap()).ok());  // 50 ms
  QTest::qWait(3500);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  input->stop();

  std::lock_guard l(log.lock);
  // The tone runs on without a jump from its first sample to its last: each sample follows from
  // the two before it (x[n] = 2 cos(w) x[n-1] - x[n-2]).
  const auto first = std::find_if(log.samples.begin(), log.samples.end(), [](float f) { return f != 0; });
  ASSERT_NE(first, log.samples.end());
  const std::span<const float> tone(first, log.samples.end());
  const double c = 2 * std::cos(2 * M_PI * 440 / 44100);
  std::size_t jumps = 0;
  for (std::size_t n = 2; n < tone.size(); ++n) jumps += std::abs(tone[n] - (c * tone[n - 1] - tone[n - 2])) > 1e-3;
  EXPECT_EQ(jumps, 0u);
  // What was delivered is the time recorded, less what the server still held (at most a block,
  // under a second).
  EXPECT_GE(double(tone.size()) / 44100, seconds - 1.0);
}

// A playback stream plays what is scheduled, then silence until that has been heard, then rests:
// the tap falls silent and the output goes idle (so the server may suspend it), until the next
// samples wake the stream and play at once.
TEST_F(PulseAudioSystemTest, PlaybackPlaysWhatIsScheduledThenRestsUntilMoreComes) {
  auto output = audio.makeOutput({48000, 1, SampleFormat::float32});
  TapLog log;
  ASSERT_TRUE(output->start(480, log.tap()).ok());
  EXPECT_FALSE(output->start(480, log.tap()).ok());
  EXPECT_TRUE(output->isRunning());
  const auto idle = [&] { return daemon.outputState() == "IDLE"; };
  // Resting: the output idle, and the tap silent for 150 ms (a playing stream hands it a buffer
  // every 10 ms) once its thread has handed over what was played before.
  const auto restsSilently = [&] {
    std::size_t last = log.count();
    const auto tapSilent = [&] {
      QTest::qWait(150);
      const std::size_t now = log.count();
      return std::exchange(last, now) == now;
    };
    return QTest::qWaitFor(idle, 3000) && QTest::qWaitFor(tapSilent, 3000) && idle();
  };
  EXPECT_TRUE(restsSilently()) << "started, nothing scheduled";

  const auto tone = test::sine(1000, 0.5, 48000, 9600);
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    const std::size_t before = log.count();
    output->schedule(tone);
    ASSERT_TRUE(QTest::qWaitFor([&] { return output->queuedSamples() == 0 && log.count() >= before + 20; }, 5000));
    ASSERT_TRUE(restsSilently()) << "a resting stream hands nothing to its tap";

    std::lock_guard l(log.lock);
    for (std::size_t n : log.sizes) ASSERT_EQ(n, 480u);
    // The tone, sample for sample, and nothing but silence after it: at most 80 ms of it, plus
    // the server's last request.
    const std::span<const float> played = std::span(log.samples).subspan(before * 480);
    const auto first = std::find_if(played.begin(), played.end(), [](float s) { return s != 0; });
    ASSERT_LT(first - played.begin(), 480) << "the tone starts at once";
    ASSERT_GE(std::size_t(played.end() - first), tone.size());
    EXPECT_TRUE(std::equal(tone.begin() + 1, tone.end(), first));  // tone[0] is 0
    const std::span<const float> after(first + std::ptrdiff_t(tone.size()), played.end());
    EXPECT_EQ(test::rms(after), 0);
    EXPECT_LE(after.size(), 3840u + 1920u);
  }
  output->stop();
  EXPECT_FALSE(output->isRunning());
}

TEST_F(PulseAudioSystemTest, TheDeviceListHasTheDefaultsAndNoMonitors) {
  const auto devices = audio.devices();
  ASSERT_EQ(devices.size(), 2u);
  for (const AudioDevice& d : devices) {
    SCOPED_TRACE(d.name);
    EXPECT_TRUE(d.isDefault);
    EXPECT_EQ(d.name, d.isInput ? "zv_test_in" : "zv_test_out");
  }
}

TEST(PulseAudioSystem, WithoutAServerStreamsFailWithAReason) {
  PulseAudioSystem audio({.server = "unix:/nonexistent/zv/native", .timeoutMs = 1000});
  auto input = audio.makeInput();
  EXPECT_FALSE(input->format().isValid());
  EXPECT_FALSE(input->start(1024, {}).ok());
  auto output = audio.makeOutput({48000, 1, SampleFormat::float32});
  const AudioStatus played = output->start(480, {});
  EXPECT_FALSE(played.ok());
  EXPECT_FALSE(played.error.empty());
  EXPECT_TRUE(audio.devices().empty());
}

}  // namespace
}  // namespace zv
