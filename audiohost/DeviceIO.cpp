#include "audiohost/DeviceIO.h"

#include "audiohost/Log.h"
#include "shared/HostClock.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zv::host {

namespace {

constexpr double kServedRate = 48000.0;
constexpr double kTicksPerFrame = kHostTicksPerSecond / kServedRate;
// While a zero time stamp fails, ask again after this long.
constexpr UInt64 kRetryTicks = UInt64(10e6);

}  // namespace

bool isServedFormat(const AudioStreamBasicDescription& f) {
  return f.mSampleRate == kServedRate && f.mFormatID == kAudioFormatLinearPCM &&
         (f.mFormatFlags & kAudioFormatFlagIsFloat) && (f.mFormatFlags & kAudioFormatFlagIsPacked) &&
         f.mChannelsPerFrame == 1 && f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 && f.mFramesPerPacket == 1;
}

std::vector<DeviceDescription> readInputDevices(PlugInDriver& driver, std::vector<std::string>* skipped) {
  std::vector<DeviceDescription> devices;
  for (AudioObjectID id : driver.readObjectList(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList)) {
    DeviceDescription d;
    d.device = id;
    auto name = driver.readString(id, kAudioObjectPropertyName);
    auto uid = driver.readString(id, kAudioDevicePropertyDeviceUID);
    if (!name || !uid) {
      if (skipped) skipped->push_back("device " + std::to_string(id) + ": no name or UID");
      continue;
    }
    d.name = *name;
    d.uid = *uid;
    const auto streams = driver.readObjectList(id, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
    if (streams.empty()) {
      if (skipped) skipped->push_back("device \"" + d.name + "\": no input stream");
      continue;
    }
    d.stream = streams.front();
    auto format = driver.readFormat(d.stream);
    if (!format) {
      if (skipped) skipped->push_back("device \"" + d.name + "\": no stream format");
      continue;
    }
    d.format = *format;
    devices.push_back(std::move(d));
  }
  return devices;
}

DeviceIO::DeviceIO(PlugInDriver& driver, DeviceDescription device, FrameSink& sink)
    : driver_(driver), device_(std::move(device)), sink_(sink), cycle_(kCycleFrames) {
  formatServed_ = isServedFormat(device_.format);
}

DeviceIO::~DeviceIO() { stop(); }

void DeviceIO::setRecording(bool recording) {
  {
    std::lock_guard lock(requestLock_);
    if (recording_ == recording) return;
    recording_ = recording;
    woken_ = true;
  }
  wake_.notify_one();
}

void DeviceIO::requestConfigurationChange(UInt64 action, void* info) {
  {
    std::lock_guard lock(requestLock_);
    changePending_ = true;
    changeAction_ = action;
    changeInfo_ = info;
    woken_ = true;
  }
  wake_.notify_one();
}

void DeviceIO::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(requestLock_);
    quit_ = false;
  }
  thread_ = std::thread([this] { run(); });
}

void DeviceIO::stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(requestLock_);
    quit_ = true;
    woken_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void DeviceIO::run() {
  std::unique_lock lock(requestLock_);
  while (!quit_) {
    lock.unlock();
    const UInt64 due = pump(hostTimeNow());
    lock.lock();
    if (quit_) break;
    // hostTimeNow() is CLOCK_MONOTONIC, which steady_clock also reads.
    if (due == 0) {
      wake_.wait(lock, [&] { return woken_; });
    } else {
      const std::chrono::steady_clock::time_point at{std::chrono::nanoseconds(due)};
      wake_.wait_until(lock, at, [&] { return woken_; });
    }
    woken_ = false;
  }
  lock.unlock();
  if (running()) stopIO();
}

DeviceIO::Counters DeviceIO::counters() const {
  return {cyclesRead_.load(), framesDelivered_.load(), framesDropped_.load(), framesTrimmed_.load(),
          ioStarts_.load(), configurationChanges_.load()};
}

