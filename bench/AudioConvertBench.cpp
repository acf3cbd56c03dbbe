// Sample-rate conversion as the engine uses it: captured system audio from 48 kHz float to
// 16 kHz 16-bit, and the agent's 16 kHz speech up to 48 kHz, one 10 ms buffer at a time through a
// converter that keeps its history. The converter's own setting is measured beside libsoxr's
// recipes driven the same way (high quality linear-phase, high quality minimum-phase, quick), all
// in the same run. Counters per setting:
//   x_realtime      seconds of audio converted per second of CPU
//   x_copy_cpu      CPU time against a plain copy of the same buffers (taking turns)
//   held_ms         input the converter holds back, in ms: mean over the buffers of a second
//   held_max_ms     the most it held after any buffer
//   rejection_db    48 → 16 kHz: how far below a full-scale tone above 8 kHz (8.2 to 23.5 kHz)
//                   its alias lies in the output, the worst of those tones; 16 → 48 kHz: how far
//                   below a tone of 1, 4 or 7 kHz its images above 8 kHz lie, the worst of them

#include "platform/audio/SampleRateConverter.h"

#include "bench/Alternate.h"

#include <benchmark/benchmark.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace {

using zv::AudioFormat;
using zv::SampleFormat;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<float> tone(double rate, double frequency, double amplitude) {
  std::vector<float> out(static_cast<std::size_t>(rate));  // one second
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
  }
  return out;
}

// Amplitude of `frequency` in the last three quarters of `signal` (Hann window, one DFT bin).
double amplitudeAt(std::span<const float> signal, double rate, double frequency) {
  const std::size_t from = signal.size() / 4;
  const std::size_t n = signal.size() - from;
  double re = 0;
  double im = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n - 1));
    const double phase = 2 * M_PI * frequency * double(from + i) / rate;
    re += w * signal[from + i] * std::cos(phase);
    im += w * signal[from + i] * std::sin(phase);
  }
  return 2 * std::sqrt(re * re + im * im) / (double(n) * 0.5);
}

// One way of converting a stream of mono float buffers; `convert` appends the output of a buffer.
struct Stream {
  std::function<void(std::span<const float>, std::vector<float>&)> convert;
  std::shared_ptr<void> owner;
};
using Setting = std::function<Stream(double inRate, double outRate)>;

Stream ours(double inRate, double outRate) {
  std::shared_ptr<zv::SampleRateConverter> conv =
      zv::SampleRateConverter::create({inRate, 1, SampleFormat::float32}, {outRate, 1, SampleFormat::float32});
  return {[conv](std::span<const float> in, std::vector<float>& out) { conv->convertBuffer(std::as_bytes(in), out); },
          conv};
}

Setting soxrRecipe(unsigned long recipe, unsigned long flags) {
  return [recipe, flags](double inRate, double outRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(recipe, flags);
    std::shared_ptr<soxr> resampler(soxr_create(inRate, outRate, 1, nullptr, &io, &quality, nullptr), soxr_delete);
    auto block = std::make_shared<std::vector<float>>();
    return Stream{[resampler, block, ratio = outRate / inRate](std::span<const float> in, std::vector<float>& out) {
                    // As the converter drives soxr: feed all of it, take all it releases.
                    const float* pos = in.data();
                    std::size_t remaining = in.size();
                    for (;;) {
                      block->resize(std::size_t(double(remaining) * ratio) + 64);
                      std::size_t used = 0;
                      std::size_t made = 0;
                      soxr_process(resampler.get(), pos, remaining, &used, block->data(), block->size(), &made);
                      out.insert(out.end(), block->begin(), block->begin() + std::ptrdiff_t(made));
                      pos += used;
                      remaining -= used;
                      if ((remaining == 0 && made < block->size()) || (used == 0 && made == 0)) return;
                    }
                  },
                  resampler};
  };
}

struct Held {
  double meanMs = 0;
  double maxMs = 0;
};

// What the setting holds back after each 10 ms buffer of a second of speech-band audio.
Held held(const Setting& setting, double inRate, double outRate) {
  Stream stream = setting(inRate, outRate);
  const auto signal = tone(inRate, 440, 0.5);
  const std::size_t block = std::size_t(inRate / 100);
  std::vector<float> out;
  Held h;
  int counted = 0;
  for (std::size_t at = 0; at + block <= signal.size(); at += block) {
    stream.convert(std::span(signal).subspan(at, block), out);
    const double ms = (double(at + block) * outRate / inRate - double(out.size())) / outRate * 1000;
    if (at < signal.size() / 2) continue;  // past the start
    h.meanMs += ms;
    h.maxMs = std::max(h.maxMs, ms);
    ++counted;
  }
  h.meanMs /= counted;
  return h;
}

