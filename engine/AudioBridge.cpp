#include "engine/AudioBridge.h"

#include "platform/log/Log.h"
#include "shared/HostClock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

ZV_LOG_CATEGORY(lcAudioBridge, "AudioBridge")

namespace zv {

std::size_t SampleFifo::append(std::span<const float> samples, std::size_t limit) {
  const std::size_t take = std::min(limit - std::min(limit, size_), samples.size());
  if (take == 0) return 0;
  reserveFor(size_ + take, limit);
  const std::size_t capacity = buffer_.size();
  std::size_t tail = head_ + size_;
  if (tail >= capacity) tail -= capacity;
  const std::size_t first = std::min(take, capacity - tail);
  std::memcpy(buffer_.data() + tail, samples.data(), first * sizeof(float));
  std::memcpy(buffer_.data(), samples.data() + first, (take - first) * sizeof(float));
  size_ += take;
  return take;
}

void SampleFifo::popInto(float* out, std::size_t n) {
  n = std::min(n, size_);
  if (n == 0) return;
  const std::size_t first = std::min(n, buffer_.size() - head_);
  std::memcpy(out, buffer_.data() + head_, first * sizeof(float));
  std::memcpy(out + first, buffer_.data(), (n - first) * sizeof(float));
  head_ += n;
  if (head_ >= buffer_.size()) head_ -= buffer_.size();
  size_ -= n;
  releaseIfEmpty();
}

void SampleFifo::drop(std::size_t n) {
  n = std::min(n, size_);
  head_ += n;
  if (head_ >= buffer_.size()) head_ -= buffer_.size();
  size_ -= n;
  releaseIfEmpty();
}

void SampleFifo::clear() {
  head_ = 0;
  size_ = 0;
  releaseIfEmpty();
}

void SampleFifo::reserveFor(std::size_t total, std::size_t limit) {
  if (total <= buffer_.size()) return;
  std::size_t capacity = std::max<std::size_t>(buffer_.size(), 4096);
  while (capacity < total) capacity *= 2;
  capacity = std::max(std::min(capacity, limit), total);
  // The samples move once per growth, straightened out at the start of the new storage.
  std::vector<float> grown(capacity);
  if (size_ > 0) {
    const std::size_t first = std::min(size_, buffer_.size() - head_);
    std::memcpy(grown.data(), buffer_.data() + head_, first * sizeof(float));
    std::memcpy(grown.data() + first, buffer_.data(), (size_ - first) * sizeof(float));
  }
  buffer_.swap(grown);
  head_ = 0;
}

void SampleFifo::releaseIfEmpty() {
  if (size_ != 0) return;
  head_ = 0;
  if (buffer_.size() > kKeptFrames) std::vector<float>().swap(buffer_);
}

AudioBridge::AudioBridge() : AudioBridge(Options{}) {}

AudioBridge::AudioBridge(Options options)
    : hostClock_(options.hostClock ? std::move(options.hostClock) : std::function<std::uint64_t()>(hostTimeNow)) {
  if (!options.ringName.empty()) openRing(options.ringName);
  if (options.startWriter && isMapped()) writer_ = std::thread([this] { writerLoop(); });
}

AudioBridge::~AudioBridge() {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(stopLock_);
      stopping_ = true;
    }
    stopSignal_.notify_all();
    writer_.join();
  }
  // The device reads position t mod capacity for as long as IO runs, so whatever the ring holds
  // would play again every second once the writer is gone: the samples are cleared, and the
  // microphone gives silence after the application quits. (A crashed writer can't do this; the
  // plug-in clears what it has read, so its last second is heard once, not on every lap.)
  if (samples_) std::fill_n(samples_, ring::kCapacityFrames, 0.0f);
  // The mapping and the descriptor stay: the ring outlives the process, and the plug-in may still
  // be reading it. The kernel releases both at exit.
}

