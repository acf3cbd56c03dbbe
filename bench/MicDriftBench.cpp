// The latency the real-microphone passthrough holds over an hour of a meeting whose microphone
// runs on a clock of its own, in simulated time: the microphone drifts from the virtual device by
// the given parts per million, and the same hour runs again without correction (the microphone's
// buffers pushed straight into the ring writer's queue) as the baseline.
// Counters (ms of audio queued beyond the ring's 200 ms lead, after the first 10 s):
// held_mean_ms, held_max_ms, held_end_ms and held_silent_frames (zeros written because the queue
// ran dry); the same for the baseline as uncorrected_*; end_vs_uncorrected = held_end /
// uncorrected_end.

#include "tests/support/MicDriftSimulation.h"
#include "bench/QtBenchMain.h"

#include <benchmark/benchmark.h>

namespace {

constexpr double kSeconds = 3600;
constexpr double kSettleSeconds = 10;

void BM_MicDriftOverAnHour(benchmark::State& state) {
  const double drift = double(state.range(0)) * 1e-6;
  zv::test::MicDriftSimulation::Figures held;
  zv::test::MicDriftSimulation::Figures uncorrected;
  for (auto _ : state) {
    held = zv::test::MicDriftSimulation(drift, true).run(kSeconds, kSettleSeconds);
    uncorrected = zv::test::MicDriftSimulation(drift, false).run(kSeconds, kSettleSeconds);
  }
  state.counters["held_mean_ms"] = held.meanQueueMs;
  state.counters["held_max_ms"] = held.maxQueueMs;
  state.counters["held_end_ms"] = held.endQueueMs;
  state.counters["held_silent_frames"] = double(held.silentFrames);
  state.counters["uncorrected_mean_ms"] = uncorrected.meanQueueMs;
  state.counters["uncorrected_end_ms"] = uncorrected.endQueueMs;
  state.counters["uncorrected_silent_frames"] = double(uncorrected.silentFrames);
  state.counters["end_vs_uncorrected"] = uncorrected.endQueueMs > 0 ? held.endQueueMs / uncorrected.endQueueMs : 0;
}
// Drift in parts per million: 0.5 % either way, a typical few hundred, and none.
BENCHMARK(BM_MicDriftOverAnHour)
    ->Arg(-5000)
    ->Arg(-300)
    ->Arg(0)
    ->Arg(300)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return zv::bench::runWithQtApplication(argc, argv, zv::bench::AppLogs::hidden);
}
