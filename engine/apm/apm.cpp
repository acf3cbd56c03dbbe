#include "engine/apm/apm.h"

#include "engine/apm/apm_processor.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>
#include <memory>
#include <new>

// Built against webrtc-audio-processing 0.3, the series Debian 12 packages. Where the newer
// series take one configuration record, 0.3 has a setter per submodule and a few experiment
// switches in webrtc::Config; this file maps the configuration onto those and keeps every other
// difference away from its callers.

namespace {

using webrtc::AudioFrame;
using webrtc::AudioProcessing;

// Time from a far-end frame being handed to the render side until its echo reaches the capture
// side. 0.3 forgets the delay after every capture frame and then refuses the next one, so it is
// set before each.
constexpr int kStreamDelayMs = 120;
// The largest frame the accepted rates allow (10 ms at 48 kHz).
constexpr int32_t kMaxFrames = 480;
static_assert(AudioFrame::kMaxDataSizeSamples >= kMaxFrames);

bool isAcceptedRate(int32_t rate) { return rate == 16000 || rate == 32000 || rate == 48000; }

// The processor's settings. Rows of the configuration that 0.3 has no counterpart for are left
// out: the maximum internal processing rate, the multi-channel render and capture switches (the
// streams are mono anyway), the pre-amplifier, the high-pass filter's full-band option (0.3
// filters the lowest band only), the canceller's linear-output export and its enforced high-pass
// filtering (the filter is on anyway), noise suppression on the linear canceller output, the
// second gain controller, the residual-echo detector, and the analogue controller's clipped-level
// minimum, second-generation level estimator and digital-adaptive switch.
void configure(AudioProcessing& apm) {
  apm.high_pass_filter()->Enable(true);

  // 0.3 has no AEC3; the full canceller is its AEC, and the mobile canceller stays off.
  apm.echo_control_mobile()->Enable(false);
  apm.echo_cancellation()->Enable(true);

  apm.noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
  apm.noise_suppression()->Enable(true);

  apm.voice_detection()->Enable(false);
  apm.level_estimator()->Enable(false);

  // Adaptive digital: it needs no analogue level from the caller, and the wrapper never sets one.
  webrtc::GainControl* agc = apm.gain_control();
  agc->set_mode(webrtc::GainControl::kAdaptiveDigital);
  agc->set_target_level_dbfs(3);
  agc->set_compression_gain_db(9);
  agc->enable_limiter(true);
  agc->set_analog_level_limits(0, 255);
  agc->Enable(true);
}

// Experiment switches that 0.3 reads only when the processor is created.
std::unique_ptr<AudioProcessing> buildProcessor() {
  webrtc::Config config;
  // 0.3's experimental analogue controller is on by default and, whatever the mode, takes over
  // the gain controller (forcing fixed digital gain); off, the adaptive digital mode applies.
  // The start-up minimum volume is kept at 0.
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false, 0));
  // 0.3's transient suppression.
  config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(false));
  // No beamformer or other component of our own.
  return std::unique_ptr<AudioProcessing>(AudioProcessing::Create(config));
}

}  // namespace

struct apm_handle {
  // Constant after creation; the processor locks around its own state.
  std::unique_ptr<AudioProcessing> processor;
  webrtc::StreamConfig format;

  // Touched by the render direction only. 0.3's 16-bit interface works in place on an AudioFrame;
  // the processor may write into this one, and what it writes is discarded.
  AudioFrame renderFrame;

  // Touched by the capture direction only.
  AudioFrame captureFrame;
};

namespace {

void load(AudioFrame& frame, const webrtc::StreamConfig& format, const int16_t* src) {
  frame.UpdateFrame(-1, 0, src, format.num_frames(), format.sample_rate_hz(), AudioFrame::kNormalSpeech,
                    AudioFrame::kVadUnknown, format.num_channels());
}

}  // namespace

namespace zv::apm {

apm_handle* wrapProcessor(std::unique_ptr<AudioProcessing> processor, int32_t sampleRate) {
  if (!processor || !isAcceptedRate(sampleRate)) return nullptr;
  const webrtc::StreamConfig format(sampleRate, 1, false);
  // Without this, 0.3 starts at 16 kHz and refuses a render frame at another rate until a
  // capture frame has re-initialised it.
  webrtc::ProcessingConfig streams;
  for (webrtc::StreamConfig& stream : streams.streams) stream = format;
  if (processor->Initialize(streams) != AudioProcessing::kNoError) return nullptr;
  processor->set_stream_delay_ms(kStreamDelayMs);

  auto* handle = new (std::nothrow) apm_handle;
  if (!handle) return nullptr;
  handle->processor = std::move(processor);
  handle->format = format;
  return handle;
}

}  // namespace zv::apm

extern "C" {

apm_handle* apm_create(int32_t sample_rate, int32_t channels) {
  if (channels != 1) return nullptr;
  if (!isAcceptedRate(sample_rate)) return nullptr;
  try {
    std::unique_ptr<AudioProcessing> processor = buildProcessor();
    if (!processor) return nullptr;
    configure(*processor);
    return zv::apm::wrapProcessor(std::move(processor), sample_rate);
  } catch (...) {
    // Allocation failure inside the library; the caller runs without echo cancellation.
    return nullptr;
  }
}

void apm_destroy(apm_handle* handle) { delete handle; }

int32_t apm_process_render(apm_handle* handle, const int16_t* src, int32_t frames) {
  if (!handle || !src) return APM_ERR_NULL;
  if (frames < 0 || static_cast<size_t>(frames) != handle->format.num_frames()) return APM_ERR_FRAME_COUNT;
  if (frames > kMaxFrames) return APM_ERR_TOO_LONG;
  load(handle->renderFrame, handle->format, src);
  return handle->processor->ProcessReverseStream(&handle->renderFrame);
}

int32_t apm_process_capture(apm_handle* handle, const int16_t* src, int16_t* dest, int32_t frames) {
  if (!handle || !src || !dest) return APM_ERR_NULL;
  if (frames < 0 || static_cast<size_t>(frames) != handle->format.num_frames()) return APM_ERR_FRAME_COUNT;
  AudioFrame& frame = handle->captureFrame;
  load(frame, handle->format, src);
  handle->processor->set_stream_delay_ms(kStreamDelayMs);
  const int result = handle->processor->ProcessStream(&frame);
  // On failure the frame may hold partly processed or cleared samples; pass the input on instead.
  const int16_t* out = result == AudioProcessing::kNoError ? frame.data_ : src;
  if (out != dest) std::memmove(dest, out, static_cast<size_t>(frames) * sizeof(int16_t));
  return result;
}

}  // extern "C"