void AudioBridge::openRing(const std::string& name) {
  // What the driver card and the wizard show; the log line beside each says it for the developer.
  const auto fail = [&](const std::string& what, int error = 0) {
    ringProblem_ = "Nothing reaches the microphone: its shared memory " + name + " " + what;
    if (error != 0) ringProblem_ += std::string(" (") + std::strerror(error) + ")";
    ringProblem_ += ".";
  };
  // 0600: the ring carries the user's microphone; no other account may read or write it.
  int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    const int error = errno;
    qCCritical(lcAudioBridge, "shm_open failed errno=%d", error);
    fail("can't be opened", error);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    qCCritical(lcAudioBridge, "fstat failed errno=%d", error);
    fail("can't be examined", error);
    ::close(fd);
    return;
  }
  // An object that another account made first (the names are one namespace for every account of
  // the machine) is refused; one of ours with wider permissions is narrowed.
  if (st.st_uid != ::geteuid()) {
    qCCritical(lcAudioBridge, "ring %s belongs to another user (uid=%u); not used", name.c_str(), unsigned(st.st_uid));
    fail("belongs to another user");
    ::close(fd);
    return;
  }
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  const long long existing = st.st_size;
  if (existing < static_cast<long long>(ring::kObjectBytes) &&
      ::ftruncate(fd, static_cast<off_t>(ring::kObjectBytes)) != 0) {
    const int error = errno;
    qCCritical(lcAudioBridge, "ftruncate failed errno=%d existing=%lld wanted=%ld", error, existing,
               static_cast<long>(ring::kObjectBytes));
    fail("can't be given its size", error);
    ::close(fd);
    return;
  }
  const size_t mapSize = std::max<size_t>(size_t(existing), ring::kObjectBytes);
  void* map = ::mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || map == nullptr) {
    const int error = errno;
    qCCritical(lcAudioBridge, "mmap failed errno=%d", error);
    fail("can't be mapped at its size of " + std::to_string(mapSize) + " bytes", error);
    ::close(fd);
    return;
  }
  header_ = static_cast<ring::RingHeader*>(map);
  samples_ = ring::samples(header_);
  // A header written by an earlier run, with the anchors the plug-in published, is reused; one
  // whose format differs from what this writer writes is written anew.
  if (!ring::hasMagic(header_) || header_->sampleRate != ring::kSampleRate || header_->channels != ring::kChannels ||
      header_->capacityFrames != ring::kCapacityFrames) {
    ring::initialiseHeader(header_);
  }
  qCInfo(lcAudioBridge, "shm OPEN ok fd=%d bytes=%ld existing=%lld", fd, static_cast<long>(mapSize), existing);
}

void AudioBridge::push(std::span<const float> samples) {
  const size_t n = samples.size();
  if (n == 0) return;
  double sumSquares = 0;
  for (float s : samples) sumSquares += double(s) * double(s);

  size_t dropped = 0;
  size_t queueLength = 0;
  bool wake = false;
  {
    std::lock_guard lock(queueLock_);
    dropped = n - pcmQueue_.append(samples, kQueueCap);
    queueLength = pcmQueue_.size();
    wake = writerIdle_;
    writerIdle_ = false;
  }
  if (wake) {
    {
      std::lock_guard lock(stopLock_);
      wakeRequested_ = true;
    }
    stopSignal_.notify_all();
  }
  pushCount_ += n;
  if (lastLoggedPushSec_ < pushCount_ / ring::kSampleRate || dropped >= 1) {
    lastLoggedPushSec_ = pushCount_ / ring::kSampleRate;
    const float rms = float(std::sqrt(sumSquares / double(n)));
    qCInfo(lcAudioBridge, "PUSH total=%llu queue=%ld dropped=%ld rms=%f",
           static_cast<unsigned long long>(pushCount_), static_cast<long>(queueLength),
           static_cast<long>(dropped), double(rms));
  }
}

void AudioBridge::clear() {
  std::lock_guard lock(queueLock_);
  pcmQueue_.clear();
}

std::size_t AudioBridge::queuedSamples() const {
  std::lock_guard lock(queueLock_);
  return pcmQueue_.size();
}

bool AudioBridge::isIdle() const {
  std::lock_guard lock(queueLock_);
  return writerIdle_;
}

void AudioBridge::writerLoop() {
  using clock = std::chrono::steady_clock;
  auto next = clock::now();
  std::unique_lock lock(stopLock_);
  while (!stopping_) {
    lock.unlock();
    const int interval = writerTick();
    lock.lock();
    next += std::chrono::milliseconds(interval);
    // After a long stall, tick again at once rather than in a burst of catch-up ticks.
    if (next < clock::now()) next = clock::now();
    stopSignal_.wait_until(lock, next, [this] { return stopping_ || wakeRequested_; });
    // A push woke an idle writer: the next tick runs now, and the pace starts again from it.
    if (wakeRequested_) {
      wakeRequested_ = false;
      next = clock::now();
    }
  }
}

