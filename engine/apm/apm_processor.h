#pragma once

// The C++ side of the echo-cancellation wrapper, for tests that need a processor that fails.
// Everything else uses apm.h.

#include "engine/apm/apm.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <memory>

namespace zv::apm {

// A handle around `processor`, which is used as it is: no configuration is applied, but the
// processor is initialised for 10 ms mono frames at sample_rate, and the frame calls behave as
// for a handle from apm_create. Returns null for a null processor, a rate other than 16000, 32000
// or 48000, or a processor that can't be initialised at that rate. The handle takes ownership.
apm_handle* wrapProcessor(std::unique_ptr<webrtc::AudioProcessing> processor, int32_t sampleRate);

}  // namespace zv::apm
