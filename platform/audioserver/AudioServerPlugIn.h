#pragma once

// The audio-server plug-in interface: what a plug-in and the audio host that loads it agree on.
// The host loads a plug-in's shared library, calls its factory with the plug-in type, asks the
// result for the driver interface and then talks to the driver only through the function table
// below. Plain C++, no Qt, written for our plug-in and host; the types are plain data with a fixed
// layout (sizes pinned by static_assert), the functions are C function pointers.
//
// Threads: the host may call the property functions from several threads at once; the clock and
// IO functions come from the device's IO thread.

#include "platform/audioserver/StringAndUUID.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

using UInt8 = std::uint8_t;
using UInt32 = std::uint32_t;
using UInt64 = std::uint64_t;
using SInt32 = std::int32_t;
using Float32 = float;
using Float64 = double;
using Boolean = std::uint8_t;

using OSStatus = SInt32;
using HRESULT = SInt32;
using ULONG = UInt32;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// A four-character code: the characters' ASCII values big-endian in 32 bits ('nope' = 0x6E6F7065).
constexpr UInt32 fourCharCode(const char (&code)[5]) {
  return UInt32(UInt8(code[0])) << 24 | UInt32(UInt8(code[1])) << 16 | UInt32(UInt8(code[2])) << 8 |
         UInt32(UInt8(code[3]));
}
static_assert(fourCharCode("nope") == 0x6E6F7065);