int AudioBridge::writerTick() {
  if (!header_ || !samples_) return kRestTickMilliseconds;
  const std::uint64_t anchorHost = ring::loadAcquire(header_->anchorHostTime);
  // No anchor published yet: a device that never ran reads nothing, and hears nothing of the past.
  if (anchorHost == 0) return passUnheard();
  const std::uint64_t anchorSample = ring::loadAcquire(header_->anchorSampleTime);

  // The plug-in stores the host time and then the sample time of each anchor, and the two move
  // together. A pair in which only one of them moved was read between those two stores; after
  // a restart of the device's clock it would place a tick's worth of the queue at positions of
  // the old clock, never to be read. Such a tick writes nothing; the next ones read a whole pair.
  const bool hostMoved = anchorHost != lastAnchorHost_;
  const bool sampleMoved = anchorSample != lastAnchorSample_;
  lastAnchorHost_ = anchorHost;
  lastAnchorSample_ = anchorSample;
  if (anchorSeen_ && hostMoved != sampleMoved) return busyInterval();

  // The anchor can be a little newer than our clock read (the plug-in publishes from another
  // process); such a read counts as the anchor's own time instead of wrapping to a far-off
  // position that would swallow a tick's worth of queued audio.
  const auto elapsedTicks = static_cast<std::int64_t>(hostClock_() - anchorHost);
  const double elapsedFrames =
      elapsedTicks > 0 ? double(elapsedTicks) * double(ring::kSampleRate) / kHostTicksPerSecond : 0.0;
  const bool atRest = !hostMoved && !sampleMoved && elapsedFrames > double(kAnchorRestFrames);
  const auto pace = [&] { return atRest ? restInterval(silentFrames_ >= ring::kCapacityFrames) : busyInterval(); };
  const std::uint64_t now = anchorSample + static_cast<std::uint64_t>(elapsedFrames);
  const std::uint64_t target = now + kLeadFrames;

  if (!anchorSeen_) {
    anchorSeen_ = true;
    jumpTo(now);
  } else if (anchorHost != clockAnchorHost_ || anchorSample != clockAnchorSample_) {
    // A new anchor of a running device continues the clock the writer follows. One that does not
    // is a clock that started again (IO restarted at 0), however near its present lies to the
    // writer's position: what the writer would write next belongs to the old clock (late by the
    // difference, and the positions between still hold the old clock's audio).
    const double continued =
        double(clockAnchorSample_) +
        double(static_cast<std::int64_t>(anchorHost - clockAnchorHost_)) * double(ring::kSampleRate) / kHostTicksPerSecond;
    if (std::abs(double(anchorSample) - continued) > double(kClockJumpFrames)) {
      // A writer that slept through an anchor can also read the host time of the next one with
      // the sample time of the one before, a pair that moved as a whole and fits no clock. Only
      // a pair read again unchanged is a new clock; a wrong one would place the queue in the past.
      if (hostMoved || sampleMoved) return busyInterval();
      jumpTo(now);
    }
  }
  clockAnchorHost_ = anchorHost;
  clockAnchorSample_ = anchorSample;
  // A device clock that restarted (the writer far ahead) or a writer that stalled (far behind):
  // start again at the device's present instead of writing a ring's worth of catch-up.
  if (now + kAheadLimitFrames < nextWriteSampleTime_ || nextWriteSampleTime_ + kBehindLimitFrames < target) {
    jumpTo(now);
  }
  // A shorter stall leaves the writer behind the device: positions before `now` have been read
  // already, so queued samples written there would never be heard. Writing starts at `now`.
  if (nextWriteSampleTime_ < now) jumpTo(now);
  slept_ = false;
  // Queued samples that continue audio the device has not heard yet follow it at once, over the
  // zeros written after it, which nobody has read: no gap opens inside audio that came a little
  // late. The margin keeps the write ahead of what the host may be reading right now. The lock
  // is taken only in the short while after the queue ran dry.
  if (queuedEnd_ && *queuedEnd_ < now + kRejoinMarginFrames) queuedEnd_.reset();
  if (queuedEnd_ && *queuedEnd_ < nextWriteSampleTime_ && queuedSamples() > 0) {
    nextWriteSampleTime_ = *queuedEnd_;
    silentFrames_ = 0;
  }
  if (target <= nextWriteSampleTime_) return pace();
  const size_t n = size_t(target - nextWriteSampleTime_);

  // n <= 48000, so the span wraps around the ring's end at most once. Queued samples are copied
  // straight from the queue into the ring, the silence after them is written outside the lock.
  const size_t at = size_t(nextWriteSampleTime_ % ring::kCapacityFrames);
  const size_t first = std::min(n, ring::kCapacityFrames - at);
  size_t k = 0;
  {
    std::lock_guard lock(queueLock_);
    k = std::min(pcmQueue_.size(), n);
    pcmQueue_.popInto(samples_ + at, std::min(k, first));
    if (k > first) pcmQueue_.popInto(samples_, k - first);
  }
  if (k < first) std::fill(samples_ + at + k, samples_ + at + first, 0.0f);
  if (n > first) std::fill(samples_ + (k > first ? k - first : 0), samples_ + (n - first), 0.0f);
  if (k > 0) queuedEnd_ = nextWriteSampleTime_ + k;
  nextWriteSampleTime_ = target;
  silentFrames_ = k > 0 ? n - k : std::min<std::uint64_t>(silentFrames_ + n, ring::kCapacityFrames);
  noteTick(k, n - k);
  return pace();
}

