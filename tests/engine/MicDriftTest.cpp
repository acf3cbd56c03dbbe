#include "engine/RealMicPassthrough.h"

#include "tests/support/MicDriftSimulation.h"
#include "tests/support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zv {
namespace {

// An hour of a meeting with the microphone's clock off the device's by 0.5 % either way: the
// queue beyond the ring's lead stays near its 40 ms target, and never runs dry.
TEST(MicDrift, AnHourOnDriftingClocksHoldsTheQueueNearItsTargetWithoutGaps) {
  struct Row {
    const char* name;
    double drift;
  };
  const Row rows[] = {{"microphone 0.5 % fast", 0.005}, {"microphone 0.5 % slow", -0.005}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::MicDriftSimulation sim(row.drift, true);
    const auto f = sim.run(3600, 10);
    SCOPED_TRACE(testing::Message() << "queue ms: mean " << f.meanQueueMs << ", max " << f.maxQueueMs << ", end "
                                    << f.endQueueMs);
    EXPECT_NEAR(f.meanQueueMs, 40, 15);
    EXPECT_LT(f.maxQueueMs, 80);
    EXPECT_NEAR(f.endQueueMs, 40, 25);
    EXPECT_EQ(f.silentFrames, 0u);
  }
}

// The microphone's first sample may be far from zero: the corrected stream starts in silence and
// rises without a step, and a tone keeps its shape while the rate is corrected.
TEST(MicDrift, TheCorrectedStreamStartsWithoutAStepAndKeepsATonesShape) {
  MicDriftCorrector corrector;
  std::vector<float> out;
  std::uint64_t n = 0;
  const auto tone = [&](std::size_t frames) {
    std::vector<float> v(frames);
    for (float& s : v) s = float(0.25 * std::cos(2 * M_PI * 1000.0 * double(n++) / 48000.0));  // starts at 0.25
    return v;
  };
  corrector.process(tone(1024), 0, out);
  ASSERT_GE(out.size(), MicDriftCorrector::kTargetSamples);
  for (std::size_t k = 0; k < MicDriftCorrector::kTargetSamples; ++k) ASSERT_EQ(out[k], 0.0f) << k;
  // A queue 40 ms over its target: the rate moves to its 1 % limit.
  for (int i = 0; i < 100; ++i) corrector.process(tone(1024), MicDriftCorrector::kTargetSamples + 1920, out);
  EXPECT_DOUBLE_EQ(corrector.step(), 1.0 + MicDriftCorrector::kMaxAdjust);

  // A 1 kHz tone at 0.25 moves by at most 0.033 from one sample to the next; a click by far more.
  float largestStep = 0;
  for (std::size_t k = 1; k < out.size(); ++k) largestStep = std::max(largestStep, std::abs(out[k] - out[k - 1]));
  EXPECT_LT(largestStep, 0.034f);
  // Played 1 % faster the tone is at 1010 Hz, as loud as before.
  const std::span<const float> last = std::span<const float>(out).last(48000);
  EXPECT_NEAR(test::amplitudeAt(last, 48000, 1010), 0.25, 0.005);
  EXPECT_LT(test::amplitudeAt(last, 48000, 1000), 0.05);
}

}  // namespace
}  // namespace zv
