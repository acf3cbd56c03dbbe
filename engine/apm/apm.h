#ifndef ZV_ENGINE_APM_APM_H
#define ZV_ENGINE_APM_APM_H

/*
 * Echo cancellation for the self-test: four plain functions over an opaque handle that put the
 * audio processing library behind one interface, so that no other file depends on which version
 * of the library is installed.
 *
 * Audio is 16-bit signed mono in native byte order, in frames of exactly 10 ms (rate / 100
 * samples). The render side is the far end (what goes to the speakers) and only teaches the
 * canceller; the capture side is the near end (the microphone) and yields the cleaned frame. For
 * the canceller to work, render frames must be what is actually being played, fed while it plays,
 * and capture frames the microphone audio of the same moments; the echo is expected about 120 ms
 * after its render frame.
 *
 * Threads: the wrapper holds no lock. Calls on one handle in one direction must not overlap; a
 * caller that feeds render and capture from different threads serialises each direction itself.
 * Nothing is allocated per frame, and nothing is logged.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct apm_handle apm_handle;

/* The wrapper's own frame-call results besides 0 (success). The processor's negative codes are
 * passed on too, and some share these values: callers treat any non-zero result as a failure. */
enum {
  APM_ERR_NULL = -1,         /* missing handle or buffer */
  APM_ERR_FRAME_COUNT = -2,  /* frames is not the handle's 10 ms frame count */
  APM_ERR_TOO_LONG = -3      /* render frame longer than 480 samples */
};

/* A new handle for 10 ms mono frames at sample_rate (16000, 32000 or 48000 Hz; 160, 320 or 480
 * samples a frame). Returns null for any other rate (44100 too), for channels other than 1, and
 * when the processor can't be built; the caller then runs without echo cancellation. The caller
 * owns the handle and releases it with apm_destroy. */
apm_handle* apm_create(int32_t sample_rate, int32_t channels);

/* Releases the handle and the canceller's state. Null does nothing. */
void apm_destroy(apm_handle* handle);

/* Feeds one far-end frame of `frames` samples to the canceller. src is read, never written: the
 * audio that is played is not altered. Returns 0, APM_ERR_NULL (handle or src null),
 * APM_ERR_FRAME_COUNT, APM_ERR_TOO_LONG, or the processor's code; on an argument error the
 * canceller is untouched. */
int32_t apm_process_render(apm_handle* handle, const int16_t* src, int32_t frames);

/* Cleans one near-end frame of `frames` samples from src into dest (which may equal src).
 * Returns 0, APM_ERR_NULL (handle, src or dest null; dest is not written), APM_ERR_FRAME_COUNT
 * (dest is not written) or the processor's code; when the processor fails, dest holds the
 * unprocessed frame, so the caller always has audio to pass on. */
int32_t apm_process_capture(apm_handle* handle, const int16_t* src, int16_t* dest, int32_t frames);

#ifdef __cplusplus
}
#endif

#endif /* ZV_ENGINE_APM_APM_H */
