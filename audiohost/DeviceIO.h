#pragma once

#include "audiohost/PlugInDriver.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace zv::host {

// What the host learned of one input device through its properties.
struct DeviceDescription {
  AudioObjectID device = 0;
  AudioObjectID stream = 0;
  std::string name;
  std::string uid;
  AudioStreamBasicDescription format{};
};

// The one format the host offers the sound server: 48 kHz mono packed native float.
bool isServedFormat(const AudioStreamBasicDescription& format);

// Every input device of `driver` (its device list, each device's input streams), with the first
// input stream's format. Devices without an input stream or whose properties can't be read are
// left out, with the reason in `skipped`.
std::vector<DeviceDescription> readInputDevices(PlugInDriver& driver, std::vector<std::string>* skipped);

// Where a device's frames go: the pipe toward the sound server. Called on the IO thread only.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Frames handed over and not yet taken by the server.
  virtual std::size_t queuedFrames() = 0;
  // Hands over all of `frames` or none; never blocks. Whether they were taken.
  virtual bool write(std::span<const float> frames) = 0;
  // Drops every frame not yet taken.
  virtual void discard() = 0;
  // Drops up to `frames` of the silence that stands at the sink's front because the sink put it
  // there itself (a pipe's prime, see PipeSink), never a frame handed over by write(); returns
  // how many it dropped.
  virtual std::size_t trimSilence(std::size_t frames) = 0;
};

// Runs one device's IO as the platform's audio server does: IO starts when a client starts
// recording and stops when the last one stops; while it runs, input cycles of kCycleFrames are
// read at the device's own sample times on its clock (from its zero time stamps) once the clock
// has passed each cycle's end, and handed to the sink.
//
// The sink's fill level is bounded, and nothing is queued here, so latency can't grow and nothing
// stale is left when recording starts again (the sink is emptied at every start and stop; a pipe
// keeps its few frames of silence, see PipeSink). What stands in the sink for a whole second, more
// than a cycle of it, is latency nobody needs, and is trimmed from silence: first the sink's own
// silence at its front, then device cycles that are silence (all zeros: nothing was written for
// them), which are not handed over. Audio, what the writer wrote, is dropped only when the server
// truly falls behind: when more than kMaxStandingFrames stood for a whole second. Each trim and
// each drop of audio is logged, at most once a second.
//
// A server that reads in quanta (PipeWire) takes the pipe's prime first, and what its first reads
// leave of it would stand before every frame after them. So while the sink's silence stands at its
// front and the server has begun taking frames, the silence beyond what the server took between
// two cycles (so far, since IO started) is trimmed at each cycle, before the audio behind it goes
// in: the server's next read still finds what it took before, and this cycle's frames come on top.
//
// A clock that jumps (IO restarted, the host stalled) is followed from its new position; frames
// a stalled host skips that way are logged.
//
// Threads: setRecording() and requestConfigurationChange() from any thread; everything that calls
// the driver's IO runs on one thread, the device's IO thread (run()), or, in tests, the caller of
// pump() while no IO thread runs.
class DeviceIO {
 public:
  // 640 frames (13.3 ms). A frame waits up to a cycle before it is read, and each cycle wakes the
  // host, the server and every recording client once (the pipe source posts what each write
  // brings). Measured with a client asking for 10 ms fragments (scripts/recording.sh): 128-frame
  // cycles cost 3.6x the CPU and 5.7x the wake-ups of recording a sink's monitor for 3 ms of
  // latency; 640 frames cost about as much as the monitor (1.1x, 1.4x) and add 13 ms at the 95th
  // percentile; 960 frames match it but add 19 ms.
  static constexpr UInt32 kCycleFrames = 640;
  // A clock more than this ahead of the next cycle means the host stalled: resume at the clock.
  static constexpr UInt64 kMaxBehindFrames = 4800;  // 100 ms
  // Audio that stood in the sink for a whole second beyond this is dropped (in whole cycles): the
  // server falls behind the device. Below it, a backlog of audio waits for silence to be trimmed
  // from: a graph that misses a cycle on a busy machine leaves a quantum more standing, which is
  // not worth a gap in what a meeting hears.
  static constexpr std::size_t kMaxStandingFrames = 4800;  // 100 ms

