// The driver's property operations over three fixed tables, one per object. A row gives the
// selector, the size GetPropertyDataSize reports, what GetPropertyData does when the caller's
// buffer is too small, and how to make the value. An object has exactly the selectors of its
// table; scope and element are ignored unless a row's value says otherwise.

#include "plugin/Driver.h"

#include <cstring>
#include <span>

namespace zv::driver {
namespace {

// The strings are arrays with static storage duration because string<> takes their addresses as
// template arguments; setText keeps only the pointer, and GetPropertyData makes the string from it
// later.
inline constexpr char kManufacturer[] = "Zorvane";
inline constexpr char kDeviceName[] = "Zorvane";
inline constexpr char kDeviceUID[] = "ZorvaneDevice";
inline constexpr char kModelUID[] = "ZorvaneModel";
inline constexpr char kStreamName[] = "Zorvane Input";
// The plug-in reports this as its resource bundle.
inline constexpr char kEmpty[] = "";

// The arguments a maker may need; the address is a reference that lives only for the call. Of the
// makers, only translateUIDToDevice reads the qualifier and only canBeDefaultDevice reads the
// scope.
struct Request {
  const AudioObjectPropertyAddress& address;
  UInt32 qualifierDataSize;
  const void* qualifierData;
};

// A value as GetPropertyData writes it. A string value is made only once the caller's buffer is
// known to hold its reference, so a refused request leaks nothing.
struct Value {
  // 64 bytes holds the largest value set() gets: an AudioStreamRangedDescription, a 40-byte format
  // plus a 16-byte range, is 56. The static_assert in set checks each type at compile time.
  alignas(8) unsigned char bytes[64];
  // A size of 0 means nothing is written. Any inDataSize then passes GetPropertyData's size check,
  // which is how empty lists succeed.
  UInt32 size = 0;
  // When set, bytes is unused and size is that of one string reference.
  const char* text = nullptr;

