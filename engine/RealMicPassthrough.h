#pragma once

#include "model/MicMode.h"
#include "engine/Publisher.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/SampleRateConverter.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zv {

class AudioBridge;

// Holds the ring writer's queue of microphone audio near a small target, although the microphone
// and the virtual device run on clocks of their own: a few hundred parts per million apart is
// common, and a queue fed by one and drained by the other would otherwise grow by seconds an
// hour (or run dry and click).
//
// It resamples rather than drops: leaving out samples of a live voice clicks or clips syllables,
// while playing it up to 1 % faster or slower is not heard (speech keeps its words, and a pitch
// change of at most 17 cents stays below what a listener notices). The correction is a cubic
// interpolation on the 48 kHz stream at a ratio that a proportional controller sets from the
// queue's smoothed length: it adds two samples of delay and very little CPU, where a second
// resampler stage or a variable-rate filter would add milliseconds. Only a queue far beyond what
// resampling absorbs (half a second, after a stall or while no device reads the ring) is
// dropped, by the caller.
//
// Starting (the first buffer, and the first after reset()) puts the queue at its target with
// silence and fades the microphone in over 10 ms, so that the start is not heard as a click and
// the first scheduling jitter does not run the queue dry.
//
// One thread at a time.
class MicDriftCorrector {
 public:
  static constexpr std::size_t kTargetSamples = 1920;          // 40 ms beyond the ring's lead
  static constexpr std::size_t kDropAboveSamples = 24000;      // 500 ms: dropped, not resampled
  static constexpr double kMaxAdjust = 0.01;                    // 1 % faster or slower at most
  static constexpr std::size_t kFadeInSamples = 480;           // 10 ms

  // Appends to `out` the samples to push for `in` (48 kHz mono), given how many samples the ring
  // writer's queue holds now.
  void process(std::span<const float> in, std::size_t queued, std::vector<float>& out);
  // The next process() starts afresh.
  void reset();
  // Input samples consumed per output sample (above 1 while the queue is too long).
  double step() const { return step_; }

 private:
  bool started_ = false;
  double level_ = 0;       // smoothed queue length, in samples
  double step_ = 1.0;
  double position_ = 1.0;  // read position in history_ followed by the input
  std::size_t fadeDone_ = 0;
  std::vector<float> history_;  // the last three input samples
  std::vector<float> source_;
};

// Feeds the user's real microphone (the default input device) into the ring writer, so that the
// virtual microphone carries the user's own voice: in real mode, and in agent mode while
// push-to-talk-only is on and the combination is held. In agent mode with push-to-talk-only on,
// the microphone runs the whole time and only the gate opens and closes with the combination.
//
// The input tap delivers 1024-frame buffers on its own thread, which converts them to 48 kHz mono
// float (one converter per start, its history kept) and hands the samples to the main thread;
// there they reach the ring writer if the gate is open at that moment, through a drift corrector
// that holds the queue near a small target (see MicDriftCorrector); it starts afresh each time
// the gate opens.
//
// Main thread only (the tap thread touches nothing but the converter it was given).
class RealMicPassthrough final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::uint32_t kTapFrames = 1024;

  // `audio` and `bridge` may be null (no microphone; pushes and clears skipped); both must
  // outlive this object.
  RealMicPassthrough(AudioSystem* audio, AudioBridge* bridge, QObject* parent = nullptr);
  ~RealMicPassthrough() override;

  // Follows the mode, push-to-talk held and push-to-talk-only: the microphone runs while
  // wanted, the gate is open while allowed (see the class comment). Each rule's value is
  // delivered in a main-thread task, its first value included, repeated values skipped.
  void bind(Publisher<MicMode> micMode, Publisher<bool> pttHeld, Publisher<bool> pushToTalkOnly);

  bool isRunning() const { return input_ != nullptr; }
  bool tapAllowed() const { return tapAllowed_; }
  // Converted tap buffers that reached the main thread since the last start.
  std::uint64_t tapCount() const { return tapCount_; }

 private:
  void start();
  void stop();
  void evaluate();
  void forward(const std::vector<float>& samples);
  // Tap thread.
  void handleTap(SampleRateConverter& converter, std::span<const float> interleaved);

  AudioSystem* const audio_;
  AudioBridge* const bridge_;

  // The binding's sources and what it last delivered.
  Publisher<MicMode> micMode_;
  Publisher<bool> pttHeld_;
  Publisher<bool> pushToTalkOnly_;
  std::optional<bool> engineWanted_;
  std::optional<bool> gateOpen_;

  std::unique_ptr<AudioInputStream> input_;  // present from a successful start to the next stop
  std::shared_ptr<SampleRateConverter> converter_;
  bool tapAllowed_ = false;
  std::uint64_t tapCount_ = 0;
  MicDriftCorrector drift_;
  std::vector<float> corrected_;
};

}  // namespace zv
