#pragma once

#include "audiohost/DeviceIO.h"
#include "audiohost/PipeSink.h"
#include "audiohost/PlugInBundle.h"
#include "audiohost/PlugInDriver.h"
#include "audiohost/PulseSources.h"

#include <memory>
#include <string>
#include <vector>

namespace zv::host {

// One loaded plug-in: its library and driver, the host table the driver was initialised with, and
// an IO runner for each of its input devices. The host table's configuration-change request is
// routed to the device's runner, which handles it on the device's IO thread.
class HostedPlugIn {
 public:
  // Loads the bundle's library, creates and initialises its driver and reads its input devices.
  // Null, with the reason in `error`, when any step fails (the library is unloaded again).
  static std::unique_ptr<HostedPlugIn> load(const PlugInBundle& bundle, std::string* error);
  ~HostedPlugIn();

  PlugInDriver& driver() { return *driver_; }
  const std::vector<DeviceDescription>& devices() const { return devices_; }
  // Starts IO runners for the devices that serve the host's format, each into its sink (same order
  // as devices(); a null sink leaves that device out). Without `startThreads` the caller pumps
  // each runner itself (tests).
  void run(const std::vector<FrameSink*>& sinks, bool startThreads = true);
  // The runner of device `device`, or null.
  DeviceIO* io(AudioObjectID device);
  // Stops every runner (and with it IO).
  void stop();

 private:
  struct HostTable {
    AudioServerPlugInHostInterface table;  // first: the driver hands back its address
    HostedPlugIn* self;
  };
  static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                             void* info);

  HostedPlugIn() = default;

  std::unique_ptr<PlugInDriver> driver_;
  HostTable hostTable_{};
  std::vector<DeviceDescription> devices_;
  std::vector<std::unique_ptr<DeviceIO>> io_;
};

// The audio host: every bundle of the plug-in folder loaded, each input device offered to the
// sound server as a source. Bundles that can't be used are logged with their path and skipped.
// Main thread only (the main loop's).
class AudioHost {
 public:
  struct Options {
    std::string plugInFolder;
    std::string server;      // libpulse's server address; empty for the default
    std::string pipeFolder;  // where the named pipes go (created, mode 0700)
  };

  AudioHost(pa_mainloop_api* api, Options options);
  ~AudioHost();

  // Loads the bundles and connects to the sound server, where it takes over the sources an earlier
  // host left (see PulseSources). The number of devices served; with none, no connection is made
  // and the host has nothing to do (a source an earlier host left stays: its clients hear silence
  // rather than being moved to another input).
  std::size_t start();
  // Removes the sources from the server, stops IO; `done` runs on the main loop afterwards. How the
  // user removes the microphone.
  void shutdown(std::function<void()> done);
  // Stops IO and leaves the sources on the server, their pipes in place, for the next host to take
  // over: a client recording from them stays on them (a reinstall). `done` runs at once.
  void handOver(std::function<void()> done);

 private:
  pa_mainloop_api* api_;
  Options options_;
  bool handedOver_ = false;
  bool folderPrepared_ = false;  // start() made the pipes' folder ready: the host's own, removed with it
  std::vector<std::unique_ptr<HostedPlugIn>> plugIns_;
  std::vector<std::unique_ptr<PipeSink>> pipes_;
  std::unique_ptr<PulseSources> sources_;
};

// The folder for the host's pipes: "zorvane-audio-host" in the user's private folder
// (shared/UserFolder.h), beside the host's lock; a folder narrowed to 0700 on the way is logged.
// Empty, with a log line saying why, when the user has no private folder; the host then serves
// nothing.
std::string defaultPipeFolder();

}  // namespace zv::host
