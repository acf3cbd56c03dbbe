#pragma once

#include "audiohost/PlugInDriver.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zv::test {

// The audio server's part, in the test process: loads a plug-in library (the audio host's
// PlugInDriver), creates its driver through the exported factory, asks it for the driver interface
// and initialises it with a host table that records configuration-change requests; then drives the
// device's clock and its read cycles, either at given sample times or on the real host clock.
//
// Each host loads the library afresh and unloads it when destroyed, so every host starts with the
// driver's static state as loading leaves it. One host per library at a time; one thread.
class PlugInHost {
 public:
  struct ConfigurationChange {
    AudioObjectID device;
    UInt64 action;
    void* info;
  };
  using ZeroTimeStamp = host::PlugInDriver::ZeroTimeStamp;

  static constexpr AudioObjectID kDevice = 2;
  static constexpr AudioObjectID kStream = 3;

  // Loads the library at `path` and finds its factory "ZorvaneDriver_Create"; null, with the
  // reason in `error`, when either fails.
  static std::unique_ptr<PlugInHost> load(const std::string& path, std::string* error);
  ~PlugInHost();
  PlugInHost(const PlugInHost&) = delete;
  PlugInHost& operator=(const PlugInHost&) = delete;

  // The factory as the library exports it.
  AudioServerPlugInFactory factory() const { return library_->factory(); }
  // Another symbol of the library (null when absent).
  void* symbol(const char* name) const { return library_->symbol(name); }

  // What the audio server does after loading: the factory with the plug-in type, QueryInterface
  // for the driver interface, Initialize with this host. The first failure's status, else 0.
  OSStatus start();

  // The driver reference start() obtained, and its table.
  AudioServerPlugInDriverRef driver() const { return library_->driver(); }
  const AudioServerPlugInDriverInterface& table() const { return library_->table(); }
  // This host's table, as Initialize received it.
  AudioServerPlugInHostRef hostRef() const { return &hostTable_.table; }
  const std::vector<ConfigurationChange>& configurationChanges() const { return changes_; }
  // Like a host that stops IO from inside the request before it performs the change.
  void stopIOInConfigurationChanges(bool on) { stopIOInChanges_ = on; }

  OSStatus startIO();
  OSStatus stopIO();
  ZeroTimeStamp zeroTimeStamp();
  // One read cycle of buffer.size() frames whose first frame is at device sample time `sampleTime`.
  OSStatus read(Float64 sampleTime, std::span<float> buffer);

 private:
  // The table handed to the driver, with the way back to its host.
  struct HostTable {
    AudioServerPlugInHostInterface table;
    PlugInHost* host;
  };
  static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                             void* info);

  explicit PlugInHost(std::unique_ptr<host::PlugInDriver> library);

  std::unique_ptr<host::PlugInDriver> library_;
  bool stopIOInChanges_ = false;
  HostTable hostTable_;
  std::vector<ConfigurationChange> changes_;
  UInt64 cycle_ = 0;
};

// Reads the device's input on the real host clock as the audio server does: consecutive cycles,
// each once the device's clock has passed its end, asking for a zero time stamp at every poll (which
// is what publishes the clock into the ring). Every frame read is kept with the host time it
// belongs to.
class LiveCapture {
 public:
  explicit LiveCapture(PlugInHost& host, UInt32 framesPerCycle = 512) : host_(host), frames_(framesPerCycle) {}

  // Reads the cycles that are due now.
  void poll();
  // Polls every millisecond for `milliseconds` of real time.
  void runFor(int milliseconds);
  // Polls every millisecond until `done()` or `timeoutMilliseconds`; whether done() became true.
  template <class Done>
  bool runUntil(Done done, int timeoutMilliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      poll();
      if (done()) return true;
      pause();
    }
    return done();
  }
  // Restarts the device's IO (its clock goes back to 0); reading continues from the new clock.
  void restartIO();

  // The frames read so far, and the host time of each.
  std::vector<float> samples;
  std::vector<UInt64> hostTimes;

 private:
  static void pause();

  PlugInHost& host_;
  const UInt32 frames_;
  bool started_ = false;
  UInt64 next_ = 0;  // device sample time of the next cycle
  std::vector<float> cycle_;
};

}  // namespace zv::test
