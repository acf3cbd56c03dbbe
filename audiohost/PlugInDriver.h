#pragma once

#include "platform/audioserver/AudioServerPlugIn.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv::host {

// A plug-in's library loaded into this process and its driver, as an audio server holds them:
// the library is opened with dlopen, its factory is called with the plug-in type, the result is
// asked for the driver interface and initialised with the caller's host table. The rest are thin
// calls into the driver's table for one device.
//
// Used by the audio host and by the tests' in-process host. The library is unloaded by the
// destructor. Threads: as the driver allows (properties from any thread, clock and IO from one).
class PlugInDriver {
 public:
  struct ZeroTimeStamp {
    OSStatus status;
    Float64 sampleTime;
    UInt64 hostTime;
    UInt64 seed;
  };

  // Opens the library at `path` and finds the exported `factoryName`; null, with the reason in
  // `error`, when either fails.
  static std::unique_ptr<PlugInDriver> load(const std::string& path, const std::string& factoryName,
                                            std::string* error);
  ~PlugInDriver();
  PlugInDriver(const PlugInDriver&) = delete;
  PlugInDriver& operator=(const PlugInDriver&) = delete;

  const std::string& path() const { return path_; }
  AudioServerPlugInFactory factory() const { return factory_; }
  // Another symbol of the library (null when absent).
  void* symbol(const char* name) const;

  // The factory with the plug-in type, QueryInterface for the driver interface, Initialize with
  // `host` (which must outlive the driver). The first failure's status, else 0; a factory that
  // refuses (returns null) gives '!obj'.
  OSStatus start(AudioServerPlugInHostRef host);

  // Valid once start() got past QueryInterface.
  AudioServerPlugInDriverRef driver() const { return driver_; }
  const AudioServerPlugInDriverInterface& table() const { return **driver_; }

  OSStatus startIO(AudioObjectID device);
  OSStatus stopIO(AudioObjectID device);
  ZeroTimeStamp zeroTimeStamp(AudioObjectID device);
  // One read cycle of buffer.size() frames whose first frame is at device sample time
  // `sampleTime` (Begin, Do, End); `counter` numbers the cycle.
  OSStatus read(AudioObjectID device, AudioObjectID stream, UInt64 counter, Float64 sampleTime,
                std::span<float> buffer);

  // Property reads in the global scope, main element. Absent when the driver fails the read.
  std::optional<UInt32> readUInt32(AudioObjectID object, AudioObjectPropertySelector selector);
  std::optional<std::string> readString(AudioObjectID object, AudioObjectPropertySelector selector);
  std::optional<AudioStreamBasicDescription> readFormat(AudioObjectID stream);
  // An object-id list (`scope` as given); empty when the driver fails the read.
  std::vector<AudioObjectID> readObjectList(AudioObjectID object, AudioObjectPropertySelector selector,
                                            AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal);

 private:
  PlugInDriver(void* library, std::string path, AudioServerPlugInFactory factory);

  void* library_;
  std::string path_;
  AudioServerPlugInFactory factory_;
  AudioServerPlugInDriverRef driver_ = nullptr;
};

}  // namespace zv::host
