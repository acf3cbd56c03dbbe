#pragma once

// Internals of the ZorvaneDriver plug-in, shared by its source files. The plug-in is one static
// driver object publishing a fixed tree of three objects: the plug-in (1), the input device
// "Zorvane" (2) and its input stream "Zorvane Input" (3). The device delivers what the application
// writes into the shared-memory ring, addressed by the device's sample clock, or silence.
//
// No Qt, no threads, no logging: every failure is a status code. The audio host calls the
// property functions from several threads and the clock and IO functions from the device's IO
// thread; the grouping of DriverState below says who touches what.

#include "platform/audioserver/AudioServerPlugIn.h"
#include "shared/HostClock.h"
#include "shared/RingLayout.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace zv::driver {

inline constexpr AudioObjectID kPlugInObjectID = kAudioObjectPlugInObject;
inline constexpr AudioObjectID kDeviceObjectID = 2;
inline constexpr AudioObjectID kInputStreamObjectID = 3;

inline constexpr Float64 kDefaultSampleRate = 48000.0;
// Frames between two zero time stamps (the device's 'ring' property).
inline constexpr UInt32 kZeroTimeStampPeriod = 16384;

struct DriverState {
  // Initialised once, when the library is loaded (a constant-initialised mutex); the factory may
  // run more than once and never re-initialises it.
  std::mutex lock;

  // Guarded by `lock`.
  AudioServerPlugInHostRef host = nullptr;  // set by Initialize
  Float64 nominalSampleRate = kDefaultSampleRate;
  std::uint8_t running = 0;
  UInt64 anchorHostTime = 0;  // host time of the current zero time stamp; 0 = none yet
  UInt64 anchorSampleTime = 0;

  // IO thread only. Set once, by the first successful mapRing(), then kept for the process's life.
  ring::RingHeader* ring = nullptr;
  float* ringSamples = nullptr;
  std::size_t ringBytes = 0;  // length of the mapping
  int ringFd = -1;

  // Host clock in ticks of kHostTicksPerSecond (timebase 1/1). Only the test build replaces it.
  UInt64 (*hostTime)() = hostTimeNow;
};

DriverState& state();

// The driver reference handed out by the factory and QueryInterface.
AudioServerPlugInDriverRef driverRef();

// Property operations.
Boolean HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                    const AudioObjectPropertyAddress* address);
OSStatus IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                             const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                             const void* qualifierData, UInt32* outDataSize);
OSStatus GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
OSStatus SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 inDataSize, const void* inData);

// Clock and IO operations.
OSStatus StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
OSStatus StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                          Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
OSStatus WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                           UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                          UInt32 operationID, UInt32 ioBufferFrameSize,
                          const AudioServerPlugInIOCycleInfo* ioCycleInfo);
OSStatus DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                       UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                       const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer,
                       void* ioSecondaryBuffer);
OSStatus EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                        UInt32 operationID, UInt32 ioBufferFrameSize,
                        const AudioServerPlugInIOCycleInfo* ioCycleInfo);

}  // namespace zv::driver
