#include "platform/audio/SampleRateConverter.h"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace zv {

namespace {

// 16-bit output is written in the machine's order, which the wire format takes as little-endian.
static_assert(std::endian::native == std::endian::little);

// soxr's own float → int16 scaling, with clipping.
std::int16_t toInt16(float x) {
  const float scaled = std::nearbyint(x * 32768.0f);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

std::unique_ptr<SampleRateConverter> SampleRateConverter::create(AudioFormat input, AudioFormat output) {
  if (!input.isValid() || !output.isValid() || output.channels != 1) return nullptr;
  soxr* resampler = nullptr;
  if (input.sampleRate != output.sampleRate) {
    // Float in and out, with 16-bit output made here: libsoxr 0.1.3 shares filter state between
    // resamplers of the same rates and keeps the output scaling of the first one made, so a
    // float resampler made after an int16 one (or the other way round) would be 32768 times off.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_MINIMUM_PHASE);
    soxr_error_t error = nullptr;
    resampler = soxr_create(input.sampleRate, output.sampleRate, 1, &error, &io, &quality, nullptr);
    if (error || !resampler) return nullptr;
  }
  return std::unique_ptr<SampleRateConverter>(new SampleRateConverter(input, output, resampler));
}

SampleRateConverter::SampleRateConverter(AudioFormat input, AudioFormat output, soxr* resampler)
    : input_(input), output_(output), resampler_(resampler) {}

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

    if (!resampler_) {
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
  if (!resampler_) return 0;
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
