#pragma once

#include "platform/audio/AudioSystem.h"
#include "platform/audio/SampleRateConverter.h"

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zv {

// Captures what the computer plays (the meeting application's output), without the
// application's own sound, and hands its owner the audio as chunks of 16 kHz, 16-bit signed
// little-endian, mono PCM. Its owner is the conversation manager, which starts it once per
// conversation and stops it when the conversation ends.
//
// The capture's thread only hands each buffer to the main thread; conversion happens there, with
// one converter kept from buffer to buffer while the input format stays the same. Buffers in a
// format other than mono float32 or int16 are dropped.
//
// Main thread only. `onAudio` is called on the main thread, synchronously inside the capture's
// own work, once per non-empty chunk.
class SystemAudioCapture final : public QObject {
  Q_OBJECT

 public:
  // `audio` may be null (every start then fails) and must outlive this object.
  explicit SystemAudioCapture(AudioSystem* audio, QObject* parent = nullptr);
  ~SystemAudioCapture() override;

  // Starts capturing; `done` is called once on the main thread, never inside start(), with the
  // outcome. When already running, succeeds without a new stream. A start while another one is
  // pending makes no second stream: its `done` gets the outcome of the pending one.
  void start(std::function<void(AudioStatus)> done);
  // Stops capturing and forgets the converter. A failure to stop is logged, and the capture
  // counts as stopped anyway. A start still pending is cancelled (its callers get a failure).
  // Buffers captured before the stop are not converted afterwards.
  void stop();

  bool isRunning() const { return session_ != nullptr; }

  std::function<void(QByteArray chunk)> onAudio;
  // Called on the main thread when the platform ended a running capture by itself (the sound
  // server went away, say); the capture is stopped by then. A change of the default output does
  // not end it: the platform's capture moves to the new output.
  std::function<void(const QString& reason)> onStopped;

 private:
  void handleBuffer(const CapturedBuffer& buffer);
  void finishStart(std::uint64_t generation, AudioStatus status);
  // Answers every caller waiting for the pending start.
  void notifyWaiting(const AudioStatus& status);

  AudioSystem* const audio_;
  const AudioFormat targetFormat_{16000, 1, SampleFormat::int16};

  // The running capture, present only after it started.
  std::unique_ptr<SystemOutputCapture> session_;
  // A capture whose start has not completed yet, and who waits for it.
  std::unique_ptr<SystemOutputCapture> pending_;
  std::vector<std::function<void(AudioStatus)>> waiting_;
  // Tells tasks of an earlier capture from those of the current one.
  std::uint64_t generation_ = 0;

  std::unique_ptr<SampleRateConverter> converter_;
  std::optional<AudioFormat> inputFormat_;
  std::vector<std::int16_t> chunk_;
};

}  // namespace zv
