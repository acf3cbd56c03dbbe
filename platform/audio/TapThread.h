#pragma once

#include "platform/audio/AudioSystem.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace zv {

// The thread behind a stream's tap: the server's thread appends samples as they come, and this
// thread hands them to the tap in buffers of exactly `framesPerBuffer` frames, so that the tap's
// work never holds up the server's thread. At most `capacityFrames` wait; when the tap falls
// further behind, the oldest samples are dropped (a tap that can't keep up loses audio rather
// than adding delay).
//
// Threads: write() from any one thread; stop() and the destructor from the owner's thread.
class TapThread {
 public:
  TapThread(std::uint32_t framesPerBuffer, std::uint32_t channels, std::size_t capacityFrames, AudioTap tap);
  ~TapThread();
  TapThread(const TapThread&) = delete;
  TapThread& operator=(const TapThread&) = delete;

  void write(std::span<const float> interleaved);
  // Ends the thread; no tap call runs after it returns. Samples still waiting are dropped.
  void stop();

 private:
  void run();

  // Constant after construction.
  const std::size_t bufferSamples_;
  const std::size_t capacitySamples_;
  const AudioTap tap_;

  // Guarded by lock_.
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<float> pending_;
  bool stopping_ = false;

  // Tap thread only.
  std::vector<float> buffer_;

  std::thread thread_;
};

}  // namespace zv
