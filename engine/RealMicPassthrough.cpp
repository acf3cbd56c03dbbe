#include "engine/RealMicPassthrough.h"

#include "engine/AudioBridge.h"
#include "platform/log/Log.h"
#include "platform/tasks/MainThread.h"

#include <vector>

ZV_LOG_CATEGORY(lcRealMic, "RealMic")

namespace zv {

RealMicPassthrough::RealMicPassthrough(AudioSystem* audio, AudioBridge* bridge, QObject* parent)
    : QObject(parent), audio_(audio), bridge_(bridge) {}

RealMicPassthrough::~RealMicPassthrough() {
  // Joins the tap thread: no tap runs, and so no task is posted, once the input is stopped.
  if (input_) input_->stop();
}

void RealMicPassthrough::bind(Publisher<MicMode> micMode, Publisher<bool> pttHeld,
                              Publisher<bool> pushToTalkOnly) {
  micMode_ = std::move(micMode);
  pttHeld_ = std::move(pttHeld);
  pushToTalkOnly_ = std::move(pushToTalkOnly);
  for (const auto* p : {&micMode_.subscribe, &pttHeld_.subscribe, &pushToTalkOnly_.subscribe}) {
    (*p)(this, [this] { evaluate(); });
  }
  evaluate();
}

// Both rules from the latest values; a rule whose value did not change delivers nothing.
void RealMicPassthrough::evaluate() {
  const MicMode mode = micMode_.current();
  const bool pttOnly = pushToTalkOnly_.current();
  const bool held = pttHeld_.current();
  const bool real = mode == MicMode::real;
  const bool agentPtt = mode == MicMode::agent && pttOnly;

  const bool wanted = real || agentPtt;
  if (engineWanted_ != wanted) {
    engineWanted_ = wanted;
    postTo(this, [this, wanted] { wanted ? start() : stop(); });
  }
  const bool allowed = real || (agentPtt && held);
  if (gateOpen_ != allowed) {
    gateOpen_ = allowed;
    postTo(this, [this, allowed] {
      tapAllowed_ = allowed;
      // Microphone audio still queued when the gate closes must not be heard afterwards.
      if (!allowed && bridge_) bridge_->clear();
    });
  }
}

void RealMicPassthrough::start() {
  if (input_) return;
  if (!audio_) {
    qCCritical(lcRealMic, "engine start FAILED: %s", "no audio layer");
    return;
  }
  std::unique_ptr<AudioInputStream> input = audio_->makeInput();
  const AudioFormat inFormat = input->format();
  qCInfo(lcRealMic, "starting real mic — input sr=%f ch=%u", inFormat.sampleRate, inFormat.channels);

  const AudioFormat outFormat{48000, 1, SampleFormat::float32};
  std::shared_ptr<SampleRateConverter> converter = SampleRateConverter::create(inFormat, outFormat);
  if (!converter) {
    qCCritical(lcRealMic, "converter init failed");
    return;
  }
  converter_ = converter;
  tapCount_ = 0;

  const AudioStatus started =
      input->start(kTapFrames, [this, converter](std::span<const float> interleaved) { handleTap(*converter, interleaved); });
  if (!started.ok()) {
    // No retry until the mode turns the microphone off and on again.
    qCCritical(lcRealMic, "engine start FAILED: %s", started.error.c_str());
    return;
  }
  input_ = std::move(input);
  qCInfo(lcRealMic, "real mic engine started");
}

void RealMicPassthrough::stop() {
  if (!input_) return;
  qCInfo(lcRealMic, "STOP real mic");
  input_->stop();
  input_.reset();
  converter_.reset();
  if (bridge_) bridge_->clear();
}

void RealMicPassthrough::handleTap(SampleRateConverter& converter, std::span<const float> interleaved) {
  const std::uint32_t frames =
      static_cast<std::uint32_t>(interleaved.size() / std::max<std::uint32_t>(converter.inputFormat().channels, 1));
  std::vector<float> samples;
  samples.reserve(std::size_t(double(frames) * 48000.0 / converter.inputFormat().sampleRate) + 64);
  if (!converter.convertBuffer(std::as_bytes(interleaved), samples)) {
    postTo(this, [] { qCCritical(lcRealMic, "conv err"); });
    return;
  }
  if (samples.empty()) return;
  const long outFrames = static_cast<long>(samples.size());
  // The gate is read when the samples reach the main thread, not when they were captured.
  postTo(this, [this, frames, outFrames, samples = std::move(samples)] {
    if (tapAllowed_ && bridge_) bridge_->push(samples);
    ++tapCount_;
    if (tapCount_ == 1 || tapCount_ % 100 == 0) {
      qCInfo(lcRealMic, "real mic tap #%llu in=%u out=%ld", static_cast<unsigned long long>(tapCount_), frames,
             outFrames);
    }
  });
}

}  // namespace zv
