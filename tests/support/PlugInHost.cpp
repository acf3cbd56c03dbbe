/*
 * Loads the driver library through host::PlugInDriver and stands in for the audio server around
 * it. PlugInHost forwards start, IO and read calls to the driver with its fixed device and stream
 * ids, and receives the driver's configuration-change requests through a host table that points
 * back to it. LiveCapture sits on a PlugInHost, turns each zero time stamp into the read cycles
 * now due, and stores every frame with its host time.
 */
#include "tests/support/PlugInHost.h"

#include "shared/HostClock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace zv::test {

std::unique_ptr<PlugInHost> PlugInHost::load(const std::string& path, std::string* error) {
  auto library = host::PlugInDriver::load(path, "ZorvaneDriver_Create", error);
  if (!library) return nullptr;
  return std::unique_ptr<PlugInHost>(new PlugInHost(std::move(library)));
}

PlugInHost::PlugInHost(std::unique_ptr<host::PlugInDriver> library)
    : library_(std::move(library)),
      hostTable_{.table = {.RequestDeviceConfigurationChange = requestConfigurationChange}, .host = this} {}

PlugInHost::~PlugInHost() {
  const std::string path = library_->path();
  library_.reset();
  // A library that stayed loaded would hand its state to the next host.
  if (void* still = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    ::dlclose(still);
    ADD_FAILURE() << path << " stayed loaded after dlclose";
  }
}

OSStatus PlugInHost::start() { return library_->start(hostRef()); }

OSStatus PlugInHost::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                                void* info) {
  // The table is the first member of HostTable.
  auto* table = reinterpret_cast<const HostTable*>(host);
  table->host->changes_.push_back({device, action, info});
  if (table->host->stopIOInChanges_) return table->host->stopIO();
  return kAudioHardwareNoError;
}

OSStatus PlugInHost::startIO() { return library_->startIO(kDevice); }

OSStatus PlugInHost::stopIO() { return library_->stopIO(kDevice); }

PlugInHost::ZeroTimeStamp PlugInHost::zeroTimeStamp() { return library_->zeroTimeStamp(kDevice); }

OSStatus PlugInHost::read(Float64 sampleTime, std::span<float> buffer) {
  // cycle_ starts at 0, so the first read is cycle 1 and each later read gets the next number.
  return library_->read(kDevice, kStream, ++cycle_, sampleTime, buffer);
}

void LiveCapture::poll() {
  const auto stamp = host_.zeroTimeStamp();
  if (stamp.status != kAudioHardwareNoError) return;
  // The device's clock runs at 48 kHz against the host clock, extrapolated from its anchor.
  constexpr double kTicksPerFrame = kHostTicksPerSecond / 48000.0;
  // The difference is taken as signed, so a host time just before the anchor gives a small
  // negative elapsed time rather than a huge unsigned one.
  const auto elapsed = double(static_cast<std::int64_t>(hostTimeNow() - stamp.hostTime));
  const double now = stamp.sampleTime + elapsed / kTicksPerFrame;
  if (!started_) {
    started_ = true;
    next_ = UInt64(std::max(now, 0.0));
  }
  cycle_.resize(frames_);
  // Only whole cycles that have fully passed are read: with next_ at 1500, 512 frames a cycle and
  // now at 2011.9, nothing is read until now reaches 2012.
  while (double(next_ + frames_) <= now) {
    host_.read(Float64(next_), cycle_);
    for (UInt32 i = 0; i < frames_; ++i) {
      samples.push_back(cycle_[i]);
      const double offset = (double(next_ + i) - stamp.sampleTime) * kTicksPerFrame;
      hostTimes.push_back(stamp.hostTime + UInt64(std::int64_t(offset)));
    }
    next_ += frames_;
  }
}

void LiveCapture::runFor(int milliseconds) {
  runUntil([] { return false; }, milliseconds);
}

void LiveCapture::restartIO() {
  host_.stopIO();
  host_.startIO();
  // The next poll re-anchors next_ on the restarted clock instead of waiting for the old sample
  // time to come back.
  started_ = false;
}

void LiveCapture::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace zv::test
