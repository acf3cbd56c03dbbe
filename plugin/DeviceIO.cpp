// The device's clock and IO. The clock is free-running on the host clock, advanced in whole
// zero-time-stamp periods; each new anchor is published into the ring header so that the
// application's writer can extrapolate the same clock. A read cycle copies the cycle's frames out
// of the ring at the positions of its sample time, or delivers silence while there is no usable
// ring. The IO path allocates nothing and takes no lock.
//
// What a cycle read is cleared behind it, and the whole ring at StartIO. The device reads position
// t mod capacity for as long as IO runs, and the ring has no write position to watch: without
// this, a writer that died (the application crashed or was killed) would have its last second
// played again every second. The writer writes each position ahead of the device's clock, so a
// position is always written before it is read and cleared, and written again only on the next
// lap, long after.

#include "plugin/Driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zv::driver {
namespace {

// Adopts the ring once it exists and carries the magic: maps the whole object and keeps the
// mapping and the descriptor for the life of the process. Until then every call tries again (and
// makes its system calls again). IO thread only.
void mapRing() {
  DriverState& s = state();
  if (s.ring) return;
  const int fd = ::shm_open(ring::objectName().c_str(), O_RDWR, 0);
  if (fd < 0) return;
  struct stat st {};
  // Shared-memory names are one namespace for every account, and any account may have made an
  // object under ours first: only one of ours is read.
  if (::fstat(fd, &st) != 0 || st.st_size < off_t(ring::kHeaderBytes) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return;
  }
  const auto bytes = std::size_t(st.st_size);
  void* map = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return;
  }
  auto* header = static_cast<ring::RingHeader*>(map);
  if (!ring::hasMagic(header)) {
    ::munmap(map, bytes);
    ::close(fd);
    return;
  }
  s.ring = header;
  s.ringSamples = ring::samples(header);
  s.ringBytes = bytes;
  s.ringFd = fd;
}

// The number of frames the ring holds, or 0 when the header's capacity is unusable: 0, or more
// samples than the mapping holds (the header lives in memory any process of the user can write,
// so it is read once per cycle and checked against what was really mapped).
UInt32 usableCapacity(const DriverState& s) {
  const UInt32 capacity = std::atomic_ref(s.ring->capacityFrames).load(std::memory_order_relaxed);
  const std::size_t mappedFrames = (s.ringBytes - ring::kHeaderBytes) / sizeof(float);
  return capacity <= mappedFrames ? capacity : 0;
}

// Host ticks of one zero-time-stamp period at `sampleRate` (host timebase 1/1).
UInt64 ticksPerPeriod(Float64 sampleRate) {
  return UInt64(kHostTicksPerSecond / sampleRate * kZeroTimeStampPeriod);
}

// The ring position for a cycle's sample time. A time that is negative, not a number, or beyond
// what 64 bits hold has none.
bool ringPosition(Float64 sampleTime, UInt32 capacity, UInt64& position) {
  if (!(sampleTime >= 0.0 && sampleTime < 18446744073709551616.0)) return false;
  position = UInt64(sampleTime) % capacity;
  return true;
}

}  // namespace

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDeviceObjectID) return kAudioHardwareBadObjectError;
  DriverState& s = state();
  // Nothing of an earlier run plays again: the new clock starts at positions the writer has not
  // written for it yet. Called on the IO thread, which alone maps the ring.
  mapRing();
  if (s.ring) {
    if (const UInt32 capacity = usableCapacity(s)) std::memset(s.ringSamples, 0, std::size_t(capacity) * sizeof(float));
  }
  std::lock_guard guard(s.lock);
  // Every start restarts the clock at sample 0; clients are not counted.
  s.running = 1;
  s.anchorHostTime = s.hostTime();
  s.anchorSampleTime = 0;
  return kAudioHardwareNoError;
}

OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID device, UInt32) {
  if (device != kDeviceObjectID) return kAudioHardwareBadObjectError;
  DriverState& s = state();
  std::lock_guard guard(s.lock);
  s.running = 0;  // the anchors keep their values
  return kAudioHardwareNoError;
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, Float64* outSampleTime,
                          UInt64* outHostTime, UInt64* outSeed) {
  if (device != kDeviceObjectID) return kAudioHardwareBadObjectError;
  if (!outSampleTime || !outHostTime || !outSeed) return kAudioHardwareIllegalOperationError;

  DriverState& s = state();
  UInt64 anchorHost;
  UInt64 anchorSample;
  {
    std::lock_guard guard(s.lock);
    const UInt64 period = ticksPerPeriod(s.nominalSampleRate);
    const UInt64 now = s.hostTime();
    if (s.anchorHostTime == 0) {  // no StartIO yet: the clock starts now
      s.anchorHostTime = now;
      s.anchorSampleTime = 0;
    }
    // Move to the latest period boundary not later than now, in one step however long the host
    // went without asking.
    if (now > s.anchorHostTime) {
      const UInt64 periods = (now - s.anchorHostTime) / period;
      s.anchorHostTime += periods * period;
      s.anchorSampleTime += periods * kZeroTimeStampPeriod;
    }
    anchorHost = s.anchorHostTime;
    anchorSample = s.anchorSampleTime;
  }
  *outSampleTime = Float64(anchorSample);
  *outHostTime = anchorHost;
  *outSeed = 1;

  mapRing();
  if (s.ring) {
    ring::storeRelease(s.ring->anchorHostTime, anchorHost);
    ring::storeRelease(s.ring->anchorSampleTime, anchorSample);
  }
  return kAudioHardwareNoError;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32 operationID,
                           Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (device != kDeviceObjectID) return kAudioHardwareBadObjectError;
  if (!outWillDo || !outWillDoInPlace) return kAudioHardwareIllegalOperationError;
  *outWillDo = operationID == kAudioServerPlugInIOOperationReadInput;
  *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32, UInt32,
                          const AudioServerPlugInIOCycleInfo*) {
  return device == kDeviceObjectID ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32, UInt32, UInt32,
                        const AudioServerPlugInIOCycleInfo*) {
  return device == kDeviceObjectID ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID device, AudioObjectID stream, UInt32,
                       UInt32 operationID, UInt32 ioBufferFrameSize, const AudioServerPlugInIOCycleInfo* ioCycleInfo,
                       void* ioMainBuffer, void*) {
  if (device != kDeviceObjectID) return kAudioHardwareBadObjectError;
  if (stream != kInputStreamObjectID || operationID != kAudioServerPlugInIOOperationReadInput) {
    return kAudioHardwareNoError;
  }
  if (!ioMainBuffer || !ioCycleInfo) return kAudioHardwareIllegalOperationError;

  auto* out = static_cast<float*>(ioMainBuffer);
  const UInt32 n = ioBufferFrameSize;
  DriverState& s = state();
  mapRing();
  const UInt32 capacity = s.ring ? usableCapacity(s) : 0;
  UInt64 position = 0;
  if (capacity == 0 || capacity < n || !ringPosition(ioCycleInfo->mOutputTime.mSampleTime, capacity, position)) {
    std::memset(out, 0, std::size_t(n) * sizeof(float));
    return kAudioHardwareNoError;
  }
  const UInt32 first = UInt32(std::min<UInt64>(capacity - position, n));
  std::memcpy(out, s.ringSamples + position, std::size_t(first) * sizeof(float));
  std::memset(s.ringSamples + position, 0, std::size_t(first) * sizeof(float));
  if (first < n) {
    std::memcpy(out + first, s.ringSamples, std::size_t(n - first) * sizeof(float));
    std::memset(s.ringSamples, 0, std::size_t(n - first) * sizeof(float));
  }
  return kAudioHardwareNoError;
}

}  // namespace zv::driver