  // For an array argument, T is the whole array type, so two UInt32 give a size of 8.
  template <class T>
  void set(const T& value) {
    static_assert(sizeof(T) <= sizeof bytes);
    std::memcpy(bytes, &value, sizeof value);
    size = sizeof value;
  }
  void setText(const char* utf8) {
    text = utf8;
    size = sizeof(ZvStringRef);
  }
};

using MakeValue = OSStatus (*)(const Request&, Value&);

// Chooses GetPropertyData's answer when inDataSize is below the size of the value that was made.
enum class WhenSmall {
  badSize,   // '!siz', nothing written
  emptyList  // success with size 0, nothing written (list values)
};

struct Property {
  AudioObjectPropertySelector selector;
  // Only reported. GetPropertyData checks the caller's buffer against the made value's size, which
  // may be smaller: 48 is reported for the nominal rates, but 16 bytes are written.
  UInt32 size;  // what GetPropertyDataSize reports
  WhenSmall whenSmall;
  // Fills the value, or returns a status that GetPropertyData passes on unchanged before any size
  // check.
  MakeValue make;
  // The device has no output streams: in the output scope the list is empty (size 0).
  bool emptyInOutputScope = false;
};

// A constant fixed at compile time, written as 4 bytes.
template <UInt32 V>
OSStatus u32(const Request&, Value& value) {
  value.set(UInt32(V));
  return kAudioHardwareNoError;
}

// With no ids, the value keeps size 0, so the control list reports 0 and writes nothing. One id
// gives a 4-byte value.
template <AudioObjectID... Ids>
OSStatus objectList(const Request&, Value& value) {
  if constexpr (sizeof...(Ids) > 0) {
    const AudioObjectID ids[] = {Ids...};
    value.set(ids);
  }
  return kAudioHardwareNoError;
}

template <const char* Text>
OSStatus string(const Request&, Value& value) {
  value.setText(Text);
  return kAudioHardwareNoError;
}

// Read under the lock, because SetPropertyData changes the rate from the property threads.
Float64 nominalRate() {
  std::lock_guard guard(state().lock);
  return state().nominalSampleRate;
}

// One channel of packed 32-bit floats, so a frame and a packet are both 4 bytes: one float per
// frame, as DoIOOperation copies them.
AudioStreamBasicDescription streamFormat(Float64 sampleRate) {
  return AudioStreamBasicDescription{
      .mSampleRate = sampleRate,
      .mFormatID = kAudioFormatLinearPCM,
      .mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked,
      .mBytesPerPacket = 4,
      .mFramesPerPacket = 1,
      .mBytesPerFrame = 4,
      .mChannelsPerFrame = 1,
      .mBitsPerChannel = 32,
      .mReserved = 0,
  };
}

// A missing or short qualifier fails before anything is made. An unknown UID is not an error: it
// succeeds with kAudioObjectUnknown.
OSStatus translateUIDToDevice(const Request& request, Value& value) {
  if (!request.qualifierData || request.qualifierDataSize < sizeof(ZvStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  ZvStringRef uid;
  // memcpy makes no assumption about the alignment of the caller's qualifier.
  std::memcpy(&uid, request.qualifierData, sizeof uid);
  value.set(ZvStringEqualsUTF8(uid, kDeviceUID) ? kDeviceObjectID : kAudioObjectUnknown);
  return kAudioHardwareNoError;
}

// StartIO and StopIO set this under the same lock, so the value is 0 or 1.
OSStatus isRunning(const Request&, Value& value) {
  std::lock_guard guard(state().lock);
  value.set(UInt32(state().running));
  return kAudioHardwareNoError;
}

// Every scope other than output, the global one included, reports 1.
OSStatus canBeDefaultDevice(const Request& request, Value& value) {
  value.set(UInt32(request.address.mScope == kAudioObjectPropertyScopeOutput ? 0 : 1));
  return kAudioHardwareNoError;
}

OSStatus nominalSampleRate(const Request&, Value& value) {
  value.set(nominalRate());
  return kAudioHardwareNoError;
}

// One range, with minimum and maximum both 48000: 16 bytes.
OSStatus availableSampleRates(const Request&, Value& value) {
  value.set(AudioValueRange{kDefaultSampleRate, kDefaultSampleRate});
  return kAudioHardwareNoError;
}

// Both channels of the stereo pair are channel 1, the stream's only channel.
OSStatus preferredChannelsForStereo(const Request&, Value& value) {
  const UInt32 channels[2] = {1, 1};
  value.set(channels);
  return kAudioHardwareNoError;
}

// A 12-byte layout header plus one 20-byte description makes the 32 bytes the device row reports.
OSStatus preferredChannelLayout(const Request&, Value& value) {
  value.set(AudioChannelLayout{
      .mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions,
      .mChannelBitmap = 0,
      .mNumberChannelDescriptions = 1,
      .mChannelDescriptions = {{.mChannelLabel = kAudioChannelLabel_Mono,
                                .mChannelFlags = 0,
                                .mCoordinates = {0, 0, 0}}},
  });
  return kAudioHardwareNoError;
}

// The virtual and physical formats share this maker and follow the nominal rate: after
// SetPropertyData to 44100, mSampleRate is 44100.
OSStatus currentFormat(const Request&, Value& value) {
  value.set(streamFormat(nominalRate()));
  return kAudioHardwareNoError;
}

// The available formats stay at 48 kHz whatever the nominal rate.
OSStatus availableFormats(const Request&, Value& value) {
  // 56 bytes are written; the 168 reported is three times 56.
  value.set(AudioStreamRangedDescription{
      .mFormat = streamFormat(kDefaultSampleRate),
      .mSampleRateRange = {kDefaultSampleRate, kDefaultSampleRate},
  });
  return kAudioHardwareNoError;
}

using enum WhenSmall;

// The plug-in has no owner. Its owned objects and its device list are both the one device.
constexpr Property kPlugInProperties[] = {
    {kAudioObjectPropertyBaseClass, 4, badSize, u32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, 4, badSize, u32<kAudioPlugInClassID>},
    {kAudioObjectPropertyOwner, 4, badSize, u32<kAudioObjectUnknown>},
    {kAudioObjectPropertyManufacturer, 8, badSize, string<kManufacturer>},
    {kAudioObjectPropertyOwnedObjects, 4, emptyList, objectList<kDeviceObjectID>},
    {kAudioPlugInPropertyDeviceList, 4, emptyList, objectList<kDeviceObjectID>},
    {kAudioPlugInPropertyTranslateUIDToDevice, 4, badSize, translateUIDToDevice},
    {kAudioPlugInPropertyResourceBundle, 8, badSize, string<kEmpty>},
};

// Clock domain, latency and safety offset are all 0. The rates and channel rows use the makers
// above.
constexpr Property kDeviceProperties[] = {
    {kAudioObjectPropertyBaseClass, 4, badSize, u32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, 4, badSize, u32<kAudioDeviceClassID>},
    {kAudioObjectPropertyOwner, 4, badSize, u32<kPlugInObjectID>},
    {kAudioObjectPropertyName, 8, badSize, string<kDeviceName>},
    {kAudioObjectPropertyManufacturer, 8, badSize, string<kManufacturer>},
    {kAudioDevicePropertyDeviceUID, 8, badSize, string<kDeviceUID>},
    {kAudioDevicePropertyModelUID, 8, badSize, string<kModelUID>},
    {kAudioDevicePropertyTransportType, 4, badSize, u32<kAudioDeviceTransportTypeVirtual>},
    {kAudioDevicePropertyRelatedDevices, 4, emptyList, objectList<kDeviceObjectID>},
    {kAudioDevicePropertyClockDomain, 4, badSize, u32<0>},
    {kAudioDevicePropertyDeviceIsAlive, 4, badSize, u32<1>},
    {kAudioDevicePropertyDeviceIsRunning, 4, badSize, isRunning},
    {kAudioDevicePropertyDeviceCanBeDefaultDevice, 4, badSize, canBeDefaultDevice},
    {kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 4, badSize, u32<0>},
    {kAudioDevicePropertyIsHidden, 4, badSize, u32<0>},
    {kAudioDevicePropertyLatency, 4, badSize, u32<0>},
    {kAudioDevicePropertySafetyOffset, 4, badSize, u32<0>},
    {kAudioDevicePropertyStreams, 4, emptyList, objectList<kInputStreamObjectID>, /*emptyInOutputScope=*/true},
    {kAudioObjectPropertyOwnedObjects, 4, emptyList, objectList<kInputStreamObjectID>},
    {kAudioObjectPropertyControlList, 0, emptyList, objectList<>},
    {kAudioDevicePropertyNominalSampleRate, 8, badSize, nominalSampleRate},
    // Reported with room for three ranges; one is written.
    {kAudioDevicePropertyAvailableNominalSampleRates, 48, emptyList, availableSampleRates},
    {kAudioDevicePropertyZeroTimeStampPeriod, 4, badSize, u32<kZeroTimeStampPeriod>},
    {kAudioDevicePropertyPreferredChannelsForStereo, 8, badSize, preferredChannelsForStereo},
    {kAudioDevicePropertyPreferredChannelLayout, 32, badSize, preferredChannelLayout},
};

constexpr Property kStreamProperties[] = {
    {kAudioObjectPropertyBaseClass, 4, badSize, u32<kAudioObjectClassID>},
    {kAudioObjectPropertyClass, 4, badSize, u32<kAudioStreamClassID>},
    {kAudioObjectPropertyOwner, 4, badSize, u32<kDeviceObjectID>},
    {kAudioObjectPropertyName, 8, badSize, string<kStreamName>},
    {kAudioStreamPropertyLatency, 4, badSize, u32<0>},
    {kAudioStreamPropertyIsActive, 4, badSize, u32<1>},
    {kAudioStreamPropertyStartingChannel, 4, badSize, u32<1>},
    {kAudioStreamPropertyDirection, 4, badSize, u32<1>},  // 1 = input
    {kAudioStreamPropertyTerminalType, 4, badSize, u32<kAudioStreamTerminalTypeMicrophone>},
    {kAudioStreamPropertyVirtualFormat, 40, badSize, currentFormat},
    {kAudioStreamPropertyPhysicalFormat, 40, badSize, currentFormat},
    // Reported with room for three ranged formats; one is written.
    {kAudioStreamPropertyAvailableVirtualFormats, 168, emptyList, availableFormats},
    {kAudioStreamPropertyAvailablePhysicalFormats, 168, emptyList, availableFormats},
};

// The object's table; empty for an object the driver does not have.
std::span<const Property> propertiesOf(AudioObjectID object) {
  // Any ID but these three gets an empty table, so every lookup on it fails.
  switch (object) {
    case kPlugInObjectID: return kPlugInProperties;
    case kDeviceObjectID: return kDeviceProperties;
    case kInputStreamObjectID: return kStreamProperties;
    default: return {};
  }
}

// True for exactly the three IDs, since no table is empty.
bool isObject(AudioObjectID object) { return !propertiesOf(object).empty(); }

// A linear scan on the selector alone; scope and element are not consulted.
const Property* find(AudioObjectID object, AudioObjectPropertySelector selector) {
  for (const Property& property : propertiesOf(object)) {
    if (property.selector == selector) return &property;
  }
  return nullptr;
}

// Only the device's stream list sets the flag.
bool emptyHere(const Property& property, const AudioObjectPropertyAddress& address) {
  return property.emptyInOutputScope && address.mScope == kAudioObjectPropertyScopeOutput;
}

// An exact comparison: 48000.0 passes, 47999.9 does not.
bool isSupportedRate(Float64 rate) { return rate == 48000.0 || rate == 16000.0 || rate == 44100.0; }

}  // namespace

// A null address, or an object without a table, answers false.
Boolean HasProperty(AudioServerPlugInDriverRef, AudioObjectID object, pid_t, const AudioObjectPropertyAddress* address) {
  return address && find(object, address->mSelector) != nullptr;
}

// Only the device's nominal rate is settable. Any other address, even on an unknown object,
// answers false with success.
OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                            const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  if (!address || !outIsSettable) return kAudioHardwareIllegalOperationError;
  *outIsSettable = object == kDeviceObjectID && address->mSelector == kAudioDevicePropertyNominalSampleRate;
  return kAudioHardwareNoError;
}

// The checks run in order: arguments, then object, then selector. For the stream list in the
// output scope, 0 is reported instead of the row's size.
OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                             const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32* outDataSize) {
  if (!address || !outDataSize) return kAudioHardwareIllegalOperationError;
  if (!isObject(object)) return kAudioHardwareBadObjectError;
  const Property* property = find(object, address->mSelector);
  if (!property) return kAudioHardwareUnknownPropertyError;
  *outDataSize = emptyHere(*property, *address) ? 0 : property->size;
  return kAudioHardwareNoError;
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32 qualifierDataSize,
                         const void* qualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData) {
  // A null outData is refused even where the value would be empty.
  if (!address || !outDataSize || !outData) return kAudioHardwareIllegalOperationError;
  if (!isObject(object)) return kAudioHardwareBadObjectError;
  const Property* property = find(object, address->mSelector);
  if (!property) return kAudioHardwareUnknownPropertyError;

  Value value;
  // Skipping make leaves the value at size 0, so the output-scope stream list succeeds with
  // nothing written.
  if (!emptyHere(*property, *address)) {
    if (OSStatus status = property->make({*address, qualifierDataSize, qualifierData}, value)) return status;
  }
  // With inDataSize 4, the 8-byte nominal rate fails with badSize. With inDataSize 0, the 4-byte
  // device list succeeds with size 0.
  if (inDataSize < value.size) {
    if (property->whenSmall == WhenSmall::badSize) return kAudioHardwareBadPropertySizeError;
    *outDataSize = 0;
    return kAudioHardwareNoError;
  }
  // The string is made only here, after the size check, and its reference is copied into outData.
  if (value.text) {
    const ZvStringRef string = ZvStringCreateWithUTF8(value.text);
    std::memcpy(outData, &string, sizeof string);
  } else {
    // Exactly value.size bytes are copied, which may be fewer than inDataSize.
    std::memcpy(outData, value.bytes, value.size);
  }
  *outDataSize = value.size;
  return kAudioHardwareNoError;
}

OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address, UInt32, const void*, UInt32 inDataSize,
                         const void* inData) {
  if (!address || !inData) return kAudioHardwareIllegalOperationError;
  // Any other object or selector answers unknown property, even one that exists in a table.
  if (object != kDeviceObjectID || address->mSelector != kAudioDevicePropertyNominalSampleRate) {
    return kAudioHardwareUnknownPropertyError;
  }
  // The size is checked before the rate is read from inData.
  if (inDataSize < sizeof(Float64)) return kAudioHardwareBadPropertySizeError;
  Float64 rate;
  std::memcpy(&rate, inData, sizeof rate);
  // An unsupported rate changes nothing.
  if (!isSupportedRate(rate)) return kAudioHardwareIllegalOperationError;

  DriverState& s = state();
  AudioServerPlugInHostRef host = nullptr;
  {
    std::lock_guard guard(s.lock);
    // Setting the current rate again returns without telling the host.
    if (rate == s.nominalSampleRate) return kAudioHardwareNoError;
    s.nominalSampleRate = rate;
    // The host is copied under the lock. It stays null until Initialize, and while it is null no
    // change is requested.
    host = s.host;
  }
  // The new rate is in effect already; the host only needs to learn that the device changed. It
  // is told after the lock is released: a host may stop IO from inside the request, and StopIO
  // takes the same lock.
  if (host) host->RequestDeviceConfigurationChange(host, kDeviceObjectID, 0, nullptr);
  return kAudioHardwareNoError;
}

}  // namespace zv::driver