void DeviceIO::startIO() {
  sink_.discard();  // nothing of an earlier recording
  if (OSStatus status = driver_.startIO(device_.device)) {
    logLine("StartIO of \"%s\" failed (status %d)", device_.name.c_str(), int(status));
    return;
  }
  running_.store(true, std::memory_order_release);
  ioStarts_.fetch_add(1);
  haveNext_ = false;
  windowMinFill_ = SIZE_MAX;
  windowFrames_ = 0;
  windowTrimmed_ = 0;
  silenceBudget_ = 0;
  audioBudget_ = 0;
  fillAfterWrite_ = sink_.queuedFrames();
  serverTakeMax_ = 0;
}

void DeviceIO::stopIO() {
  if (OSStatus status = driver_.stopIO(device_.device)) {
    logLine("StopIO of \"%s\" failed (status %d)", device_.name.c_str(), int(status));
  }
  running_.store(false, std::memory_order_release);
  sink_.discard();
}

void DeviceIO::performConfigurationChange() {
  UInt64 action = 0;
  void* info = nullptr;
  {
    std::lock_guard lock(requestLock_);
    action = changeAction_;
    info = changeInfo_;
    changePending_ = false;
  }
  const bool wasRunning = running();
  if (wasRunning) stopIO();
  driver_.table().PerformDeviceConfigurationChange(driver_.driver(), device_.device, action, info);
  configurationChanges_.fetch_add(1);
  if (auto format = driver_.readFormat(device_.stream)) device_.format = *format;
  const bool served = isServedFormat(device_.format);
  if (served != formatServed_) {
    if (served) {
      logLine("\"%s\" is back at 48 kHz mono float; its source carries audio again", device_.name.c_str());
    } else {
      // The source is 48 kHz mono float; other audio would play at the wrong speed.
      logLine("\"%s\" changed its format to %.0f Hz, %u channels; its source stays silent until it is back at "
              "48 kHz mono float",
              device_.name.c_str(), device_.format.mSampleRate, unsigned(device_.format.mChannelsPerFrame));
    }
    formatServed_ = served;
  }
}

UInt64 DeviceIO::pump(UInt64 now) {
  bool recording = false;
  bool change = false;
  {
    std::lock_guard lock(requestLock_);
    recording = recording_;
    change = changePending_;
  }
  if (change) performConfigurationChange();
  const bool wanted = recording && formatServed_;
  if (wanted && !running()) startIO();
  if (!wanted && running()) stopIO();
  if (!running()) return 0;

  const auto stamp = driver_.zeroTimeStamp(device_.device);
  if (stamp.status != kAudioHardwareNoError) return now + kRetryTicks;
  const double clock = stamp.sampleTime + double(std::int64_t(now - stamp.hostTime)) / kTicksPerFrame;
  if (clock < 0) return now + kRetryTicks;
  const auto clockFrames = UInt64(clock);
  // First cycle, a clock that went back (IO restarted), or a host that fell behind: read from the
  // clock's current position on.
  if (!haveNext_ || clockFrames < next_ || clockFrames - next_ > kMaxBehindFrames) {
    if (haveNext_ && clockFrames > next_) {
      logLine("\"%s\": the host fell behind the device's clock; %llu frames are not read", device_.name.c_str(),
              static_cast<unsigned long long>(clockFrames - next_));
    }
    haveNext_ = true;
    next_ = clockFrames;
  }
  while (next_ + kCycleFrames <= clockFrames) {
    deliver(next_);
    next_ += kCycleFrames;
  }
  const double dueOffset = (double(next_ + kCycleFrames) - stamp.sampleTime) * kTicksPerFrame;
  return stamp.hostTime + UInt64(std::max(dueOffset, 0.0));
}

