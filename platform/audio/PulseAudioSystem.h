#pragma once

#include "platform/audio/AudioSystem.h"

#include <memory>
#include <string>

namespace zv {

// The audio layer over libpulse, for PulseAudio and for PipeWire's pulse server.
//
// One threaded main loop and one context serve the whole process; they are created here and
// live as long as this object, which must outlive every stream it made. The context connects on
// first use and reconnects on the next use after the server went away. Every context and stream
// carries the application's id ("application.id"), which is how the system-output capture tells
// the application's own playback from everything else. Each stream's node (on PipeWire) is named
// after the stream ("node.name", "Zorvane playback" and the like), never after the application:
// no node of ours but the virtual microphone's source may be called "Zorvane".
//
// Calls that need the server (making an input, starting a stream, listing devices) wait for it
// on the calling thread, at most `timeoutMs`; a server that does not answer in time counts as
// unreachable.
//
// System-output capture, and why it works this way: a sink's monitor source carries the whole
// mix, the application's own playback included, and neither PulseAudio nor PipeWire can leave a
// stream out of a monitor. So the capture records each other playback stream (sink input) of the
// default output separately, through a record stream attached to that one sink input
// (pa_stream_set_monitor_stream, "direct on input"; PipeWire's pulse server honours it by
// capturing the stream's node), and mixes them itself. Streams are followed as they appear, move
// and go (sink-input subscription). When the default output changes, or the recorded one is
// removed and the server picks another, the capture moves to the new default output (server
// subscription). The monitor of the output is recorded too, only for its timing: every monitor
// buffer of n frames releases n mixed frames, so the capture delivers continuously at the
// output's pace (silence when nothing else plays), and each stream keeps a small cushion (20 ms
// beyond the buffer being mixed) against arrival jitter, bounded at 150 ms.
//
// Buffer attributes, chosen for delay: record fragments of 10 ms; playback keeps 40 ms queued at
// the server and is asked for more every 10 ms, so a scheduled sample is heard about 40 ms later.
// A playback stream with nothing to play is corked (see AudioOutputStream), so an application at
// rest keeps no stream running and the server can suspend the output.
class PulseAudioSystem final : public AudioSystem {
 public:
  struct Options {
    // Server address as libpulse takes it ("unix:/path"); empty means the user's default.
    std::string server;
    std::string applicationId = "dev.kelmor.zorvane";
    std::string applicationName = "Zorvane";
    int timeoutMs = 3000;
  };

  PulseAudioSystem();
  explicit PulseAudioSystem(Options options);
  ~PulseAudioSystem() override;
  PulseAudioSystem(const PulseAudioSystem&) = delete;
  PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

  std::unique_ptr<AudioInputStream> makeInput() override;
  std::unique_ptr<AudioOutputStream> makeOutput(AudioFormat format) override;
  std::unique_ptr<SystemOutputCapture> makeSystemOutputCapture() override;
  std::vector<AudioDevice> devices() override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zv
