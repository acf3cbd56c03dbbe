#pragma once

// The application's audio layer: what the engine needs of the desktop's sound server, as narrow
// interfaces so that every component runs against a fake in tests. PulseAudioSystem is the real
// one (PulseAudio, or PipeWire's pulse server).
//
// Threads: the factory methods and every start/stop are called on the main thread. Taps and
// capture handlers run on threads of the layer's own, never on the main thread; stop() returns
// only when no tap or handler of that stream runs or will run again.

#include "platform/audio/AudioTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zv {

// Receives interleaved float samples, a whole number of frames, on a stream's tap thread. The
// span is valid only during the call.
using AudioTap = std::function<void(std::span<const float> interleaved)>;

// The default input device, read as interleaved 32-bit float at the device's own rate and
// channel count.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;

  // The device's format (float32); invalid (rate 0) when there is no server or no input device.
  virtual AudioFormat format() const = 0;
  // Records from the input device with this server name (AudioDevice::name) instead of the
  // default; format() becomes that device's. Fails, leaving the stream on its device, when the
  // server has no such device or the stream runs.
  virtual AudioStatus setDevice(const std::string& name) = 0;
  // Starts recording; `tap` then receives buffers of exactly `framesPerBuffer` frames on the
  // stream's own tap thread, in order. Fails when the server or the device can't be reached, or
  // when the stream already runs.
  virtual AudioStatus start(std::uint32_t framesPerBuffer, AudioTap tap) = 0;
  // Stops recording; no tap call runs after it returns. Safe to call when stopped.
  virtual void stop() = 0;
};

// Playback to the default output device. Scheduled samples play back to back in order. A stream
// with nothing to play rests: once its queue is empty and what it played has been heard, it
// costs the server nothing (which may then suspend the output) and hands nothing to its tap; the
// next schedule() wakes it, and those samples play at once.
class AudioOutputStream {
 public:
  virtual ~AudioOutputStream() = default;

  virtual AudioFormat format() const = 0;
  // Starts playback, resting until something is scheduled. When `tap` is set it receives, on the
  // stream's own tap thread, buffers of exactly `tapFrames` frames of what was handed to the
  // server for playing: the scheduled samples, and the silence that follows them until the
  // stream rests. Fails when the stream runs.
  virtual AudioStatus start(std::uint32_t tapFrames, AudioTap tap) = 0;
  // Appends interleaved samples in format() to the play queue (bounded: what exceeds the bound
  // is dropped). A stream that is not running drops them. Any thread but the layer's own.
  virtual void schedule(std::span<const float> interleaved) = 0;
  // Samples scheduled and not yet handed to the server. Any thread.
  virtual std::size_t queuedSamples() const = 0;
  // True from a successful start until stop(), or until the server ended the stream (the server
  // went away, or the output device did and no other took the stream over). A stream the server
  // ended drops what is scheduled, and start() opens it again. Any thread.
  virtual bool isRunning() const = 0;
  // Stops playback and drops the queue; no tap call runs after it returns.
  virtual void stop() = 0;
};

// Capture of what the computer plays: the default output's mix, 48 kHz mono, without the
// application's own playback streams.
class SystemOutputCapture {
 public:
  struct Handlers {
    // One buffer; called on the capture's thread, in order.
    std::function<void(CapturedBuffer)> onBuffer;
    // The server stopped the capture (it went away, or its last output device was removed; a
    // change of the default output is followed, not reported); called once, on the capture's
    // thread, with the reason. No buffer follows.
    std::function<void(std::string reason)> onStopped;
  };

  virtual ~SystemOutputCapture() = default;

  // Starts capturing; `done` is called exactly once with the outcome, on any thread, possibly
  // before start() returns. Handlers are called only after a successful outcome.
  virtual void start(Handlers handlers, std::function<void(AudioStatus)> done) = 0;
  // Stops capturing; no handler runs after it returns. Stopping a capture that the server
  // already stopped, or that never started, succeeds.
  virtual AudioStatus stop() = 0;
};

struct AudioDevice {
  std::uint32_t index = 0;  // the server's number for it, for log lines; not stable across runs
  std::string name;         // the server's name, stable across runs
  std::string description;  // for people
  bool isInput = false;
  bool isDefault = false;
  AudioFormat format;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  // A stream on the default input device as it is now (its format is read at this moment).
  virtual std::unique_ptr<AudioInputStream> makeInput() = 0;
  // A playback stream on the default output device, in `format` (float32).
  virtual std::unique_ptr<AudioOutputStream> makeOutput(AudioFormat format) = 0;
  virtual std::unique_ptr<SystemOutputCapture> makeSystemOutputCapture() = 0;
  // Output and input devices (monitors of outputs are not listed); empty when the server can't
  // be reached.
  virtual std::vector<AudioDevice> devices() = 0;
};

}  // namespace zv
