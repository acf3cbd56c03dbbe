// The plug-in's entry: the exported factory, the driver's static function table, its reference
// count and lifecycle operations.

#include "plugin/Driver.h"

#include <atomic>
#include <limits>

#define ZV_EXPORT __attribute__((visibility("default")))

namespace zv::driver {
namespace {

DriverState gState;

// Only counts: the driver object is static and nothing is freed when the count reaches 0. Both
// ends saturate instead of wrapping.
std::atomic<ULONG> gRefCount{1};

ULONG addRef() {
  ULONG count = gRefCount.load(std::memory_order_relaxed);
  do {
    if (count == std::numeric_limits<ULONG>::max()) return count;
  } while (!gRefCount.compare_exchange_weak(count, count + 1, std::memory_order_relaxed));
  return count + 1;
}

ULONG release() {
  ULONG count = gRefCount.load(std::memory_order_relaxed);
  do {
    if (count == 0) return 0;
  } while (!gRefCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed));
  return count - 1;
}

HRESULT QueryInterface(void*, ZvUUID interfaceID, void** outInterface) {
  if (!outInterface) return E_INVALIDARG;
  if (interfaceID != IUnknownUUID && interfaceID != kAudioServerPlugInDriverInterfaceUUID) return E_NOINTERFACE;
  addRef();
  *outInterface = const_cast<void*>(static_cast<const void*>(driverRef()));
  return S_OK;
}

ULONG AddRef(void*) { return addRef(); }

ULONG Release(void*) { return release(); }

OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (driver != driverRef()) return kAudioHardwareBadObjectError;
  std::lock_guard guard(gState.lock);
  gState.host = host;
  return kAudioHardwareNoError;
}

OSStatus CreateDevice(AudioServerPlugInDriverRef, ZvStringRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
  return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) { return kAudioHardwareUnsupportedOperationError; }

// Clients are not tracked.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID, const AudioServerPlugInClientInfo*) {
  return kAudioHardwareNoError;
}

// SetPropertyData applies a new nominal rate at once, so a configuration change has nothing left
// to do.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}

OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID, UInt64, void*) {
  return kAudioHardwareNoError;
}

const AudioServerPlugInDriverInterface gDriverInterface = {
    ._reserved = nullptr,
    .QueryInterface = QueryInterface,
    .AddRef = AddRef,
    .Release = Release,
    .Initialize = Initialize,
    .CreateDevice = CreateDevice,
    .DestroyDevice = DestroyDevice,
    .AddDeviceClient = AddDeviceClient,
    .RemoveDeviceClient = RemoveDeviceClient,
    .PerformDeviceConfigurationChange = PerformDeviceConfigurationChange,
    .AbortDeviceConfigurationChange = AbortDeviceConfigurationChange,
    .HasProperty = HasProperty,
    .IsPropertySettable = IsPropertySettable,
    .GetPropertyDataSize = GetPropertyDataSize,
    .GetPropertyData = GetPropertyData,
    .SetPropertyData = SetPropertyData,
    .StartIO = StartIO,
    .StopIO = StopIO,
    .GetZeroTimeStamp = GetZeroTimeStamp,
    .WillDoIOOperation = WillDoIOOperation,
    .BeginIOOperation = BeginIOOperation,
    .DoIOOperation = DoIOOperation,
    .EndIOOperation = EndIOOperation,
};

// Its address is the driver reference.
const AudioServerPlugInDriverInterface* const gDriverRef = &gDriverInterface;

}  // namespace

DriverState& state() { return gState; }

AudioServerPlugInDriverRef driverRef() { return &gDriverRef; }

}  // namespace zv::driver

// The library's one exported symbol. Returns the driver reference for the plug-in type and null
// for any other; the allocator is unused. Calling it again returns the same driver.
extern "C" ZV_EXPORT void* ZorvaneDriver_Create(void* /*allocator*/, ZvUUIDRef requestedType) {
  using namespace zv::driver;
  if (!requestedType || *requestedType != kAudioServerPlugInTypeUUID) return nullptr;
  {
    DriverState& s = state();
    std::lock_guard guard(s.lock);
    s.nominalSampleRate = kDefaultSampleRate;
    s.running = 0;
  }
  return const_cast<void*>(static_cast<const void*>(driverRef()));
}

#ifdef ZV_DRIVER_TEST_CLOCK
// Test build only: replaces the host clock, so that tests can move the device clock by hand.
extern "C" ZV_EXPORT void ZorvaneDriver_SetHostClockForTesting(UInt64 (*hostTime)()) {
  zv::driver::state().hostTime = hostTime ? hostTime : zv::hostTimeNow;
}
#endif
