/*
 * Loads a plug-in library, finds its factory, and wraps the driver interface the factory yields,
 * so the host can call the driver through one object. load() opens the library with dlopen and
 * resolves the factory with dlsym. start() then turns the factory's result into the driver
 * reference. Every later call goes through table(), which dereferences driver_, so start() must
 * have got past QueryInterface before any IO, clock or property call. Property reads hand the
 * driver a fixed-size buffer and accept the answer only when the driver reports exactly that size.
 */
#include "audiohost/PlugInDriver.h"

#include <dlfcn.h>

#include <utility>

namespace zv::host {

namespace {

// Every property address here uses the main element; only the scope can be chosen, and it defaults
// to global.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

std::unique_ptr<PlugInDriver> PlugInDriver::load(const std::string& path, const std::string& factoryName,
                                                 std::string* error) {
  // RTLD_LOCAL keeps the library's symbols to itself, so two plug-ins never see each other's and
  // unloading really drops the library's state.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror() holds the reason for the failed dlopen, such as a missing file or an unresolved
    // symbol.
    if (error) *error = ::dlerror();
    return nullptr;
  }
  auto factory = reinterpret_cast<AudioServerPlugInFactory>(::dlsym(library, factoryName.c_str()));
  if (!factory) {
    if (error) *error = "no factory " + factoryName + " in " + path;
    ::dlclose(library);
    return nullptr;
  }
  return std::unique_ptr<PlugInDriver>(new PlugInDriver(library, path, factory));
}

PlugInDriver::PlugInDriver(void* library, std::string path, AudioServerPlugInFactory factory)
    : library_(library), path_(std::move(path)), factory_(factory) {}

// Closing the handle makes the factory, any pointer from symbol() and the driver's table unusable
// afterwards.
PlugInDriver::~PlugInDriver() { ::dlclose(library_); }

void* PlugInDriver::symbol(const char* name) const { return ::dlsym(library_, name); }

OSStatus PlugInDriver::start(AudioServerPlugInHostRef host) {
  // The factory gets a null allocator and the plug-in type; a null result gives
  // kAudioHardwareBadObjectError, the '!obj' of the header.
  void* created = factory_(nullptr, &kAudioServerPlugInTypeUUID);
  if (!created) return kAudioHardwareBadObjectError;
  auto ref = static_cast<AudioServerPlugInDriverRef>(created);
  // The reference points at a pointer to the interface table, so both that pointer and its
  // QueryInterface entry are checked before the call.
  if (!*ref || !(*ref)->QueryInterface) return kAudioHardwareBadObjectError;
  void* driver = nullptr;
  // A nonzero HRESULT is returned as the status as it is.
  if (HRESULT result = (*ref)->QueryInterface(created, kAudioServerPlugInDriverInterfaceUUID, &driver)) {
    return result;
  }
  if (!driver) return kAudioHardwareBadObjectError;
  driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
  // driver_ is set before Initialize runs, so driver() and table() are valid even when Initialize
  // fails.
  return table().Initialize(driver_, host);
}

OSStatus PlugInDriver::startIO(AudioObjectID device) { return table().StartIO(driver_, device, 0); }

OSStatus PlugInDriver::stopIO(AudioObjectID device) { return table().StopIO(driver_, device, 0); }

PlugInDriver::ZeroTimeStamp PlugInDriver::zeroTimeStamp(AudioObjectID device) {
  ZeroTimeStamp stamp{};
  // The stamp starts zeroed, so a failed call leaves zeros wherever the driver wrote nothing; the
  // status travels inside the stamp.
  stamp.status = table().GetZeroTimeStamp(driver_, device, 0, &stamp.sampleTime, &stamp.hostTime, &stamp.seed);
  return stamp;
}

OSStatus PlugInDriver::read(AudioObjectID device, AudioObjectID stream, UInt64 counter, Float64 sampleTime,
                            std::span<float> buffer) {
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mIOCycleCounter = counter;
  // The buffer size counts frames and samples alike, so one float is one frame; a 512-float span
  // is a cycle of 512 frames.
  cycle.mNominalIOBufferFrameSize = UInt32(buffer.size());
  cycle.mInputTime.mSampleTime = sampleTime;
  cycle.mOutputTime.mSampleTime = sampleTime;
  const auto frames = UInt32(buffer.size());
  const auto op = kAudioServerPlugInIOOperationReadInput;
  // Begin, Do and End run in that order, and the first nonzero status is returned; a failed Begin
  // or Do returns before EndIOOperation is called.
  if (OSStatus status = table().BeginIOOperation(driver_, device, 0, op, frames, &cycle)) return status;
  if (OSStatus status =
          table().DoIOOperation(driver_, device, stream, 0, op, frames, &cycle, buffer.data(), nullptr)) {
    return status;
  }
  return table().EndIOOperation(driver_, device, 0, op, frames, &cycle);
}

std::optional<UInt32> PlugInDriver::readUInt32(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto where = address(selector);
  UInt32 value = 0;
  UInt32 size = 0;
  // The read fails on a nonzero status, or when the driver reports any size other than four bytes.
  if (table().GetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof value, &size, &value) ||
      size != sizeof value) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> PlugInDriver::readString(AudioObjectID object, AudioObjectPropertySelector selector) {
  const auto where = address(selector);
  ZvStringRef value = nullptr;
  UInt32 size = 0;
  if (table().GetPropertyData(driver_, object, 0, &where, 0, nullptr, sizeof value, &size, &value) ||
      size != sizeof value || !value) {
    return std::nullopt;
  }
  std::string text = ZvStringGetUTF8(value);
  // The text is copied into the std::string before the driver's string is released.
  ZvStringRelease(value);  // the caller owns the string the driver made
  return text;
}

std::optional<AudioStreamBasicDescription> PlugInDriver::readFormat(AudioObjectID stream) {
  const auto where = address(kAudioStreamPropertyVirtualFormat);
  AudioStreamBasicDescription format{};
  UInt32 size = 0;
  if (table().GetPropertyData(driver_, stream, 0, &where, 0, nullptr, sizeof format, &size, &format) ||
      size != sizeof format) {
    return std::nullopt;
  }
  return format;
}

std::vector<AudioObjectID> PlugInDriver::readObjectList(AudioObjectID object, AudioObjectPropertySelector selector,
                                                        AudioObjectPropertyScope scope) {
  const auto where = address(selector, scope);
  UInt32 size = 0;
  if (table().GetPropertyDataSize(driver_, object, 0, &where, 0, nullptr, &size)) return {};
  // The reported size is in bytes: 12 bytes gives three ids. A size of zero returns empty without
  // a second call.
  std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
  if (ids.empty()) return {};
  UInt32 written = 0;
  if (table().GetPropertyData(driver_, object, 0, &where, 0, nullptr, UInt32(ids.size() * sizeof(AudioObjectID)),
                              &written, ids.data())) {
    return {};
  }
  // The list is shrunk to what the driver actually wrote, which may be fewer ids than it first
  // reported.
  ids.resize(written / sizeof(AudioObjectID));
  return ids;
}

}  // namespace zv::host
