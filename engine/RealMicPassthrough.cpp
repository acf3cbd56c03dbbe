#include "engine/RealMicPassthrough.h"

#include "engine/AudioBridge.h"
#include "platform/log/Log.h"
#include "platform/tasks/MainThread.h"

#include <algorithm>
#include <vector>

ZV_LOG_CATEGORY(lcRealMic, "RealMic")

namespace zv {

namespace {

// Catmull-Rom interpolation between b and c, at t in [0, 1).
float cubic(float a, float b, float c, float d, double t) {
  const double c1 = 0.5 * (c - a);
  const double c2 = a - 2.5 * b + 2.0 * c - 0.5 * d;
  const double c3 = 0.5 * (d - a) + 1.5 * (b - c);
  return float(((c3 * t + c2) * t + c1) * t + b);
}

// Time constants of the controller: the queue's length is smoothed over a quarter of a second
// (the writer drains it every 10 ms and the microphone fills it every 21 ms), and an excess of
// 5 ms changes the rate by 0.5 %, so a steady drift of 0.5 % leaves the queue 5 ms off target
// and the loop settles in about a second without overshoot (critically damped).
constexpr double kSmoothingSamples = 12000;
constexpr double kAdjustPerSample = 0.005 / 240;

}  // namespace

void MicDriftCorrector::reset() { started_ = false; }

void MicDriftCorrector::process(std::span<const float> in, std::size_t queued, std::vector<float>& out) {
  if (in.empty()) return;
  if (!started_) {
    started_ = true;
    out.insert(out.end(), kTargetSamples - std::min(queued, kTargetSamples), 0.0f);
    level_ = double(kTargetSamples);
    step_ = 1.0;
    position_ = 1.0;
    fadeDone_ = 0;
    history_.assign(3, in.front());
  } else {
    const double weight = std::min(1.0, double(in.size()) / kSmoothingSamples);
    level_ += weight * (double(queued) - level_);
    step_ = 1.0 + std::clamp((level_ - double(kTargetSamples)) * kAdjustPerSample, -kMaxAdjust, kMaxAdjust);
  }

  source_.assign(history_.begin(), history_.end());
  source_.insert(source_.end(), in.begin(), in.end());
  const std::size_t first = out.size();
  const double end = double(source_.size()) - 2.0;
  out.resize(first + std::size_t(std::max(0.0, std::ceil((end - position_) / step_))) + 1);
  const float* src = source_.data();
  std::size_t k = first;
  for (; position_ < end; position_ += step_) {
    const auto i = static_cast<std::size_t>(position_);
    out[k++] = cubic(src[i - 1], src[i], src[i + 1], src[i + 2], position_ - double(i));
  }
  out.resize(k);
  position_ -= double(source_.size() - 3);
  history_.assign(source_.end() - 3, source_.end());

  for (std::size_t j = first; j < out.size() && fadeDone_ < kFadeInSamples; ++j, ++fadeDone_) {
    out[j] *= float(fadeDone_) / float(kFadeInSamples);
  }
}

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
      drift_.reset();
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
  drift_.reset();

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

void RealMicPassthrough::forward(const std::vector<float>& samples) {
  std::size_t queued = bridge_->queuedSamples();
  if (queued > MicDriftCorrector::kDropAboveSamples) {
    // Far more than resampling absorbs in time (a stall, or no device reading the ring): old
    // microphone audio is worth nothing, so it goes, and the queue starts again at its target.
    bridge_->clear();
    drift_.reset();
    queued = 0;
  }
  corrected_.clear();
  drift_.process(samples, queued, corrected_);
  bridge_->push(corrected_);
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
    if (tapAllowed_ && bridge_) forward(samples);
    ++tapCount_;
    if (tapCount_ == 1 || tapCount_ % 100 == 0) {
      qCInfo(lcRealMic, "real mic tap #%llu in=%u out=%ld", static_cast<unsigned long long>(tapCount_), frames,
             outFrames);
    }
  });
}

}  // namespace zv