double rejectionDb(const Setting& setting, double inRate, double outRate) {
  double worst = 1e9;
  const auto measure = [&](double frequency, double amplitude, std::initializer_list<double> unwanted) {
    Stream stream = setting(inRate, outRate);
    const auto signal = tone(inRate, frequency, amplitude);
    std::vector<float> out;
    const std::size_t block = std::size_t(inRate / 100);
    for (std::size_t at = 0; at + block <= signal.size(); at += block) {
      stream.convert(std::span(signal).subspan(at, block), out);
    }
    for (double f : unwanted) {
      if (f <= 0 || f >= outRate / 2) continue;
      const double level = amplitudeAt(out, outRate, f) / amplitude;
      worst = std::min(worst, -20 * std::log10(std::max(level, 1e-12)));
    }
  };
  if (outRate < inRate) {
    for (double f : {8200.0, 9000.0, 10000.0, 12000.0, 16000.0, 20000.0, 23500.0}) {
      const double folded = std::fmod(f, outRate);
      measure(f, 1.0, {std::min(folded, outRate - folded)});
    }
  } else {
    for (double f : {1000.0, 4000.0, 7000.0}) {
      measure(f, 0.9, {inRate - f, inRate + f, 2 * inRate - f, 2 * inRate + f});
    }
  }
  return worst;
}

// Converts one second of audio and copies the same second, buffer by buffer, taking turns within
// each iteration so that drift of the machine's speed moves both alike.
void measureSetting(benchmark::State& state, const Setting& setting, double inRate, double outRate) {
  const auto signal = tone(inRate, 440, 0.5);
  const std::size_t block = std::size_t(inRate / 100);  // 10 ms
  Stream stream = setting(inRate, outRate);
  std::vector<float> produced;
  std::vector<float> copied(signal.size());
  const auto convert = [&] {
    const double t0 = cpuSeconds();
    for (std::size_t at = 0; at < signal.size(); at += block) {
      produced.clear();
      stream.convert(std::span(signal).subspan(at, block), produced);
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
  const double seconds = double(state.iterations());
  state.counters["x_realtime"] = turns.measured > 0 ? seconds / turns.measured : 0;
  state.counters["x_copy_cpu"] = turns.ratio();
  const Held h = held(setting, inRate, outRate);
  state.counters["held_ms"] = h.meanMs;
  state.counters["held_max_ms"] = h.maxMs;
  state.counters["rejection_db"] = rejectionDb(setting, inRate, outRate);
}

void registerAll() {
  struct Named {
    const char* name;
    Setting setting;
  };
  const Named settings[] = {
      {"ours", ours},
      {"soxr_hq", soxrRecipe(SOXR_HQ, SOXR_LINEAR_PHASE)},
      {"soxr_hq_minphase", soxrRecipe(SOXR_HQ, SOXR_MINIMUM_PHASE)},
      {"soxr_quick", soxrRecipe(SOXR_QQ, 0)},
  };
  struct Direction {
    const char* name;
    double in;
    double out;
  };
  for (const Direction d : {Direction{"48k_to_16k", 48000, 16000}, Direction{"16k_to_48k", 16000, 48000}}) {
    for (const Named& s : settings) {
      benchmark::RegisterBenchmark((std::string("BM_Convert/") + d.name + "/" + s.name).c_str(),
                                   [setting = s.setting, d](benchmark::State& state) {
                                     measureSetting(state, setting, d.in, d.out);
                                   });
    }
  }
}

// The engine's own path for captured audio: 48 kHz float in, 16-bit out.
void BM_Convert48kFloatTo16kInt16(benchmark::State& state) {
  const auto signal = tone(48000, 440, 0.5);
  auto conv = zv::SampleRateConverter::create({48000, 1, SampleFormat::float32}, {16000, 1, SampleFormat::int16});
  std::vector<std::int16_t> produced;
  double cpu = 0;
  for (auto _ : state) {
    const double t0 = cpuSeconds();
    for (std::size_t at = 0; at < signal.size(); at += 480) {
      produced.clear();
      conv->convertBuffer(std::as_bytes(std::span(signal).subspan(at, 480)), produced);
      benchmark::DoNotOptimize(produced.data());
    }
    cpu += cpuSeconds() - t0;
  }
  state.counters["x_realtime"] = cpu > 0 ? double(state.iterations()) / cpu : 0;
}
BENCHMARK(BM_Convert48kFloatTo16kInt16);

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
