#pragma once

#include <pulse/context.h>
#include <pulse/mainloop-api.h>

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <utility>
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
//  - a module left behind that offers the source under its name, in the host's format (sample
//    format, rate, channels), is adopted, whatever its other arguments (an earlier build's
//    description or pipe name): the host writes into the pipe that module reads, at its path, or,
//    when the path is gone, through the server's own descriptor of it (openModulePipe()). Both
//    servers' pipe sources hold their pipe open for reading and writing, so a writer that goes away
//    and a new one that opens the pipe are nothing to them. The source never goes, so no client
//    is moved and one that opens it by name meanwhile gets it;
//  - else (another format, or a pipe that can't be reached) the host loads a module of its own and
//    moves the clients of the ones left for this source onto it; each is unloaded only once the
//    server lists every client that recorded from it on the new source, so that the server never
//    moves one to another input. Where a module left behind still holds the name, PipeWire's pulse
//    server takes a second source of the same name, so the host's own is loaded beside it and a
//    client opening the name meanwhile gets one of the two. PulseAudio renames a second source
//    ("NAME.2"): there a hand-over source ("NAME.handover") takes the clients first, the old module
//    is unloaded, and the host's own is loaded as soon as the server no longer lists the name; the
//    clients then move onto it and the hand-over source goes. On PulseAudio this leaves a gap: a
//    client that opens the name in the instant between is told there is no such source, and one
//    that got the old source in the instant it is unloaded is moved by the server to the default
//    input. A new module never reads a pipe path that a module left behind may use.
// Every module the take-over loads is the host's from the moment the server answers the load: a
// shutdown unloads it. Modules left for a source this host doesn't offer are unloaded. The host
// follows the server's source-output events and reports for each source whether any client records
// from it. When the connection fails (the server restarted, or was replaced by another), every
// source reports no recording and the host connects again every second until a server answers,
// then takes over or loads its modules again.
//
// Main loop thread only.
class PulseSources {
 public:
  struct Source {
    std::string name;         // the source's name on the server
    std::string description;  // what people see
    // Where the host's module makes its pipe (an alternative beside it, pipePath.N, while a module
    // left behind may use this one). A module taken over may read a pipe of another name.
    std::string pipePath;
    // Whether any client records now; called on the main loop when that changes.
    std::function<void(bool recording)> onRecording;
    // The pipe the source's module reads, open for reading and writing (non-blocking), for the
    // host to fill from now on: after the module was loaded, or when the module an earlier host
    // left is taken over. The callee owns the descriptor.
    std::function<void(int pipe)> onPipe;
  };

  // `value` as a module's arguments take it, quoted so that a space or a quote of the other kind
  // stays in it; empty when neither server can be given it: within quotes PulseAudio drops a
  // backslash and PipeWire keeps it, and PipeWire's pulse server breaks on a double quote or a
  // control character.
  static std::string quoted(const std::string& value);

  // `server`: libpulse's server address; empty for the default. `pipeFolder`: the folder of the
  // host's pipes, by which modules left behind by an earlier host are recognised.
  PulseSources(pa_mainloop_api* api, std::string server, std::string pipeFolder, std::vector<Source> sources);
  ~PulseSources();
  PulseSources(const PulseSources&) = delete;
  PulseSources& operator=(const PulseSources&) = delete;

  void start();
  // Unloads every module of ours on the server: those the server lists with a pipe in the pipes'
  // folder (whether the take-over got to them or not), and any whose load is under way. While the
  // connection is still being made, it waits for it. `done` runs on the main loop once that
  // finished, the connection failed, or 2 s passed. Destroying the object instead leaves the
  // modules for the next host to take over.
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
  // What a listing tells of one module, source or source output (or of the server: its name).
  struct Item {
    std::uint32_t index;
    std::uint32_t owner;   // a source's module, a source output's source
    std::string name;      // a module's or a source's
    std::string argument;  // a module's
  };
  using Items = std::vector<Item>;
  enum class Listing { server, modules, sources, outputs };
  // A continuation waiting for the server's answer. A request cut off by a lost connection is never
  // answered: its continuation is dropped with the connection.
  struct Pending {
    PulseSources* self;
    Items items;
    std::function<void(Items)> onList;
    std::function<void(std::uint32_t)> onIndex;
  };
  static constexpr std::size_t kNone = SIZE_MAX;

  void connect();
  void scheduleReconnect();
  void onState();
  // The take-over, see the class comment: takeOver() finds the leftovers, setUp(i) readies source
  // i and goes on with the next.
  void takeOver();
  void dropTakeOver();
  void setUp(std::size_t i);
  // Through a hand-over source, where PulseAudio keeps the name for the module in its way.
  void handOver(std::size_t i, std::function<void()> then);
  void loadOwn(std::size_t i, std::function<void()> then);
  // Moves every client of the leftovers of source i (but module `to`) onto the source of module
  // `to`, and unloads each leftover once the server lists none of its clients but on that source;
  // then runs `then`. A leftover whose clients don't arrive there within kMoveUsec stays loaded.
  void gather(std::size_t i, std::uint32_t to, std::function<void()> then);
  using Moves = std::vector<std::pair<std::uint32_t, pa_usec_t>>;  // source outputs, when asked to move
  void gatherUntil(std::size_t i, std::uint32_t to, pa_usec_t deadline, Moves asked, std::function<void()> then);
  // Runs `then` once the server lists no source named as source i (after kWaitUsec at most).
  void whenNameFree(std::size_t i, pa_usec_t deadline, std::function<void()> then);
  // A path for a new module of source i that no module left behind or loaded now may read:
  // pipePath, else pipePath.N. Cleared, and counted as in use from now on.
  std::string newPipePath(std::size_t i);
  void refresh();
  void sweepForShutdown();
  void unloadForShutdown(std::uint32_t module);
  void finishShutdownWhenDone();
  void finishShutdown();
  void setRecording(std::size_t i, bool recording);
  // Whether the module `argument` belongs to reads a pipe in the pipes' folder.
  bool isOurs(const std::string& argument) const;
  std::string moduleArguments(const Source& source, const std::string& pipePath, bool handOver = false) const;

  // Requests with continuations; none runs once shutdown() was called.
  void list(Listing what, std::function<void(Items)> then);
  void load(const std::string& arguments, std::function<void(std::uint32_t module)> then);
  void unloadLeftover(const Leftover& leftover);
  // Runs `then` after `usec`, or as soon as the server reports a change of its sources or their
  // clients, whichever comes first. One at a time.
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
  bool sweeping_ = false;                  // the shutdown's unloads are under way
  bool takingOver_ = false;                // from the connection until every source is set up
  bool namesMayRepeat_ = false;            // the server takes two sources of one name (PipeWire)
  int pendingUnloads_ = 0;
  int loadsUnderWay_ = 0;
  std::vector<std::uint32_t> unloaded_;    // modules the shutdown asked to unload
  std::list<Pending> pending_;             // requests of this connection not answered yet
  std::vector<Leftover> leftovers_;        // modules of ours not yet unloaded or adopted
  std::vector<std::string> pipesInUse_;    // during a take-over: pipes of the modules left and loaded
  std::vector<std::uint32_t> loadedNow_;   // modules this take-over loaded
  std::vector<std::uint32_t> settled_;     // during a take-over: sources the server reported a change of
  std::vector<int> outputCounts_;          // per source, while a refresh lists source outputs
  std::function<void()> shutdownDone_;
};

}  // namespace zv::host
