// Cost of echo cancellation per 10 ms frame at 16 kHz: one render and one capture frame, as the
// self-test feeds them, against a plain copy of the same two frames in the same run.

#include "engine/apm/apm.h"

#include "bench/Alternate.h"
#include "bench/CpuTime.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

namespace {

using zv::bench::threadCpuSeconds;

constexpr int kRate = 16000;
constexpr int32_t kFrame = kRate / 100;
constexpr size_t kFrames = 500;  // 5 s of audio, played in a loop

// Talk played to the speakers, and the microphone hearing it 120 ms later together with some
// near-end talk, so that every stage of the processor has work to do.
struct Audio {
  std::vector<int16_t> played, heard;

  Audio() : played(kFrames * kFrame), heard(kFrames * kFrame) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 3000.0);
    double lowPassed = 0;
    for (size_t i = 0; i < played.size(); ++i) {
      lowPassed += 0.3 * (noise(rng) - lowPassed);
      const double t = static_cast<double>(i) / kRate;
      played[i] = static_cast<int16_t>(lowPassed * std::sin(std::numbers::pi * std::fmod(t * 4, 1.0)));
      const double near = 1500 * std::sin(2 * std::numbers::pi * 180 * t) * (std::fmod(t, 2.0) < 1.0 ? 1 : 0);
      const double echo = i >= 1920 ? 0.4 * played[i - 1920] : 0.0;
      heard[i] = static_cast<int16_t>(near + echo);
    }
  }
};

constexpr int kBatch = 50;  // frames of each kind per turn (half a second of audio)

// Echo cancellation of a batch of frames and a plain copy of the same frames take turns within
// each iteration, so that drift of the machine's speed moves both alike. Counters: "realtime",
// CPU time per frame as a fraction of the frame's 10 ms (printed with an SI prefix: "3m" is 0.3 %
// of real time), the same for the copy, and "x_copy_cpu", the ratio of the two.
void BM_EchoCancelFrameAgainstCopy(benchmark::State& state) {
  const Audio audio;
  apm_handle* apm = apm_create(kRate, 1);
  if (!apm) {
    state.SkipWithError("apm_create failed");
    return;
  }
  int16_t played[kFrame], cleaned[kFrame];
  size_t at = 0;
  bool refused = false;
  const auto cancel = [&] {
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      const size_t frame = (at + size_t(i) * kFrame) % audio.heard.size();
      refused = refused || apm_process_render(apm, audio.played.data() + frame, kFrame) != 0 ||
                apm_process_capture(apm, audio.heard.data() + frame, cleaned, kFrame) != 0;
      benchmark::DoNotOptimize(cleaned);
    }
    return threadCpuSeconds() - t0;
  };
  const auto copy = [&] {
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      const size_t frame = (at + size_t(i) * kFrame) % audio.heard.size();
      std::memcpy(played, audio.played.data() + frame, sizeof played);
      std::memcpy(cleaned, audio.heard.data() + frame, sizeof cleaned);
      benchmark::DoNotOptimize(played);
      benchmark::DoNotOptimize(cleaned);
      benchmark::ClobberMemory();
    }
    return threadCpuSeconds() - t0;
  };
  zv::bench::Alternation turns;
  turns.run(
      state,
      [&] {
        const double cost = cancel();
        at = (at + size_t(kBatch) * kFrame) % audio.heard.size();
        return cost;
      },
      copy);
  const double cancelCpu = turns.measured;
  const double copyCpu = turns.baseline;
  apm_destroy(apm);
  if (refused) {
    state.SkipWithError("frame refused");
    return;
  }
  const double frames = double(state.iterations()) * kBatch;
  state.counters["realtime"] = cancelCpu / (frames * 0.010);
  state.counters["copy_realtime"] = copyCpu / (frames * 0.010);
  state.counters["x_copy_cpu"] = copyCpu > 0 ? cancelCpu / copyCpu : 0;
}
BENCHMARK(BM_EchoCancelFrameAgainstCopy);

}  // namespace

BENCHMARK_MAIN();
