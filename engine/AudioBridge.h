#pragma once

#include "shared/RingLayout.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zv {

// A FIFO of samples in one circular buffer that grows by doubling: taking samples from the front
// moves none of the rest, and the storage is reused from one push to the next. Storage beyond
// kKeptFrames is released whenever the FIFO runs empty. Not thread-safe.
class SampleFifo final {
 public:
  static constexpr std::size_t kKeptFrames = 480'000;  // 10 s at 48 kHz

  std::size_t size() const { return size_; }
  // Appends as much of `samples` as fits under `limit` samples in all; returns how many it took.
  std::size_t append(std::span<const float> samples, std::size_t limit);
  // Copies the first `n` samples (n <= size()) to `out` and drops them.
  void popInto(float* out, std::size_t n);
  // Drops the first `n` samples (all of them when there are fewer).
  void drop(std::size_t n);
  void clear();

 private:
  void reserveFor(std::size_t total, std::size_t limit);
  void releaseIfEmpty();

  std::vector<float> buffer_;
  std::size_t head_ = 0;  // index of the oldest sample
  std::size_t size_ = 0;
};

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
// Once at rest the queue is empty and the ring holds nothing but silence (a whole ring of zeros
// written since the last queued sample, or no anchor at all), the writer has nothing to write:
// a device that starts reads the same silence the writer would put there. It then sleeps for
// kIdleTickMilliseconds, or until the next push wakes it, so that an application at rest does
// not wake ten times a second. The tick after a push, or after that long sleep, reads the anchors
// again and takes up the device's clock where a writer that never slept would be: a lead ahead of
// its present, so pushed samples play after the lead, as always.
//
// A new anchor that does not continue the clock the writer follows (the device restarted its IO,
// at sample 0) moves the writer to the new clock's present at once, wherever its old position was.
//
// Samples are due a lead after they are pushed (later when others queued before them), whether a
// device runs or not: what nobody hears when it is due is gone, as speech is. Samples pushed while
// the last queued sample written is still unheard continue it instead: while that sample's end
// lies at least kRejoinMarginFrames ahead of the device's present, the writer writes the queue
// from there, over the zeros it wrote after it (the host reads a cycle only once the device's
// clock has passed its end, so nobody has read them). Audio that arrives a little late thus
// follows what came before without a gap, and a push after silence still plays a lead later.
// clear() leaves that end in place, as it leaves what was written: the next push may continue
// right after audio already in the ring. A jump of the write position forgets it. A device that
// stopped keeps its last anchor, and the writer goes on writing on the clock extrapolated from it,
// into a ring nobody reads. Before the plug-in has published any anchor (a ring no device has run
// on since the machine started) the writer follows the host clock instead and lets the queue go by
// at the same pace, writing nothing; so a device that starts mid-utterance hears the rest of it on
// time, and nothing older than the lead. A ring that can't be used (it can't be opened or created,
// belongs to another account, can't be brought to its size or mapped) leaves the bridge unmapped
// for the rest of the process, and ringProblem() says why: pushes still queue up to the cap, and
// nothing is written. The ring object is created with mode 0600 and never unlinked or unmapped.
//
// Threads: push() and clear() are called from one thread at a time (the main thread in the
// application); the writer runs on its own thread, stopped and joined by the destructor.
class AudioBridge final {
 public:
  struct Options {
    // The shared-memory object's name; empty means no ring at all (an unmapped bridge).
    std::string ringName = ring::objectName().c_str();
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
  static constexpr int kIdleTickMilliseconds = 5000;
  static constexpr std::uint64_t kAnchorRestFrames = 48000;     // anchor older than 1 s: at rest
  static constexpr std::uint64_t kClockJumpFrames = 480;        // a new anchor off the clock by more: restarted
  static constexpr std::uint64_t kRejoinMarginFrames = 960;     // 20 ms: the least an end is ahead to be continued
  static constexpr std::uint64_t kStatsEveryTicks = 200;

  AudioBridge();
  explicit AudioBridge(Options options);
  ~AudioBridge();
  AudioBridge(const AudioBridge&) = delete;
  AudioBridge& operator=(const AudioBridge&) = delete;

  // Appends the samples to the queue up to the cap; what does not fit is dropped, newest first,
  // and logged. An empty push does nothing.
  void push(std::span<const float> samples);
  // Drops every queued sample. Samples already written into the ring stay there, and the next
  // push may continue them (see above).
  void clear();

  bool isMapped() const { return header_ != nullptr; }
  // Why the ring asked for could not be used, as one sentence for the user (the microphone gets
  // nothing from this writer); empty when it is mapped or no ring was asked for.
  const std::string& ringProblem() const { return ringProblem_; }
  std::size_t queuedSamples() const;
  // Whether the last tick found nothing to write and the writer sleeps until a push.
  bool isIdle() const;

  // One writer step; returns the milliseconds until the next one (kTickMilliseconds,
  // kRestTickMilliseconds or kIdleTickMilliseconds). Runs on the writer thread; public so that a
  // test without a writer thread can drive it with an injected clock.
  int writerTick();

 private:
  // Maps the ring, or sets ringProblem_.
  void openRing(const std::string& name);
  void writerLoop();
  void noteTick(std::uint64_t real, std::uint64_t zero);
  // The pace of a writer at rest: idle when the queue is empty and `ringSilent`.
  int restInterval(bool ringSilent);
  // The pace of a writer following a running device.
  int busyInterval();
  // Moves the write position to the device's `present` (a lead beyond it after a sleep), leaving
  // the positions between unwritten.
  void jumpTo(std::uint64_t present);
  // A tick before any anchor: the queue goes by on the host clock, unheard.
  int passUnheard();

  // Constant after construction.
  const std::function<std::uint64_t()> hostClock_;
  ring::RingHeader* header_ = nullptr;
  float* samples_ = nullptr;
  std::string ringProblem_;

  // Guarded by queueLock_.
  mutable std::mutex queueLock_;
  SampleFifo pcmQueue_;
  bool writerIdle_ = false;  // set by an idle tick, cleared by the push that wakes the writer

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
  std::uint64_t silentFrames_ = 0;  // zeros written just before nextWriteSampleTime_, in a row
  std::uint64_t passedUntil_ = 0;   // before any anchor: the host clock's frame the queue went by up to
  // Right after the last queued sample written, while only zeros were written after it; forgotten
  // once it is too near the device's present to be continued.
  std::optional<std::uint64_t> queuedEnd_;
  bool mayBeIdle_ = false;          // writerIdle_ was last set by this thread
  bool slept_ = false;              // idle since the write position last moved

  // Writer thread lifetime.
  std::mutex stopLock_;
  std::condition_variable stopSignal_;
  bool stopping_ = false;
  bool wakeRequested_ = false;  // a push while the writer was idle
  std::thread writer_;
};

}  // namespace zv
