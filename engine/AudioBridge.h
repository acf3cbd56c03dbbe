#pragma once

#include "shared/RingLayout.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace zv {

// The application's side of the shared-memory ring: producers push 48 kHz mono float samples into
// a FIFO queue, and a writer thread, every 10 ms, writes the samples the virtual device will need
// next into the ring, positioned by the device's sample clock as extrapolated from the anchors the
// plug-in publishes. The ring is kept filled 200 ms ahead of that clock; when the queue runs dry
// the writer writes zeros, so the microphone falls silent without any producer.
//
// At rest the writer ticks every 100 ms instead: while no anchor has been published, and while
// the anchors have stopped moving (the newest is more than a second old; a running device
// publishes one every 341 ms). The first tick that sees a new anchor returns to 10 ms. The
// writing rules are the same at either pace; 100 ms is well inside the 200 ms lead.
//
// A new anchor that does not continue the clock the writer follows (the device restarted its IO,
// at sample 0) moves the writer to the new clock's present at once, wherever its old position was.
//
// Samples pushed before the plug-in has published an anchor stay queued (up to 300 s of audio)
// and reach the ring, oldest first, from the first tick after it has. A ring that can't be opened
// leaves the bridge unmapped for the rest of the process: pushes still queue up to the cap, and
// nothing is written. The ring object is created with mode 0600 and never unlinked or unmapped.
//
// Threads: push() and clear() are called from one thread at a time (the main thread in the
// application); the writer runs on its own thread, stopped and joined by the destructor.
class AudioBridge final {
 public:
  struct Options {
    // The shared-memory object's name; empty means no ring at all (an unmapped bridge).
    std::string ringName = ring::objectName();
    // Host time in ticks of kHostTicksPerSecond; injected by tests.
    std::function<std::uint64_t()> hostClock;
    // Off in tests that drive writerTick() themselves.
    bool startWriter = true;
  };

  static constexpr std::uint64_t kLeadFrames = 9600;             // 200 ms
  static constexpr std::uint64_t kAheadLimitFrames = 57600;      // writer more than 1.2 s ahead
  static constexpr std::uint64_t kBehindLimitFrames = 48000;     // writer 0.8 s behind the device
  static constexpr std::size_t kQueueCap = 14'400'000;           // 300 s at 48 kHz
  static constexpr int kTickMilliseconds = 10;
  static constexpr int kRestTickMilliseconds = 100;
  static constexpr std::uint64_t kAnchorRestFrames = 48000;     // anchor older than 1 s: at rest
  static constexpr std::uint64_t kClockJumpFrames = 480;        // a new anchor off the clock by more: restarted
  static constexpr std::uint64_t kStatsEveryTicks = 200;

  AudioBridge();
  explicit AudioBridge(Options options);
  ~AudioBridge();
  AudioBridge(const AudioBridge&) = delete;
  AudioBridge& operator=(const AudioBridge&) = delete;

  // Appends the samples to the queue up to the cap; what does not fit is dropped, newest first,
  // and logged. An empty push does nothing.
  void push(std::span<const float> samples);
  // Drops every queued sample. Samples already written into the ring stay there.
  void clear();

  bool isMapped() const { return header_ != nullptr; }
  std::size_t queuedSamples() const;

  // One writer step; returns the milliseconds until the next one (kTickMilliseconds or
  // kRestTickMilliseconds). Runs on the writer thread; public so that a test without a writer
  // thread can drive it with an injected clock.
  int writerTick();

 private:
  void openRing(const std::string& name);
  void writerLoop();
  void noteTick(std::uint64_t real, std::uint64_t zero);

  // Constant after construction.
  const std::function<std::uint64_t()> hostClock_;
  ring::RingHeader* header_ = nullptr;
  float* samples_ = nullptr;

  // Guarded by queueLock_.
  mutable std::mutex queueLock_;
  std::deque<float> pcmQueue_;

  // Touched by push() only (the main thread).
  std::uint64_t pushCount_ = 0;
  std::uint64_t lastLoggedPushSec_ = 0;

  // Writer thread only.
  std::uint64_t nextWriteSampleTime_ = 0;
  bool anchorSeen_ = false;
  std::uint64_t lastAnchorHost_ = 0;  // the anchor pair the last tick read
  std::uint64_t lastAnchorSample_ = 0;
  std::uint64_t clockAnchorHost_ = 0;  // the anchor pair the writer's position follows
  std::uint64_t clockAnchorSample_ = 0;
  std::uint64_t statRealFrames_ = 0;
  std::uint64_t statZeroFrames_ = 0;
  std::uint64_t statTickN_ = 0;
  std::vector<float> tickScratch_;

  // Writer thread lifetime.
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace zv
