#pragma once

#include "platform/audio/PulseAudioSystem.h"
#include "tests/support/ToneAnalysis.h"

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zv::test {

// Another program's view of a PulseAudio server's default output: a system-output capture under
// an application id of its own ("test.listener"), so it records the application's playback
// streams like any other, keeping everything it hears (48 kHz mono).
//
// Built and started on the test's thread; the capture's thread only appends. Stopped by stop() or
// the destructor.
class OutputListener {
 public:
  explicit OutputListener(const std::string& server)
      : audio_({.server = server, .applicationId = "test.listener", .applicationName = "Listener"}),
        capture_(audio_.makeSystemOutputCapture()) {}
  ~OutputListener() { stop(); }
  OutputListener(const OutputListener&) = delete;
  OutputListener& operator=(const OutputListener&) = delete;

  // Starts listening; the capture's outcome (PulseAudioSystem gives it before start() returns).
  AudioStatus start() {
    AudioStatus status = AudioStatus::failure("not started");
    capture_->start({[this](CapturedBuffer b) {
                       const auto* f = reinterpret_cast<const float*>(b.bytes.data());
                       std::lock_guard l(heardLock_);
                       heard_.insert(heard_.end(), f, f + b.frames());
                     },
                     {}},
                    [&](AudioStatus s) { status = s; });
    return status;
  }
  void stop() { capture_->stop(); }

  // The amplitude of `frequency` over the last 0.1 s heard; 0 before that much was heard.
  double heardAt(double frequency) const {
    std::lock_guard l(heardLock_);
    return heard_.size() < kWindow ? 0.0 : amplitudeAt(std::span<const float>(heard_).last(kWindow), 48000, frequency);
  }

 private:
  static constexpr std::size_t kWindow = 4800;

  PulseAudioSystem audio_;
  std::unique_ptr<SystemOutputCapture> capture_;
  mutable std::mutex heardLock_;
  std::vector<float> heard_;  // guarded by heardLock_
};

}  // namespace zv::test