// A UUID from its canonical text "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits, any case).
constexpr ZvUUID uuidFromString(const char (&text)[37]) {
  auto digit = [](char c) -> UInt8 {
    if (c >= '0' && c <= '9') return UInt8(c - '0');
    if (c >= 'a' && c <= 'f') return UInt8(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return UInt8(c - 'A' + 10);
    throw "not a hex digit";  // only ever evaluated at compile time: a bad literal fails the build
  };
  ZvUUID uuid{};
  int out = 0;
  for (int i = 0; i < 36 && out < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    uuid.bytes[out++] = UInt8(digit(text[i]) << 4 | digit(text[i + 1]));
    i += 2;
  }
  return uuid;
}

// ---- Status codes -------------------------------------------------------------------------------

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourCharCode("nope"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourCharCode("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourCharCode("!siz"));
inline constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourCharCode("!obj"));
inline constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourCharCode("unop"));

// Results of QueryInterface.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_INVALIDARG = HRESULT(0x80000003u);
inline constexpr HRESULT E_NOINTERFACE = HRESULT(0x80000004u);

// ---- Interface and type ids ---------------------------------------------------------------------

// The type a plug-in factory is asked to create.
inline constexpr ZvUUID kAudioServerPlugInTypeUUID = uuidFromString("443ABAB8-E7B3-491A-B985-BEB9187030DB");
// The driver interface (AudioServerPlugInDriverInterface) and the base interface every driver answers.
inline constexpr ZvUUID kAudioServerPlugInDriverInterfaceUUID =
    uuidFromString("EEA5773D-CC43-49F1-8E00-8F96E7D23B17");
inline constexpr ZvUUID IUnknownUUID = uuidFromString("00000000-0000-0000-C000-000000000046");

// ---- Objects, classes, scopes -------------------------------------------------------------------

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectPlugInObject = 1;

inline constexpr AudioClassID kAudioObjectClassID = fourCharCode("aobj");
inline constexpr AudioClassID kAudioPlugInClassID = fourCharCode("aplg");
inline constexpr AudioClassID kAudioDeviceClassID = fourCharCode("adev");
inline constexpr AudioClassID kAudioStreamClassID = fourCharCode("astr");

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourCharCode("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourCharCode("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourCharCode("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// ---- Property selectors -------------------------------------------------------------------------

// Every object.
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = fourCharCode("bcls");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourCharCode("clas");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = fourCharCode("stdv");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourCharCode("lnam");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = fourCharCode("lmak");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = fourCharCode("ownd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = fourCharCode("ctrl");

// The plug-in.
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = fourCharCode("dev#");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = fourCharCode("uidd");
inline constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = fourCharCode("rsrc");

// Devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourCharCode("uid ");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourCharCode("muid");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourCharCode("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = fourCharCode("akin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = fourCharCode("clkd");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourCharCode("livn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourCharCode("goin");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = fourCharCode("dflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice =
    fourCharCode("sflt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourCharCode("hidn");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourCharCode("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourCharCode("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourCharCode("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourCharCode("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates =
    fourCharCode("nsr#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = fourCharCode("ring");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = fourCharCode("dch2");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = fourCharCode("srnd");

// Streams.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = fourCharCode("ltnc");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = fourCharCode("sact");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = fourCharCode("schn");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = fourCharCode("sdir");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = fourCharCode("term");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourCharCode("sfmt");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = fourCharCode("pft ");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = fourCharCode("sfma");
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = fourCharCode("pfta");

// ---- Property values ----------------------------------------------------------------------------

inline constexpr UInt32 kAudioDeviceTransportTypeVirtual = fourCharCode("virt");
inline constexpr UInt32 kAudioStreamTerminalTypeMicrophone = fourCharCode("micr");
inline constexpr UInt32 kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr UInt32 kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr UInt32 kAudioChannelLabel_Mono = 42;

// ---- IO -----------------------------------------------------------------------------------------

// The one IO operation an input device performs: filling the client's input buffer.
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = fourCharCode("read");

// ---- Records ------------------------------------------------------------------------------------

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};
static_assert(sizeof(AudioObjectPropertyAddress) == 12);

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

struct AudioChannelDescription {
  UInt32 mChannelLabel;
  UInt32 mChannelFlags;
  Float32 mCoordinates[3];
};
static_assert(sizeof(AudioChannelDescription) == 20);

// A channel layout with one channel description (all a mono device needs).
struct AudioChannelLayout {
  UInt32 mChannelLayoutTag;
  UInt32 mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};
static_assert(sizeof(AudioChannelLayout) == 32);

// A point on a device's clock: a sample time and the host time (host-clock ticks) it falls on.
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt32 mFlags;
  UInt32 mReserved;
};
static_assert(sizeof(AudioTimeStamp) == 32);

// What the host tells the driver about one IO cycle. For an input read, mOutputTime is the
// device sample time of the buffer's first frame.
struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  UInt32 mNominalIOBufferFrameSize;
  UInt32 mReserved;
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
};
static_assert(offsetof(AudioServerPlugInIOCycleInfo, mInputTime) == 16);
static_assert(sizeof(AudioServerPlugInIOCycleInfo) == 80);

// Who is asking, for AddDeviceClient and RemoveDeviceClient.
struct AudioServerPlugInClientInfo {
  UInt32 mClientID;
  pid_t mProcessID;
};

// ---- The host's table ---------------------------------------------------------------------------

struct AudioServerPlugInHostInterface;
using AudioServerPlugInHostRef = const AudioServerPlugInHostInterface*;

// What a driver may ask of the host. The host's table lives as long as the driver.
struct AudioServerPlugInHostInterface {
  // Asks the host to reconfigure `device`: the host stops IO as needed and then calls the driver's
  // PerformDeviceConfigurationChange with the same action and information.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef host, AudioObjectID device,
                                               UInt64 changeAction, void* changeInfo);
};

// ---- The driver's table -------------------------------------------------------------------------

struct AudioServerPlugInDriverInterface;
// The driver reference: the address of a pointer to the driver's table. The factory and
// QueryInterface hand it out; every slot receives it first.
using AudioServerPlugInDriverRef = const AudioServerPlugInDriverInterface* const*;

// The slots in their fixed order. A driver fills every slot.
struct AudioServerPlugInDriverInterface {
  void* _reserved;

  // Base interface. `driver` is the reference as an untyped pointer.
  HRESULT (*QueryInterface)(void* driver, ZvUUID interfaceID, void** outInterface);
  ULONG (*AddRef)(void* driver);
  ULONG (*Release)(void* driver);

  // Lifecycle.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef driver, ZvStringRef description,
                           const AudioServerPlugInClientInfo* clientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef driver, AudioObjectID device);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                              const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                 const AudioServerPlugInClientInfo* clientInfo);
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                               UInt64 changeAction, void* changeInfo);
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef driver, AudioObjectID device,
                                             UInt64 changeAction, void* changeInfo);

  // Properties. `qualifierData` is selector-specific input; sizes are in bytes.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                         const AudioObjectPropertyAddress* address);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                                  const void* qualifierData, UInt32* outDataSize);
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t clientProcessID,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                              const void* qualifierData, UInt32 inDataSize, const void* inData);

  // Clock and IO, on the device's IO thread.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID);
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                                UInt32 operationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                               UInt32 operationID, UInt32 ioBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* ioCycleInfo);
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 clientID, UInt32 operationID, UInt32 ioBufferFrameSize,
                            const AudioServerPlugInIOCycleInfo* ioCycleInfo, void* ioMainBuffer,
                            void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 clientID,
                             UInt32 operationID, UInt32 ioBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* ioCycleInfo);
};
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));

// The factory a plug-in library exports: creates the driver when `requestedType` is the plug-in
// type, else returns null. `allocator` is unused (null).
using AudioServerPlugInFactory = void* (*)(void* allocator, ZvUUIDRef requestedType);
