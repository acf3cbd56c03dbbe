#pragma once

#include "core/MicMode.h"
#include "engine/Publisher.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/SampleRateConverter.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

namespace zv {

class AudioBridge;

// Feeds the user's real microphone (the default input device) into the ring writer, so that the
// virtual microphone carries the user's own voice: in real mode, and in agent mode while
// push-to-talk-only is on and the combination is held. In agent mode with push-to-talk-only on,
// the microphone runs the whole time and only the gate opens and closes with the combination.
//
// The input tap delivers 1024-frame buffers on its own thread, which converts them to 48 kHz mono
// float (one converter per start, its history kept) and hands the samples to the main thread;
// there they reach the ring writer if the gate is open at that moment.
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
};

}  // namespace zv
