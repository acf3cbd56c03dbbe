#include "tests/support/PlugInHost.h"

#include "shared/HostClock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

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

Float64 PlugInHost::currentSampleTime() {
  const ZeroTimeStamp stamp = zeroTimeStamp();
  const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  Float64 rate = 0;
  UInt32 size = 0;
  table().GetPropertyData(driver_, kDevice, 0, &address, 0, nullptr, sizeof rate, &size, &rate);
  const auto elapsed = static_cast<std::int64_t>(hostTimeNow() - stamp.hostTime);
  return stamp.sampleTime + double(elapsed) * rate / kHostTicksPerSecond;
}

}  // namespace zv::test
