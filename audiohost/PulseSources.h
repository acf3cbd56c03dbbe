#pragma once

#include <pulse/context.h>
#include <pulse/mainloop-api.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zv::host {

// The host's sources on the sound server (PulseAudio, or PipeWire's pulse server), over libpulse
// on the caller's main loop.
//
// Each source is a pipe-source module reading a named pipe that the host fills. Why that module:
// it makes a real capture source (not the monitor of a sink, which browsers hide) with the name,
// description and format we choose, on PulseAudio and on PipeWire's pulse server alike; and it
// adds no buffer of its own: the server takes frames from the pipe as they arrive, so the latency
// it adds is what waits in the pipe, which the host keeps to a cycle or two. A null sink with a
// remapped monitor would add the sink's buffer and show a speaker nobody should pick.
//
// The module is loaded when the connection is ready and unloaded at shutdown. A module that an
// earlier host left behind (it was killed) is unloaded first: it is recognised by its pipe's
// folder. The host follows the server's source-output events and reports for each source whether
// any client records from it. When the connection fails (the server restarted, or was replaced
// by another), every source reports no recording and the host connects again every second until a
// server answers, then loads its modules again.
//
// Main loop thread only.
class PulseSources {
 public:
  struct Source {
    std::string name;         // the source's name on the server
    std::string description;  // what people see
    std::string pipePath;     // the named pipe the host fills
    // Whether any client records now; called on the main loop when that changes.
    std::function<void(bool recording)> onRecording;
    // Called before each module load (the module makes the pipe) and after it loaded.
    std::function<void()> beforeLoad;
    std::function<void()> afterLoad;
  };

  // `server`: libpulse's server address; empty for the default. `pipeFolder`: the folder of the
  // host's pipes, by which modules left behind by an earlier host are recognised.
  PulseSources(pa_mainloop_api* api, std::string server, std::string pipeFolder, std::vector<Source> sources);
  ~PulseSources();
  PulseSources(const PulseSources&) = delete;
  PulseSources& operator=(const PulseSources&) = delete;

  void start();
  // Unloads the modules (when connected) and disconnects; `done` runs on the main loop once that
  // finished or 2 s passed.
  void shutdown(std::function<void()> done);

  // For logs and tests: whether every source's module is loaded on a connected server.
  bool ready() const;

 private:
  struct Loaded {
    std::uint32_t module = UINT32_MAX;  // PA_INVALID_INDEX when not loaded
    std::uint32_t source = UINT32_MAX;  // the server's index of the source
    bool recording = false;
  };

  void connect();
  void scheduleReconnect();
  void onState();
  void unloadLeftovers();
  void loadModule(std::size_t i);
  void refresh();
  void finishShutdown();
  void setRecording(std::size_t i, bool recording);
  std::string moduleArguments(const Source& source) const;

  static void stateCallback(pa_context* c, void* self);
  static void subscribeCallback(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* self);

  pa_mainloop_api* api_;
  const std::string server_;
  const std::string pipeFolder_;
  std::vector<Source> sources_;
  std::vector<Loaded> loaded_;

  pa_context* context_ = nullptr;
  pa_time_event* reconnectTimer_ = nullptr;
  pa_time_event* shutdownTimer_ = nullptr;
  bool connectedOnce_ = false;
  bool reportedOutage_ = false;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  bool shuttingDown_ = false;
  int pendingUnloads_ = 0;
  std::size_t loadingIndex_ = 0;
  std::vector<std::uint32_t> leftovers_;   // modules of an earlier host, found at connection
  std::vector<int> outputCounts_;          // per source, while a refresh lists source outputs
  std::function<void()> shutdownDone_;
};

}  // namespace zv::host
