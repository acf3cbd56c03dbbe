/*
 * Hands samples from the writing thread to the tap in fixed-size buffers: write() appends to
 * `pending_` under the lock, drops the oldest samples beyond capacity and wakes the thread once a
 * whole buffer waits, while run() copies out one buffer under the lock and calls the tap outside
 * it. stop() sets `stopping_`, clears what waits and joins the thread.
 */
#include "platform/audio/TapThread.h"

#include <algorithm>

namespace zv {

TapThread::TapThread(std::uint32_t framesPerBuffer, std::uint32_t channels, std::size_t capacityFrames, AudioTap tap)
    : bufferSamples_(std::size_t(std::max<std::uint32_t>(framesPerBuffer, 1)) * std::max<std::uint32_t>(channels, 1)),
      capacitySamples_(std::max(capacityFrames * std::max<std::uint32_t>(channels, 1), bufferSamples_)),
      tap_(std::move(tap)),
      buffer_(bufferSamples_) {
  // Started last, so run() sees every member already set up.
  thread_ = std::thread([this] { run(); });
}

TapThread::~TapThread() { stop(); }

void TapThread::write(std::span<const float> interleaved) {
  {
    std::lock_guard lock(lock_);
    if (stopping_) return;
    pending_.insert(pending_.end(), interleaved.begin(), interleaved.end());
    if (pending_.size() > capacitySamples_) {
      // Whole frames only: both sizes are multiples of the channel count.
      pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pending_.size() - capacitySamples_));
    }
    // Below one buffer the wait's predicate stays false, so waking is pointless.
    if (pending_.size() < bufferSamples_) return;
  }
  wake_.notify_one();
}

void TapThread::stop() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
    pending_.clear();
  }
  wake_.notify_one();
  // The joinable check lets the destructor's call skip the join after an explicit stop().
  if (thread_.joinable()) thread_.join();
}

void TapThread::run() {
  for (;;) {
    {
      std::unique_lock lock(lock_);
      wake_.wait(lock, [this] { return stopping_ || pending_.size() >= bufferSamples_; });
      if (stopping_) return;
      std::copy_n(pending_.begin(), bufferSamples_, buffer_.begin());
      pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(bufferSamples_));
    }
    // Outside the lock, so write() never waits on the tap's work.
    if (tap_) tap_(buffer_);
  }
}

}  // namespace zv
