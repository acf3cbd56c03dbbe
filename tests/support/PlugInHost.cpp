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
  // RTLD_LOCAL keeps the library's symbols to itself, so unloading it really drops its state.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    if (error) *error = ::dlerror();
    return nullptr;
  }
  auto factory = reinterpret_cast<AudioServerPlugInFactory>(::dlsym(library, "ZorvaneDriver_Create"));
  if (!factory) {
    if (error) *error = "no ZorvaneDriver_Create in " + path;
    ::dlclose(library);
    return nullptr;
  }
  return std::unique_ptr<PlugInHost>(new PlugInHost(library, path, factory));
}

PlugInHost::PlugInHost(void* library, std::string path, AudioServerPlugInFactory factory)
    : library_(library),
      path_(std::move(path)),
      factory_(factory),
      hostTable_{.table = {.RequestDeviceConfigurationChange = requestConfigurationChange}, .host = this} {}

PlugInHost::~PlugInHost() {
  ::dlclose(library_);
  // A library that stayed loaded would hand its state to the next host.
  if (void* still = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    ::dlclose(still);
    ADD_FAILURE() << path_ << " stayed loaded after dlclose";
  }
}

void* PlugInHost::symbol(const char* name) const { return ::dlsym(library_, name); }

OSStatus PlugInHost::start() {
  void* created = factory_(nullptr, &kAudioServerPlugInTypeUUID);
  if (!created) return kAudioHardwareBadObjectError;
  auto ref = static_cast<AudioServerPlugInDriverRef>(created);
  void* driver = nullptr;
  if (HRESULT result = (*ref)->QueryInterface(created, kAudioServerPlugInDriverInterfaceUUID, &driver)) {
    return result;
  }
  driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
  return table().Initialize(driver_, hostRef());
}

OSStatus PlugInHost::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                                void* info) {
  // The table is the first member of HostTable.
  auto* table = reinterpret_cast<const HostTable*>(host);
  table->host->changes_.push_back({device, action, info});
  if (table->host->stopIOInChanges_) return table->host->stopIO();
  return kAudioHardwareNoError;
}

OSStatus PlugInHost::startIO() { return table().StartIO(driver_, kDevice, 0); }

OSStatus PlugInHost::stopIO() { return table().StopIO(driver_, kDevice, 0); }

PlugInHost::ZeroTimeStamp PlugInHost::zeroTimeStamp() {
  ZeroTimeStamp stamp{};
  stamp.status = table().GetZeroTimeStamp(driver_, kDevice, 0, &stamp.sampleTime, &stamp.hostTime, &stamp.seed);
  return stamp;
}

OSStatus PlugInHost::read(Float64 sampleTime, std::span<float> buffer) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mIOCycleCounter = ++cycle_;
  cycle.mNominalIOBufferFrameSize = UInt32(buffer.size());
  cycle.mInputTime.mSampleTime = sampleTime;
  cycle.mOutputTime.mSampleTime = sampleTime;
  const auto frames = UInt32(buffer.size());
  const auto op = kAudioServerPlugInIOOperationReadInput;
  if (OSStatus status = table().BeginIOOperation(driver_, kDevice, 0, op, frames, &cycle)) return status;
  if (OSStatus status = table().DoIOOperation(driver_, kDevice, kStream, 0, op, frames, &cycle, buffer.data(),
                                              nullptr)) {
    return status;
  }
  return table().EndIOOperation(driver_, kDevice, 0, op, frames, &cycle);
}

void LiveCapture::poll() {
  const auto stamp = host_.zeroTimeStamp();
  if (stamp.status != kAudioHardwareNoError) return;
  // The device's clock runs at 48 kHz against the host clock, extrapolated from its anchor.
  constexpr double kTicksPerFrame = kHostTicksPerSecond / 48000.0;
  const auto elapsed = double(static_cast<std::int64_t>(hostTimeNow() - stamp.hostTime));
  const double now = stamp.sampleTime + elapsed / kTicksPerFrame;
  if (!started_) {
    started_ = true;
    next_ = UInt64(std::max(now, 0.0));
  }
  cycle_.resize(frames_);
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
  started_ = false;
}

void LiveCapture::pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

}  // namespace zv::test
