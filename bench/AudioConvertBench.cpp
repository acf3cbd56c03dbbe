// Sample-rate conversion as the engine uses it: captured system audio from 48 kHz float to
// 16 kHz 16-bit, and the agent's 16 kHz speech up to 48 kHz, one 10 ms buffer at a time through a
// converter that keeps its history. Counters: seconds of audio converted per second of CPU, the
// same for a plain copy of the same samples in the same buffers (measured in the same run), and
// how many times the copy's CPU time the conversion takes.

#include "platform/audio/SampleRateConverter.h"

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

// CPU seconds that copying one second of `in`, buffer by buffer, takes.
double copyCpuPerAudioSecond(const std::vector<float>& in, std::size_t block) {
  std::vector<float> out(in.size());
  constexpr int kRounds = 2000;
  const double start = cpuSeconds();
  for (int r = 0; r < kRounds; ++r) {
    for (std::size_t at = 0; at < in.size(); at += block) {
      std::memcpy(out.data() + at, in.data() + at, block * sizeof(float));
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  return (cpuSeconds() - start) / kRounds;
}

template <class T>
void convertSecondByBuffers(benchmark::State& state, AudioFormat in, AudioFormat out) {
  const auto signal = tone(in.sampleRate);
  const std::size_t block = std::size_t(in.sampleRate / 100);  // 10 ms
  auto conv = zv::SampleRateConverter::create(in, out);
  std::vector<T> produced;
  const double start = cpuSeconds();
  for (auto _ : state) {
    for (std::size_t at = 0; at < signal.size(); at += block) {
      produced.clear();
      conv->convertBuffer(std::as_bytes(std::span(signal).subspan(at, block)), produced);
      benchmark::DoNotOptimize(produced.data());
    }
  }
  const double convertPerSecond = (cpuSeconds() - start) / double(state.iterations());
  const double copyPerSecond = copyCpuPerAudioSecond(signal, block);
  state.counters["audio_s_per_cpu_s"] = 1.0 / convertPerSecond;
  state.counters["copy_audio_s_per_cpu_s"] = 1.0 / copyPerSecond;
  state.counters["x_copy_cpu"] = convertPerSecond / copyPerSecond;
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
