// Cost of echo cancellation per 10 ms frame at 16 kHz: one render and one capture frame, as the
// self-test feeds them, against a plain copy of the same two frames in the same run. The
// "realtime" counter is CPU time per frame divided by the 10 ms the frame lasts.

#include "engine/apm/apm.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <numbers>
#include <random>
#include <vector>

namespace {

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

double threadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU time spent since `start` per 10 ms frame, as a fraction of the frame's 10 ms (printed with
// an SI prefix: "3m" is 0.3 % of real time).
void reportRealTime(benchmark::State& state, double start) {
  const double cpuSeconds = threadCpuSeconds() - start;
  state.counters["realtime"] = cpuSeconds / (static_cast<double>(state.iterations()) * 0.010);
}

void BM_CopyFrame(benchmark::State& state) {
  const Audio audio;
  int16_t played[kFrame], cleaned[kFrame];
  size_t at = 0;
  const double start = threadCpuSeconds();
  for (auto _ : state) {
    std::memcpy(played, audio.played.data() + at, sizeof played);
    std::memcpy(cleaned, audio.heard.data() + at, sizeof cleaned);
    benchmark::DoNotOptimize(played);
    benchmark::DoNotOptimize(cleaned);
    benchmark::ClobberMemory();
    at = (at + kFrame) % audio.heard.size();
  }
  reportRealTime(state, start);
}
BENCHMARK(BM_CopyFrame);

void BM_EchoCancelFrame(benchmark::State& state) {
  const Audio audio;
  apm_handle* apm = apm_create(kRate, 1);
  if (!apm) {
    state.SkipWithError("apm_create failed");
    return;
  }
  int16_t cleaned[kFrame];
  size_t at = 0;
  const double start = threadCpuSeconds();
  for (auto _ : state) {
    const int32_t render = apm_process_render(apm, audio.played.data() + at, kFrame);
    const int32_t capture = apm_process_capture(apm, audio.heard.data() + at, cleaned, kFrame);
    if (render != 0 || capture != 0) {
      state.SkipWithError("frame refused");
      break;
    }
    benchmark::DoNotOptimize(cleaned);
    at = (at + kFrame) % audio.heard.size();
  }
  reportRealTime(state, start);
  apm_destroy(apm);
}
BENCHMARK(BM_EchoCancelFrame);

}  // namespace

BENCHMARK_MAIN();