int AudioBridge::restInterval(bool ringSilent) {
  std::lock_guard lock(queueLock_);
  writerIdle_ = ringSilent && pcmQueue_.size() == 0;
  mayBeIdle_ = writerIdle_;
  slept_ = writerIdle_;
  return writerIdle_ ? kIdleTickMilliseconds : kRestTickMilliseconds;
}

int AudioBridge::busyInterval() {
  // The lock is taken only when leaving idleness, not on every tick of a running device.
  if (mayBeIdle_) {
    std::lock_guard lock(queueLock_);
    writerIdle_ = false;
    mayBeIdle_ = false;
  }
  return kTickMilliseconds;
}

void AudioBridge::jumpTo(std::uint64_t present) {
  // What was written before the jump is no place to continue from.
  queuedEnd_.reset();
  // A writer that slept over a silent ring takes up where it would be had it followed the device
  // all along, a lead ahead of its present (the positions between hold silence), so that what is
  // pushed now plays after the lead, as it does from a writer that never slept.
  if (slept_) {
    nextWriteSampleTime_ = present + kLeadFrames;
    return;
  }
  // Positions skipped keep what they held: a run of silence still covers the whole ring only if
  // it did before.
  if (silentFrames_ < ring::kCapacityFrames) silentFrames_ = 0;
  nextWriteSampleTime_ = present;
}

int AudioBridge::passUnheard() {
  // The host clock stands in for the device's: the queue goes by a lead ahead of it, as it would
  // go into the ring. The first tick, and the first after a sleep (nothing was queued), start a
  // lead ahead of the present, and one after a stall at the present, as jumpTo() does.
  const auto now = static_cast<std::uint64_t>(double(hostClock_()) * double(ring::kSampleRate) / kHostTicksPerSecond);
  queuedEnd_.reset();
  if (passedUntil_ == 0 || slept_) {
    passedUntil_ = now + kLeadFrames;
  } else if (passedUntil_ < now) {
    passedUntil_ = now;
  }
  const std::uint64_t target = now + kLeadFrames;
  if (target > passedUntil_) {
    std::lock_guard lock(queueLock_);
    pcmQueue_.drop(std::size_t(target - passedUntil_));
  }
  passedUntil_ = std::max(passedUntil_, target);
  return restInterval(true);
}

void AudioBridge::noteTick(std::uint64_t real, std::uint64_t zero) {
  statRealFrames_ += real;
  statZeroFrames_ += zero;
  statTickN_ += 1;
  if (statTickN_ % kStatsEveryTicks == 0) {
    qCInfo(lcAudioBridge, "TICK real=%llu zero=%llu", static_cast<unsigned long long>(statRealFrames_),
           static_cast<unsigned long long>(statZeroFrames_));
    statRealFrames_ = 0;
    statZeroFrames_ = 0;
  }
}

}  // namespace zv