void DeviceIO::deliver(UInt64 sampleTime) {
  if (driver_.read(device_.device, device_.stream, ++cycleCounter_, Float64(sampleTime), cycle_) !=
      kAudioHardwareNoError) {
    // A read that failed delivers silence rather than a gap.
    std::fill(cycle_.begin(), cycle_.end(), 0.0f);
  }
  cyclesRead_.fetch_add(1, std::memory_order_relaxed);

  std::size_t fill = sink_.queuedFrames();
  if (trimBeforeWrite(fill)) {
    fillAfterWrite_ = fill;
    return;
  }
  if (sink_.write(cycle_)) {
    framesDelivered_.fetch_add(kCycleFrames, std::memory_order_relaxed);
    fillAfterWrite_ = fill + kCycleFrames;
    sinkFull_ = false;
  } else {
    if (!sinkFull_) logLine("\"%s\": the server takes no frames; dropping them", device_.name.c_str());
    sinkFull_ = true;
    framesDropped_.fetch_add(kCycleFrames, std::memory_order_relaxed);
    fillAfterWrite_ = fill;
  }
}

bool DeviceIO::trimBeforeWrite(std::size_t& fill) {
  const auto trimSinkSilence = [&](std::size_t frames) {
    const std::size_t trimmed = sink_.trimSilence(frames);
    fill -= trimmed;
    backlogShrank(trimmed);
    windowTrimmed_ += trimmed;
    framesTrimmed_.fetch_add(trimmed, std::memory_order_relaxed);
  };
  if (fillAfterWrite_ > fill) serverTakeMax_ = std::max(serverTakeMax_, fillAfterWrite_ - fill);
  // The server reads: the sink's own silence at its front beyond what the server takes between
  // two cycles only delays the frames behind it. (Before the server's first read it is what that
  // read finds: it stays.)
  if (serverTakeMax_ > 0 && fill > serverTakeMax_) trimSinkSilence(fill - serverTakeMax_);

  // The lowest fill over a second is latency nobody needs: the server never drew on it.
  windowMinFill_ = std::min(windowMinFill_, fill);
  windowFrames_ += kCycleFrames;
  if (windowFrames_ >= std::size_t(kServedRate)) {
    // A sink that held two cycles or more for the whole second: the excess may go, down to one
    // cycle, as silence; beyond kMaxStandingFrames, as audio too. The sink's own silence goes first.
    silenceBudget_ = windowMinFill_ >= 2 * kCycleFrames ? windowMinFill_ - kCycleFrames : 0;
    audioBudget_ = windowMinFill_ > kMaxStandingFrames ? windowMinFill_ - kMaxStandingFrames : 0;
    if (silenceBudget_ > 0) trimSinkSilence(silenceBudget_);
    if (windowTrimmed_ > 0) {
      logLine("\"%s\": trimmed %zu frames of silence that stood in the pipe", device_.name.c_str(), windowTrimmed_);
    }
    if (audioBudget_ >= kCycleFrames) {
      logLine("\"%s\": the server fell behind: it left at least %zu frames waiting for a second; dropping %zu "
              "frames of audio",
              device_.name.c_str(), windowMinFill_, audioBudget_ / kCycleFrames * kCycleFrames);
    }
    windowMinFill_ = SIZE_MAX;
    windowFrames_ = 0;
    windowTrimmed_ = 0;
  }

  // A whole cycle of the backlog goes with this one: silence while there is any to trim, audio
  // only while the server is that far behind.
  // Looked at only while there is a backlog to shrink: every cycle would otherwise be scanned.
  if (std::max(silenceBudget_, audioBudget_) < kCycleFrames) return false;
  const bool silent = std::all_of(cycle_.begin(), cycle_.end(), [](float f) { return f == 0.0f; });
  if ((silent ? silenceBudget_ : audioBudget_) < kCycleFrames) return false;
  backlogShrank(kCycleFrames);
  if (silent) {
    windowTrimmed_ += kCycleFrames;
    framesTrimmed_.fetch_add(kCycleFrames, std::memory_order_relaxed);
  } else {
    framesDropped_.fetch_add(kCycleFrames, std::memory_order_relaxed);
  }
  return true;
}

void DeviceIO::backlogShrank(std::size_t frames) {
  silenceBudget_ -= std::min(silenceBudget_, frames);
  audioBudget_ -= std::min(audioBudget_, frames);
  // Fills seen earlier in the window would have been that much lower had the frames left before.
  if (windowMinFill_ != SIZE_MAX) windowMinFill_ -= std::min(windowMinFill_, frames);
}

}  // namespace zv::host
