#include "audiohost/AudioHost.h"

#include "audiohost/Log.h"
#include "shared/UserFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

namespace zv::host {

std::unique_ptr<HostedPlugIn> HostedPlugIn::load(const PlugInBundle& bundle, std::string* error) {
  std::unique_ptr<HostedPlugIn> plugIn(new HostedPlugIn);
  plugIn->driver_ = PlugInDriver::load(bundle.libraryPath, bundle.factoryName, error);
  if (!plugIn->driver_) return nullptr;
  plugIn->hostTable_ = {.table = {.RequestDeviceConfigurationChange = requestConfigurationChange},
                        .self = plugIn.get()};
  if (OSStatus status = plugIn->driver_->start(&plugIn->hostTable_.table)) {
    if (error) *error = "the factory or Initialize refused (status " + std::to_string(status) + ")";
    return nullptr;
  }
  std::vector<std::string> skipped;
  plugIn->devices_ = readInputDevices(*plugIn->driver_, &skipped);
  for (const auto& why : skipped) logLine("%s: skipping %s", bundle.path.c_str(), why.c_str());
  return plugIn;
}

HostedPlugIn::~HostedPlugIn() { stop(); }

void HostedPlugIn::run(const std::vector<FrameSink*>& sinks, bool startThreads) {
  for (std::size_t i = 0; i < devices_.size() && i < sinks.size(); ++i) {
    if (!sinks[i]) continue;
    io_.push_back(std::make_unique<DeviceIO>(*driver_, devices_[i], *sinks[i]));
    if (startThreads) io_.back()->start();
  }
}

DeviceIO* HostedPlugIn::io(AudioObjectID device) {
  for (auto& io : io_) {
    if (io->device().device == device) return io.get();
  }
  return nullptr;
}

void HostedPlugIn::stop() {
  for (auto& io : io_) io->stop();
}

OSStatus HostedPlugIn::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                                  void* info) {
  // The driver may call this from any of its threads, even from inside a property call: the change
  // is only queued here and performed later on the device's IO thread.
  auto* table = reinterpret_cast<const HostTable*>(host);
  DeviceIO* io = table->self->io(device);
  if (!io) return kAudioHardwareBadObjectError;
  io->requestConfigurationChange(action, info);
  return kAudioHardwareNoError;
}

std::string defaultPipeFolder() {
  const PrivateFolder folder = privateUserFolder();
  for (const std::string& narrowed : folder.narrowed) logLine("%s", narrowed.c_str());
  if (folder.path.empty()) {
    logLine("no folder that only this user can enter, for the lock and the pipes: %s", folder.problem.c_str());
    return {};
  }
  return folder.path + "/zorvane-audio-host";
}

namespace {

// The pipes' folder must be ours alone: made with mode 0700, or an existing private folder of ours;
// and its path must go into the sound server's module arguments whole.
bool preparePipeFolder(const std::string& folder) {
  if (folder.empty()) return false;  // no private folder: said where that was found out
  if (PulseSources::quoted(folder).empty()) {
    logLine("the folder for the pipes, %s, can't be named to the sound server: its path holds a double quote, a "
            "backslash or a control character",
            folder.c_str());
    return false;
  }
  const std::string why = makePrivateFolder(folder, ::getuid());
  if (!why.empty()) logLine("no folder for the pipes: %s", why.c_str());
  return why.empty();
}

}  // namespace

AudioHost::AudioHost(pa_mainloop_api* api, Options options) : api_(api), options_(std::move(options)) {}

AudioHost::~AudioHost() {
  sources_.reset();
  for (auto& p : plugIns_) p->stop();
  // The pipes are the next host's; and a host that never started (it found the lock held) has
  // nothing there of its own.
  if (handedOver_ || !folderPrepared_) return;
  for (auto& pipe : pipes_) pipe->remove();
  ::rmdir(options_.pipeFolder.c_str());
}

std::size_t AudioHost::start() {
  const auto readings = readPlugInFolder(options_.plugInFolder);
  if (readings.empty()) logLine("no plug-in bundle in %s", options_.plugInFolder.c_str());
  for (const auto& reading : readings) {
    if (!reading.ok()) {
      logLine("%s: skipped: %s", reading.bundle.path.c_str(), reading.error.c_str());
      continue;
    }
    std::string error;
    auto plugIn = HostedPlugIn::load(reading.bundle, &error);
    if (!plugIn) {
      logLine("%s: skipped: %s", reading.bundle.path.c_str(), error.c_str());
      continue;
    }
    logLine("loaded %s", reading.bundle.path.c_str());
    plugIns_.push_back(std::move(plugIn));
  }
  if (!preparePipeFolder(options_.pipeFolder)) return 0;
  folderPrepared_ = true;

  std::vector<PulseSources::Source> sources;
  std::set<std::string> names;
  for (auto& plugIn : plugIns_) {
    std::vector<FrameSink*> sinks;
    for (const auto& d : plugIn->devices()) {
      if (!isServedFormat(d.format)) {
        // The host never asks a device for another rate: a device that does not offer 48 kHz mono
        // float is not offered.
        logLine("\"%s\": skipped: its format is %.0f Hz, %u channels, not 48 kHz mono float", d.name.c_str(),
                d.format.mSampleRate, unsigned(d.format.mChannelsPerFrame));
        sinks.push_back(nullptr);
        continue;
      }
      // The source is named after the device; a second device of the same name adds its UID.
      std::string name = d.name;
      if (!names.insert(name).second) {
        name += "-" + d.uid;
        names.insert(name);
      }
      pipes_.push_back(std::make_unique<PipeSink>(options_.pipeFolder + "/" + std::to_string(pipes_.size()) + ".pipe"));
      PipeSink* pipe = pipes_.back().get();
      sinks.push_back(pipe);
      sources.push_back({.name = name,
                         .description = d.name,
                         .pipePath = pipe->path(),
                         .onRecording = {},
                         .onPipe = [pipe](int fd) { pipe->open(fd); }});
    }
    plugIn->run(sinks);
    // Recording events go to the device's runner.
    std::size_t first = sources.size() - std::count_if(sinks.begin(), sinks.end(), [](auto* s) { return s; });
    for (const auto& d : plugIn->devices()) {
      if (DeviceIO* io = plugIn->io(d.device)) {
        sources[first++].onRecording = [io](bool recording) { io->setRecording(recording); };
      }
    }
  }
  const std::size_t served = sources.size();
  // Nothing to offer: no connection to the sound server either (the caller ends the host).
  if (served == 0) return 0;
  sources_ = std::make_unique<PulseSources>(api_, options_.server, options_.pipeFolder, std::move(sources));
  sources_->start();
  return served;
}

void AudioHost::handOver(std::function<void()> done) {
  handedOver_ = true;
  // Disconnecting leaves the modules loaded; nothing of the connection reaches IO after this.
  sources_.reset();
  for (auto& p : plugIns_) p->stop();
  for (auto& pipe : pipes_) pipe->close();
  done();
}

void AudioHost::shutdown(std::function<void()> done) {
  if (!sources_) {
    done();
    return;
  }
  sources_->shutdown([this, done = std::move(done)] {
    for (auto& p : plugIns_) p->stop();
    done();
  });
}

}  // namespace zv::host
