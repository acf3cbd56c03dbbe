#include "platform/audio/SampleRateConverter.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace zv {

namespace {

// out[n] = Σ_s Σ_i r[s·taps + i]·x[s][n + i] for n < count, i < taps, s < streams: each stream
// holds taps − 1 samples of history before the count new ones.
//
// Vectorised across n, `Lanes` outputs to a vector and `Blocks` neighbouring vectors at a time, so
// that enough independent sums are in flight to keep the multiply-add units busy. The taps are
// taken in `Order` interleaved classes (i = o, o + Order, o + 2·Order, …): with Order = Lanes,
// the input a block needs for tap i + Lanes is what its right-hand neighbour used for tap i, so
// the blocks pass their vectors along and each step loads one new vector instead of `Blocks`
// (unaligned loads, not the arithmetic, are what limits this loop otherwise). Every output is
// summed in that same order however it is reached (a whole group, a single vector, one value), so
// a signal comes out the same whichever buffers it arrives in.
template <std::size_t Lanes, std::size_t Blocks, std::size_t Order>
[[gnu::always_inline]] inline void correlateAt(const float* const* x, std::size_t streams, const float* r,
                                               std::size_t taps, float* out, std::size_t n) {
  static_assert(Blocks == 1 || Order == Lanes, "passing vectors along needs one class per lane");
  using Vec [[gnu::vector_size(Lanes * sizeof(float))]] = float;
  Vec a[Blocks] = {};
  for (std::size_t s = 0; s < streams; ++s) {
    const float* xs = x[s] + n;
    const float* rs = r + s * taps;
    for (std::size_t o = 0; o < Order && o < taps; ++o) {
      Vec w[Blocks];  // w[b] = xs[j + b·Lanes …] for the tap j at hand
#pragma GCC unroll 16
      for (std::size_t b = 0; b < Blocks; ++b) std::memcpy(&w[b], xs + o + b * Lanes, sizeof w[b]);
      for (std::size_t j = o;; j += Order) {
        const float c = rs[j];
#pragma GCC unroll 16
        for (std::size_t b = 0; b < Blocks; ++b) a[b] += c * w[b];
        if (j + Order >= taps) break;
#pragma GCC unroll 16
        for (std::size_t b = 0; b + 1 < Blocks; ++b) w[b] = w[b + 1];
        std::memcpy(&w[Blocks - 1], xs + j + Order + (Blocks - 1) * Lanes, sizeof w[0]);
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t b = 0; b < Blocks; ++b) std::memcpy(out + n + b * Lanes, &a[b], sizeof a[b]);
}

template <std::size_t Lanes, std::size_t Blocks>
[[gnu::always_inline]] inline void correlateWith(const float* const* x, std::size_t streams, const float* r,
                                                 std::size_t taps, float* out, std::size_t count) {
  // Whole groups, then a last group ending at `count` that overlaps the one before (its outputs
  // come out the same again) rather than a slow tail of single vectors.
  constexpr std::size_t group = Lanes * Blocks;
  std::size_t n = 0;
  if (count >= group) {
    for (; n + group <= count; n += group) correlateAt<Lanes, Blocks, Lanes>(x, streams, r, taps, out, n);
    if (n < count) correlateAt<Lanes, Blocks, Lanes>(x, streams, r, taps, out, count - group);
    return;
  }
  for (; n + Lanes <= count; n += Lanes) correlateAt<Lanes, 1, Lanes>(x, streams, r, taps, out, n);
  if (n == count) return;
  if (count >= Lanes) {
    correlateAt<Lanes, 1, Lanes>(x, streams, r, taps, out, count - Lanes);
    return;
  }
  for (; n < count; ++n) correlateAt<1, 1, Lanes>(x, streams, r, taps, out, n);
}

using Correlate = void (*)(const float* const* x, std::size_t streams, const float* r, std::size_t taps, float* out,
                           std::size_t count);

// The kernel compiled for the baseline, for AVX2 with FMA and for AVX-512, each with as many
// blocks as its registers hold (twice Blocks vectors and a coefficient: 16 registers below
// AVX-512, 32 with it); AVX-512's groups of 80 outputs divide a 10 ms buffer at 16 kHz exactly.
// create() picks the processor's best, asking the processor when it runs (unlike an ifunc
// resolver, which runs before the sanitizers' runtimes are ready, this is safe under them).
void correlateBaseline(const float* const* x, std::size_t streams, const float* r, std::size_t taps, float* out,
                       std::size_t count) {
  correlateWith<4, 7>(x, streams, r, taps, out, count);
}

#if defined(__x86_64__)
[[gnu::target("avx2,fma")]] void correlateAvx2(const float* const* x, std::size_t streams, const float* r,
                                              std::size_t taps, float* out, std::size_t count) {
  correlateWith<8, 7>(x, streams, r, taps, out, count);
}
[[gnu::target("avx512f")]] void correlateAvx512(const float* const* x, std::size_t streams, const float* r,
                                               std::size_t taps, float* out, std::size_t count) {
  correlateWith<16, 5>(x, streams, r, taps, out, count);
}
#endif

// The function that `kernel` names, or nullptr when this processor can't run it.
Correlate correlateFor(SampleRateConverter::Kernel kernel) {
  using Kernel = SampleRateConverter::Kernel;
#if defined(__x86_64__)
  __builtin_cpu_init();  // a static initialiser may call this before libgcc's own ran
  switch (kernel) {
    case Kernel::avx512:
      return __builtin_cpu_supports("avx512f") ? correlateAvx512 : nullptr;
    case Kernel::avx2Fma:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? correlateAvx2 : nullptr;
    case Kernel::baseline:
      break;
  }
#endif
  return kernel == Kernel::baseline ? correlateBaseline : nullptr;
}

SampleRateConverter::Kernel bestKernel() {
  using Kernel = SampleRateConverter::Kernel;
  static const Kernel best = [] {
    for (Kernel kernel : {Kernel::avx512, Kernel::avx2Fma}) {
      if (correlateFor(kernel)) return kernel;
    }
    return Kernel::baseline;
  }();
  return best;
}

// Modified Bessel function of the first kind, order 0 (for the Kaiser window).
double besselI0(double x) {
  double sum = 1;
  double term = 1;
  for (int k = 1; k < 200 && term > 1e-12 * sum; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// 16-bit output is written in the machine's order, which the wire format takes as little-endian.
static_assert(std::endian::native == std::endian::little);

// soxr's own float → int16 scaling, with clipping.
std::int16_t toInt16(float x) {
  const float scaled = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

// A linear-phase polyphase FIR resampler for rates R times apart (R whole), either way. The low-pass
// runs at the higher rate and is split into R phases of K taps: going up, each input sample yields
// R outputs, one per phase; going down, the input is dealt into R streams (sample R·m − p to stream
// p) whose filtered sums make one output. Each phase is a plain correlation over a stream that
// keeps its last K − 1 samples, so output appears with the input, late by the filter's group delay
// alone.
class PolyphaseFir {
 public:
  static constexpr int kMaxRatio = 32;
  // Stopband attenuation, and the passband's end as a share of the lower rate's Nyquist frequency
  // (the stopband starts at that Nyquist frequency).
  static constexpr double kAttenuationDb = 90;
  static constexpr double kPassbandEnd = 0.875;

  // nullptr unless one rate is a whole multiple (2 to kMaxRatio) of the other. Filters with
  // `correlate`.
  static std::unique_ptr<PolyphaseFir> create(double inRate, double outRate, Correlate correlate) {
    const double high = std::max(inRate, outRate);
    const double low = std::min(inRate, outRate);
    const double ratio = high / low;
    if (ratio != std::floor(ratio) || ratio < 2 || ratio > kMaxRatio) return nullptr;
    return std::unique_ptr<PolyphaseFir>(new PolyphaseFir(outRate > inRate, std::size_t(ratio), low, correlate));
  }

  // Output frames by which the output lags the input.
  std::int64_t delayFrames() const { return delay_; }

  // Appends the output that `in` completes to `out`.
  void process(std::span<const float> in, std::vector<float>& out) {
    const std::size_t r = ratio_;
    if (up_) {
      std::vector<float>& stream = stream_[0];
      stream.insert(stream.end(), in.begin(), in.end());
      const std::size_t count = in.size();
      phaseOut_.resize(count * r);
      const float* x = stream.data();
      for (std::size_t p = 0; p < r; ++p) correlate_(&x, 1, phase(p), taps_, phaseOut_.data() + p * count, count);
      const std::size_t at = out.size();
      out.resize(at + count * r);
      float* interleaved = out.data() + at;
      for (std::size_t n = 0; n < count; ++n, interleaved += r) {
        const float* phased = phaseOut_.data() + n;
        for (std::size_t p = 0; p < r; ++p) interleaved[p] = phased[p * count];
      }
      keepHistory(stream);
      return;
    }
    pending_.insert(pending_.end(), in.begin(), in.end());
    const std::size_t count = pending_.size() / r;
    if (count == 0) return;
    // Frame by frame, reading the input in order.
    float* dealt[kMaxRatio];
    for (std::size_t p = 0; p < r; ++p) {
      std::vector<float>& stream = stream_[p];
      const std::size_t filled = stream.size();
      stream.resize(filled + count);
      streamData_[p] = stream.data();
      dealt[p] = stream.data() + filled;
    }
    for (std::size_t m = 0; m < count; ++m) {
      const float* frame = pending_.data() + m * r;
      for (std::size_t p = 0; p < r; ++p) dealt[p][m] = frame[r - 1 - p];
    }
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(count * r));
    const std::size_t at = out.size();
    out.resize(at + count);
    correlate_(streamData_.data(), r, coefficients_.data(), taps_, out.data() + at, count);
    for (std::vector<float>& stream : stream_) keepHistory(stream);
  }

 private:
  PolyphaseFir(bool up, std::size_t ratio, double lowRate, Correlate correlate)
      : up_(up), ratio_(ratio), correlate_(correlate) {
    // Kaiser's estimates of the window's shape and length for the attenuation over the
    // transition band, at the higher rate; the length is made 2·R·m + 1 so that the group delay,
    // (N − 1) / 2 samples of the higher rate, is a whole number of output frames.
    const double highRate = lowRate * double(ratio);
    const double stop = lowRate / 2;
    const double pass = kPassbandEnd * stop;
    const double beta = 0.1102 * (kAttenuationDb - 8.7);
    const double width = 2 * M_PI * (stop - pass) / highRate;
    const auto estimate = std::size_t(std::ceil((kAttenuationDb - 8) / (2.285 * width)));
    const std::size_t half = (estimate + 2 * ratio - 1) / (2 * ratio) * ratio;
    const std::size_t length = 2 * half + 1;
    taps_ = (length + ratio - 1) / ratio;
    delay_ = std::int64_t(up ? half : half / ratio);

    const double cutoff = (pass + stop) / 2 / highRate;  // cycles per sample
    std::vector<double> h(taps_ * ratio, 0.0);           // zeros past `length`
    for (std::size_t n = 0; n < length; ++n) {
      const double t = double(n) - double(half);
      const double sinc = t == 0 ? 2 * cutoff : std::sin(2 * M_PI * cutoff * t) / (M_PI * t);
      const double w = double(n) / double(half) - 1;
      h[n] = sinc * besselI0(beta * std::sqrt(std::max(0.0, 1 - w * w))) / besselI0(beta);
    }
    // Unit gain at 0 Hz: going up, each phase stands for R − 1 zeros between the input samples.
    const double dc = std::accumulate(h.begin(), h.end(), 0.0);
    const double gain = (up ? double(ratio) : 1.0) / dc;
    // Phase p holds taps h[p + R·j], reversed for the correlation.
    coefficients_.resize(taps_ * ratio);
    for (std::size_t p = 0; p < ratio; ++p) {
      for (std::size_t j = 0; j < taps_; ++j) coefficients_[p * taps_ + (taps_ - 1 - j)] = float(h[p + ratio * j] * gain);
    }
    stream_.assign(up ? 1 : ratio, std::vector<float>(taps_ - 1, 0.0f));
    streamData_.resize(stream_.size());
    // Going down, output m takes input R·m and the R − 1 before it: zeros before the first.
    if (!up) pending_.assign(ratio - 1, 0.0f);
  }

  const float* phase(std::size_t p) const { return coefficients_.data() + p * taps_; }
  void keepHistory(std::vector<float>& stream) const {
    stream.erase(stream.begin(), stream.end() - std::ptrdiff_t(taps_ - 1));
  }

  const bool up_;
  const std::size_t ratio_;
  const Correlate correlate_;
  std::size_t taps_ = 0;
  std::int64_t delay_ = 0;
  std::vector<float> coefficients_;
  std::vector<std::vector<float>> stream_;  // per stream: K − 1 samples of history, then new ones
  std::vector<float> pending_;              // going down: input not yet making a whole output
  std::vector<const float*> streamData_;
  std::vector<float> phaseOut_;  // going up: each phase's output before interleaving
};

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(AudioFormat input, AudioFormat output) {
  return create(input, output, bestKernel());
}

bool SampleRateConverter::canRun(Kernel kernel) { return correlateFor(kernel) != nullptr; }

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(AudioFormat input, AudioFormat output, Kernel kernel) {
  const Correlate correlate = correlateFor(kernel);
  if (!correlate || !input.isValid() || !output.isValid() || output.channels != 1) return nullptr;
  soxr* resampler = nullptr;
  std::unique_ptr<PolyphaseFir> fir;
  if (input.sampleRate != output.sampleRate) fir = PolyphaseFir::create(input.sampleRate, output.sampleRate, correlate);
  if (input.sampleRate != output.sampleRate && !fir) {
    // Float in and out, with 16-bit output made here: libsoxr 0.1.3 shares filter state between
    // resamplers of the same rates and keeps the output scaling of the first one made, so a
    // float resampler made after an int16 one (or the other way round) would be 32768 times off.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_MINIMUM_PHASE);
    soxr_error_t error = nullptr;
    resampler = soxr_create(input.sampleRate, output.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler) return nullptr;
  }
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(input, output, resampler, std::move(fir)));
}

SampleRateConverter::SampleRateConverter(AudioFormat input, AudioFormat output, soxr* resampler,
                                         std::unique_ptr<PolyphaseFir> fir)
    : input_(input), output_(output), resampler_(resampler), fir_(std::move(fir)) {
  // Output is aligned with the input, as soxr's: the filter's delay is held back, not played.
  if (fir_) skip_ = fir_->delayFrames();
}

SampleRateConverter::~SampleRateConverter() {
  if (resampler_) soxr_delete(resampler_);
}

std::optional<std::size_t> SampleRateConverter::convert(const InputCallback& input, std::vector<float>& out) {
  if (output_.sampleFormat != SampleFormat::float32) return std::nullopt;
  return convertTo(input, out);
}

std::optional<std::size_t> SampleRateConverter::convert(const InputCallback& input, std::vector<std::int16_t>& out) {
  if (output_.sampleFormat != SampleFormat::int16) return std::nullopt;
  return convertTo(input, out);
}

std::span<const float> SampleRateConverter::toMonoFloat(std::span<const std::byte> bytes) {
  const std::size_t channels = input_.channels;
  const std::size_t frames = bytes.size() / input_.bytesPerFrame();
  if (input_.sampleFormat == SampleFormat::float32 && channels == 1 &&
      reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0) {
    return {reinterpret_cast<const float*>(bytes.data()), frames};
  }
  mono_.resize(frames);
  const float gain = 1.0f / static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (std::size_t c = 0; c < channels; ++c) {
      const std::size_t i = f * channels + c;
      if (input_.sampleFormat == SampleFormat::float32) {
        float v;
        std::memcpy(&v, bytes.data() + i * sizeof(float), sizeof v);
        sum += v;
      } else {
        std::int16_t v;
        std::memcpy(&v, bytes.data() + i * sizeof(std::int16_t), sizeof v);
        sum += static_cast<float>(v) / 32768.0f;
      }
    }
    mono_[f] = sum * gain;
  }
  return mono_;
}

template <class T>
void SampleRateConverter::emit(std::span<const float> block, std::vector<T>& out) {
  const auto skipped = static_cast<std::size_t>(std::min<std::int64_t>(skip_, std::int64_t(block.size())));
  skip_ -= std::int64_t(skipped);
  block = block.subspan(skipped);
  framesOut_ += std::int64_t(block.size());
  if constexpr (std::is_same_v<T, float>) {
    out.insert(out.end(), block.begin(), block.end());
  } else {
    for (float x : block) out.push_back(toInt16(x));
  }
}

template <class Take>
bool SampleRateConverter::process(std::span<const float> mono, Take take) {
  // Feed the whole buffer and take all the output it releases. soxr may stop short when the
  // output block is full; the loop then goes on with the rest (an empty input is not an end of
  // stream to soxr_process as long as the pointer is not null).
  if (fir_) {
    resampled_.clear();
    fir_->process(mono, resampled_);
    take(std::span<const float>(resampled_));
    return true;
  }
  static const float kNothing = 0;
  const double ratio = output_.sampleRate / input_.sampleRate;
  const float* pos = mono.data();
  std::size_t remaining = mono.size();
  for (;;) {
    const std::size_t block = static_cast<std::size_t>(static_cast<double>(remaining) * ratio) + 64;
    resampled_.resize(block);
    std::size_t used = 0;
    std::size_t made = 0;
    const soxr_error_t error =
        soxr_process(resampler_, remaining ? pos : &kNothing, remaining, &used, resampled_.data(), block, &made);
    if (error) return false;
    take(std::span<const float>(resampled_.data(), made));
    pos += used;
    remaining -= used;
    if (remaining == 0 && made < block) return true;
    if (used == 0 && made == 0) return true;
  }
}

template <class T>
std::optional<std::size_t> SampleRateConverter::convertTo(const InputCallback& input, std::vector<T>& out) {
  const std::size_t start = out.size();
  for (;;) {
    const Input in = input();
    if (in.status != InputStatus::haveData) break;
    const std::span<const float> mono = toMonoFloat(in.bytes);

    if (!resampler_ && !fir_) {
      emit(mono, out);
      continue;
    }
    framesIn_ += std::int64_t(mono.size());
    if (!process(mono, [&](std::span<const float> block) { emit(block, out); })) return std::nullopt;
  }
  return out.size() - start;
}

std::optional<std::size_t> SampleRateConverter::drain(std::vector<float>& out) {
  if (output_.sampleFormat != SampleFormat::float32) return std::nullopt;
  return drainTo(out);
}

std::optional<std::size_t> SampleRateConverter::drain(std::vector<std::int16_t>& out) {
  if (output_.sampleFormat != SampleFormat::int16) return std::nullopt;
  return drainTo(out);
}

template <class T>
std::optional<std::size_t> SampleRateConverter::drainTo(std::vector<T>& out) {
  const std::size_t start = out.size();
  if (!resampler_ && !fir_) return 0;
  const double ratio = output_.sampleRate / input_.sampleRate;
  const std::int64_t target = std::llround(double(framesIn_) * ratio);
  // Silence in 10 ms blocks until the held output is out; soxr holds far less than the bound.
  const std::vector<float> silence(static_cast<std::size_t>(input_.sampleRate / 100), 0.0f);
  std::int64_t fed = 0;
  std::int64_t surplus = 0;  // frames of the silence's own output, dropped here
  for (int i = 0; i < 100 && framesOut_ < target; ++i) {
    fed += std::int64_t(silence.size());
    const bool ok = process(silence, [&](std::span<const float> block) {
      // Frames still owed to earlier silence first, then the held input, then this silence.
      const std::size_t skipped = static_cast<std::size_t>(std::min<std::int64_t>(skip_, std::int64_t(block.size())));
      skip_ -= std::int64_t(skipped);
      block = block.subspan(skipped);
      const auto wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(target - framesOut_, 0, std::int64_t(block.size())));
      emit(block.first(wanted), out);
      surplus += std::int64_t(block.size() - wanted);
    });
    if (!ok) return std::nullopt;
  }
  // The silence is not input to deliver: what it still owes is dropped as it comes.
  skip_ += std::max<std::int64_t>(0, std::llround(double(fed) * ratio) - surplus);
  framesIn_ = std::llround(double(framesOut_) / ratio);
  return out.size() - start;
}

}  // namespace zv