  struct Counters {
    std::uint64_t cyclesRead = 0;
    std::uint64_t framesDelivered = 0;
    std::uint64_t framesDropped = 0;   // audio: the server fell behind, or took nothing
    std::uint64_t framesTrimmed = 0;   // silence: the sink's own, and silent cycles not handed over
    std::uint64_t ioStarts = 0;
    std::uint64_t configurationChanges = 0;
  };

  DeviceIO(PlugInDriver& driver, DeviceDescription device, FrameSink& sink);
  ~DeviceIO();
  DeviceIO(const DeviceIO&) = delete;
  DeviceIO& operator=(const DeviceIO&) = delete;

  const DeviceDescription& device() const { return device_; }

  // Whether any client records from the device's source; IO follows on the IO thread.
  void setRecording(bool recording);
  // The driver asked to be reconfigured: on the IO thread, IO stops, the driver performs the
  // change, the format is read again and IO starts again if it ran.
  void requestConfigurationChange(UInt64 action, void* info);

  // Starts the device's IO thread; stop() stops IO (when running) and joins it.
  void start();
  void stop();

  // One step of the IO thread at host time `now`: applies pending requests, reads every cycle that
  // is due. Returns the host time at which the next cycle is due, or 0 while IO is stopped.
  UInt64 pump(UInt64 now);

  bool running() const { return running_.load(std::memory_order_acquire); }
  Counters counters() const;

 private:
  void run();
  void startIO();
  void stopIO();
  void performConfigurationChange();
  void deliver(UInt64 sampleTime);
  // The fill control at one cycle, before it is handed over; `fill` is what the sink holds now,
  // less what was trimmed from it on return. Whether the cycle (in cycle_) is left out to trim the
  // backlog: a silent one while there is silence to trim, any while the server is far behind.
  bool trimBeforeWrite(std::size_t& fill);
  // `frames` of the sink's backlog went: the budgets and the window's lowest fill count them.
  void backlogShrank(std::size_t frames);

  PlugInDriver& driver_;
  DeviceDescription device_;  // format changes on the IO thread only
  FrameSink& sink_;

  // Requests, from any thread.
  std::mutex requestLock_;
  std::condition_variable wake_;
  bool recording_ = false;         // guarded by requestLock_
  bool changePending_ = false;     // guarded by requestLock_
  UInt64 changeAction_ = 0;        // guarded by requestLock_
  void* changeInfo_ = nullptr;     // guarded by requestLock_
  bool quit_ = false;              // guarded by requestLock_
  bool woken_ = false;             // guarded by requestLock_

  // IO thread only.
  std::atomic<bool> running_{false};
  bool formatServed_ = true;
  bool haveNext_ = false;
  UInt64 next_ = 0;  // device sample time of the next cycle
  UInt64 cycleCounter_ = 0;
  std::size_t windowMinFill_ = SIZE_MAX;  // the lowest fill of the window, less what left it since
  std::size_t windowFrames_ = 0;
  std::size_t windowTrimmed_ = 0;         // silence trimmed in the window, for its log line
  std::size_t silenceBudget_ = 0;         // backlog that may go as silence
  std::size_t audioBudget_ = 0;           // backlog that may go as audio
  std::size_t fillAfterWrite_ = 0;        // what the sink held after the last cycle went in
  std::size_t serverTakeMax_ = 0;         // the most the server took between two cycles since IO started
  bool sinkFull_ = false;
  std::vector<float> cycle_;

  // Written on the IO thread, read anywhere.
  std::atomic<std::uint64_t> cyclesRead_{0};
  std::atomic<std::uint64_t> framesDelivered_{0};
  std::atomic<std::uint64_t> framesDropped_{0};
  std::atomic<std::uint64_t> framesTrimmed_{0};
  std::atomic<std::uint64_t> ioStarts_{0};
  std::atomic<std::uint64_t> configurationChanges_{0};

  std::thread thread_;
};

}  // namespace zv::host
