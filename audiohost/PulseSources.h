#pragma once

#include <pulse/context.h>
#include <pulse/mainloop-api.h>

#include <cstdint>
#include <functional>
#include <list>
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
// A host takes over what an earlier host of ours left on the server (one that was killed, or that
// handed its sources over to the next, see AudioHost::handOver), so that a client recording from a
// source never lands on another input because the host restarted. Modules of ours are recognised
// by their pipe's folder. When the connection is ready, for each source:
//  - a module left behind whose arguments are exactly the ones this host would load, and whose
//    pipe is still there, is adopted: the host writes into the pipe the module reads (both servers'
//    pipe sources hold their pipe open for reading and writing, so a writer that goes away and a
//    new one that opens the pipe are nothing to them);
//  - else the host loads its own module and moves the clients of the ones left for this source
//    (same name, or same pipe) onto it before it unloads them. Where a module left behind still
//    holds the name or the pipe, a hand-over source is loaded first, the clients are moved onto it,
//    the old module is unloaded, and the source is loaded only once the server no longer lists the
//    old one (PulseAudio would name it "NAME.2"; its module removes its pipe when it goes, after it
//    answered the unload, so the new module's pipe must not be made before that); the clients then
//    move onto it and the hand-over source is unloaded.
// Modules left for a source this host doesn't offer are unloaded. The host follows the server's
// source-output events and reports for each source whether any client records from it. When the
// connection fails (the server restarted, or was replaced by another), every source reports no
// recording and the host connects again every second until a server answers, then takes over or
// loads its modules again.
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
    // Called before the source's module is loaded: the module makes the pipe, and refuses a path
    // that exists.
    std::function<void()> beforeLoad;
    // Opens the pipe at pipePath for writing: after the module loaded, or to adopt the module an
    // earlier host left. False when there is no pipe of ours there.
    std::function<bool()> afterLoad;
  };

  // `server`: libpulse's server address; empty for the default. `pipeFolder`: the folder of the
  // host's pipes, by which modules left behind by an earlier host are recognised.
  PulseSources(pa_mainloop_api* api, std::string server, std::string pipeFolder, std::vector<Source> sources);
  ~PulseSources();
  PulseSources(const PulseSources&) = delete;
  PulseSources& operator=(const PulseSources&) = delete;

  void start();
  // Unloads the modules of ours on the server (when connected) and disconnects; `done` runs on the
  // main loop once that finished or 2 s passed. Destroying the object instead leaves the modules
  // for the next host to take over.
  void shutdown(std::function<void()> done);

  // For logs and tests: whether every source's module is loaded on a connected server.
  bool ready() const;

 private:
  struct Loaded {
    std::uint32_t module = UINT32_MAX;  // PA_INVALID_INDEX when not loaded
    std::uint32_t source = UINT32_MAX;  // the server's index of the source
    bool recording = false;
  };
  // A module of ours that is not a source's own: left by an earlier host, or a hand-over source.
  struct Leftover {
    std::uint32_t module;
    std::string argument;
    std::string sourceName;  // its source's, when listed
    std::size_t of;          // the source of ours it stands for, or kNone
    bool handOver = false;   // loaded by this host to hand the clients over
  };
  // What a listing tells of one module, source or source output.
  struct Item {
    std::uint32_t index;
    std::uint32_t owner;   // a source's module, a source output's source
    std::string name;      // a module's or a source's
    std::string argument;  // a module's
  };
  using Items = std::vector<Item>;
  enum class Listing { modules, sources, outputs };
  // A continuation waiting for the server's answer. A request cut off by a lost connection is never
  // answered: its continuation is dropped with the connection.
  struct Pending {
    PulseSources* self;
    Items items;
    std::function<void(Items)> onList;
    std::function<void(std::uint32_t)> onIndex;
  };
  static constexpr std::size_t kNone = SIZE_MAX;
  static constexpr int kRetries = 40;

  void connect();
  void scheduleReconnect();
  void onState();
  // The take-over, see the class comment: takeOver() finds the leftovers, setUp(i) readies source
  // i and goes on with the next.
  void takeOver();
  void dropTakeOver();
  void setUp(std::size_t i);
  void loadOwn(std::size_t i, std::function<void()> then);
  // Moves every client of the leftovers of source i onto the source of module `to`, then unloads
  // those leftovers.
  void gather(std::size_t i, std::uint32_t to, std::function<void()> then, int tries = kRetries);
  // Runs `then` once the server lists neither a source named as source i nor one of `modules`
  // (after kRetries tries at most).
  void whenGone(std::size_t i, std::vector<std::uint32_t> modules, int tries, std::function<void()> then);
  void refresh();
  void unloadForShutdown(std::uint32_t module);
  void finishShutdownWhenDone();
  void finishShutdown();
  void setRecording(std::size_t i, bool recording);
  std::string moduleArguments(const Source& source, bool handOver = false) const;

  // Requests with continuations; none runs once shutdown() was called.
  void list(Listing what, std::function<void(Items)> then);
  void load(const std::string& arguments, std::function<void(std::uint32_t module)> then);
  void unloadLeftover(const Leftover& leftover);
  void later(pa_usec_t usec, std::function<void()> then);
  Pending* hold(Pending pending);
  void release(Pending* pending);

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
  pa_time_event* laterTimer_ = nullptr;
  std::function<void()> laterDo_;
  bool connectedOnce_ = false;
  bool reportedOutage_ = false;
  bool refreshing_ = false;
  bool refreshAgain_ = false;
  bool shuttingDown_ = false;
  int pendingUnloads_ = 0;
  int loadsUnderWay_ = 0;
  std::list<Pending> pending_;             // requests of this connection not answered yet
  std::vector<Leftover> leftovers_;        // modules of ours not yet unloaded or adopted
  std::vector<int> outputCounts_;          // per source, while a refresh lists source outputs
  std::function<void()> shutdownDone_;
};

}  // namespace zv::host
