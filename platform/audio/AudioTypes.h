#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zv {

// Sample formats the audio layer and the converters know. `other` stands for anything else a
// source may hand over (for example 24-bit or 32-bit integer); converters refuse it.
enum class SampleFormat { float32, int16, other };

// The format of interleaved PCM: samples of `sampleFormat` in the machine's byte order, `channels`
// samples per frame, `sampleRate` frames per second. A rate or channel count of 0 means unknown
// (for example no input device).
struct AudioFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  SampleFormat sampleFormat = SampleFormat::float32;

  bool isValid() const { return sampleRate > 0 && channels > 0 && sampleFormat != SampleFormat::other; }
  std::size_t bytesPerFrame() const {
    const std::size_t bytes = sampleFormat == SampleFormat::int16 ? 2 : 4;
    return bytes * channels;
  }
  bool operator==(const AudioFormat&) const = default;
};

// Outcome of an audio operation: success, or a failure with a readable reason.
struct AudioStatus {
  std::string error;

  static AudioStatus success() { return {}; }
  static AudioStatus failure(std::string reason) { return {reason.empty() ? "unknown error" : std::move(reason)}; }
  bool ok() const { return error.empty(); }
};

// One buffer of captured system output, as its source delivered it. `bytes` holds interleaved
// frames in `format`; a trailing partial frame counts for nothing.
struct CapturedBuffer {
  AudioFormat format;
  std::vector<std::byte> bytes;

  std::uint32_t frames() const {
    const std::size_t bpf = format.bytesPerFrame();
    return bpf ? static_cast<std::uint32_t>(bytes.size() / bpf) : 0;
  }
};

}  // namespace zv
