#pragma once

#include "platform/audio/AudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct soxr;

namespace zv {

class PolyphaseFir;

// A streaming sample-rate converter on libsoxr, from any mono or multi-channel float32/int16
// input format to mono float32 or int16 at another rate. Channels are mixed down to mono by
// their average.
//
// Input reaches it through a callback: the caller hands over the buffer at hand on the first call
// and answers "no data now" on every later call. The stream is never ended or flushed, so the
// resampler's history carries over from one buffer to the next; a caller keeps one converter
// for as long as its input format stays the same and makes a new one when it changes.
//
// Quality and delay: where one rate is a whole multiple of the other (48 ↔ 16 kHz, the
// conversation's two directions; 48 ↔ 24, 32 ↔ 16, 96 → 48 …) a polyphase FIR of our own does the
// work, a linear-phase Kaiser-windowed low-pass that keeps 0–7/8 of the lower rate's Nyquist
// frequency (0–7 kHz at 16 kHz, the wideband speech band), rejects everything from that Nyquist
// frequency up by 90 dB, and holds back 2.9 ms each way. It
// works sample by sample, so that delay is all it holds. libsoxr's high-quality filters hold
// 12–21 ms (their minimum-phase variant is also slow at these ratios), and soxr filters in blocks
// that hold up to 20 ms more between buffers, which a live conversation pays on every turn.
// Other ratios (44.1 kHz devices) go through libsoxr's high-quality recipe with a minimum-phase
// filter, about half the delay of its linear-phase one. When the rates are equal no resampler is
// involved at all (no delay, no history).
//
// Threads: one thread at a time (a converter belongs to one tap thread or to the main thread).
class SampleRateConverter {
 public:
  enum class InputStatus { haveData, noDataNow };
  // What the input callback answers: with haveData, `bytes` holds interleaved frames in the
  // input format, valid until the next call; with noDataNow, the conversion ends for now.
  struct Input {
    InputStatus status = InputStatus::noDataNow;
    std::span<const std::byte> bytes;
  };
  using InputCallback = std::function<Input()>;

  // nullptr when either format can't be converted: invalid, `other` samples, or an output that
  // is not mono.
  static std::unique_ptr<SampleRateConverter> create(AudioFormat input, AudioFormat output);

  // The polyphase FIR's inner loop, compiled for the baseline processor, for AVX2 with FMA and for
  // AVX-512. create() above runs the best one this processor has; tests compare them.
  enum class Kernel { baseline, avx2Fma, avx512 };
  // Whether this processor can run `kernel` (the baseline always).
  static bool canRun(Kernel kernel);
  // As create() above, with the FIR (where one is used) running `kernel`; nullptr also when this
  // processor can't run it.
  static std::unique_ptr<SampleRateConverter> create(AudioFormat input, AudioFormat output, Kernel kernel);
  ~SampleRateConverter();
  SampleRateConverter(const SampleRateConverter&) = delete;
  SampleRateConverter& operator=(const SampleRateConverter&) = delete;

  const AudioFormat& inputFormat() const { return input_; }
  const AudioFormat& outputFormat() const { return output_; }

  // Pulls input until the callback answers noDataNow and appends every output frame the
  // resampler yields to `out`, whose element type must match the output format. Returns the
  // number of frames appended, or nullopt on a resampler error (what was appended stays).
  std::optional<std::size_t> convert(const InputCallback& input, std::vector<float>& out);
  std::optional<std::size_t> convert(const InputCallback& input, std::vector<std::int16_t>& out);

  // Brings out what the resampler still holds back of the input given so far (3 ms at the end of
  // a stretch of speech at 16 ↔ 48 kHz) by feeding it the silence of a pause, as the end of a stretch of
  // input calls for. The stream is not ended: afterwards the history is that silence, and the
  // output that the silence itself still owes is skipped, so the next buffer's frames follow
  // without a gap. Appends to `out` (element type as for convert()) the frames that bring the
  // output up to the input given so far; nothing when the rates are equal or nothing is held.
  // nullopt on a resampler error.
  std::optional<std::size_t> drain(std::vector<float>& out);
  std::optional<std::size_t> drain(std::vector<std::int16_t>& out);

  // One buffer through the callback above.
  template <class T>
  std::optional<std::size_t> convertBuffer(std::span<const std::byte> bytes, std::vector<T>& out) {
    bool handed = false;
    return convert(
        [&]() -> Input {
          if (handed) return {};
          handed = true;
          return {InputStatus::haveData, bytes};
        },
        out);
  }

 private:
  SampleRateConverter(AudioFormat input, AudioFormat output, soxr* resampler, std::unique_ptr<PolyphaseFir> fir);
  template <class T>
  std::optional<std::size_t> convertTo(const InputCallback& input, std::vector<T>& out);
  template <class T>
  std::optional<std::size_t> drainTo(std::vector<T>& out);
  // Feeds `mono` through the resampler and hands every frame it yields to `take`; false on error.
  template <class Take>
  bool process(std::span<const float> mono, Take take);
  // Appends the frames of `block` that are not skipped.
  template <class T>
  void emit(std::span<const float> block, std::vector<T>& out);
  // Mono float view of one input buffer (the buffer itself when it already is mono float).
  std::span<const float> toMonoFloat(std::span<const std::byte> bytes);

  const AudioFormat input_;
  const AudioFormat output_;
  // At most one of the two; neither when the rates are equal.
  soxr* const resampler_;
  const std::unique_ptr<PolyphaseFir> fir_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  // Frames of real input given, and frames handed to callers, since creation; drain() brings the
  // second up to the first times the rate ratio. `skip_`: output frames still owed for the silence
  // a drain fed, dropped as they come.
  std::int64_t framesIn_ = 0;
  std::int64_t framesOut_ = 0;
  std::int64_t skip_ = 0;
};

}  // namespace zv
