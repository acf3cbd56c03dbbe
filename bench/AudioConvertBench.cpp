// Sample-rate conversion as the engine uses it: captured system audio from 48 kHz float to
// 16 kHz 16-bit, and the agent's 16 kHz speech up to 48 kHz, one 10 ms buffer at a time through a
// converter that keeps its history. Counters: seconds of audio converted per second of CPU, the
// same for a plain copy of the same samples in the same buffers (the two taking turns within each
// iteration), and how many times the copy's CPU time the conversion takes.

#include "platform/audio/SampleRateConverter.h"

#include "bench/Alternate.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using zv::AudioFormat;
using zv::SampleFormat;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<float> tone(double rate) {
  std::vector<float> out(static_cast<std::size_t>(rate));  // one second
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = float(0.5 * std::sin(2 * M_PI * 440 * double(i) / rate));
  return out;
}

// Converts one second of audio and copies the same second, buffer by buffer, taking turns within
// each iteration so that drift of the machine's speed moves both alike.
template <class T>
void convertSecondByBuffers(benchmark::State& state, AudioFormat in, AudioFormat out) {
  const auto signal = tone(in.sampleRate);
  const std::size_t block = std::size_t(in.sampleRate / 100);  // 10 ms
  auto conv = zv::SampleRateConverter::create(in, out);
  std::vector<T> produced;
  std::vector<float> copied(signal.size());
  const auto convert = [&] {
    const double t0 = cpuSeconds();
    for (std::size_t at = 0; at < signal.size(); at += block) {
      produced.clear();
      conv->convertBuffer(std::as_bytes(std::span(signal).subspan(at, block)), produced);
      benchmark::DoNotOptimize(produced.data());
    }
    return cpuSeconds() - t0;
  };
  const auto copy = [&] {
    const double t0 = cpuSeconds();
    for (std::size_t at = 0; at < signal.size(); at += block) {
      std::memcpy(copied.data() + at, signal.data() + at, block * sizeof(float));
      benchmark::DoNotOptimize(copied.data());
      benchmark::ClobberMemory();
    }
    return cpuSeconds() - t0;
  };
  zv::bench::Alternation turns;
  turns.run(state, convert, copy);
  const double convertCpu = turns.measured;
  const double copyCpu = turns.baseline;
  const double seconds = double(state.iterations());
  state.counters["audio_s_per_cpu_s"] = convertCpu > 0 ? seconds / convertCpu : 0;
  state.counters["copy_audio_s_per_cpu_s"] = copyCpu > 0 ? seconds / copyCpu : 0;
  state.counters["x_copy_cpu"] = copyCpu > 0 ? convertCpu / copyCpu : 0;
}

void BM_Convert48kFloatTo16kInt16(benchmark::State& state) {
  convertSecondByBuffers<std::int16_t>(state, {48000, 1, SampleFormat::float32}, {16000, 1, SampleFormat::int16});
}
BENCHMARK(BM_Convert48kFloatTo16kInt16);

void BM_Convert16kTo48kFloat(benchmark::State& state) {
  convertSecondByBuffers<float>(state, {16000, 1, SampleFormat::float32}, {48000, 1, SampleFormat::float32});
}
BENCHMARK(BM_Convert16kTo48kFloat);

}  // namespace

BENCHMARK_MAIN();
