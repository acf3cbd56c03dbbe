#include "audiohost/PulseSources.h"

#include "audiohost/Log.h"
#include "audiohost/PipeSink.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

namespace zv::host {

namespace {

constexpr pa_usec_t kReconnectUsec = 1000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kShutdownUsec = 2000 * PA_USEC_PER_MSEC;
// How long a take-over waits for what the server has not done yet (PipeWire may list a new source
// a little after it answered the load; PulseAudio unloads a module after it answered the request),
// looking again at every change of sources or source outputs the server reports, and every
// kRetryUsec.
constexpr pa_usec_t kRetryUsec = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kWaitUsec = 2000 * PA_USEC_PER_MSEC;
// How long moved clients may take to arrive on their new source: on PipeWire the session manager
// links each one anew, later on a busy machine.
constexpr pa_usec_t kMoveUsec = 5000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMoveAgainUsec = 500 * PA_USEC_PER_MSEC;
// The hand-over source's name: the source's, with this after it.
constexpr const char* kHandOverSuffix = ".handover";
constexpr const char* kPipeSource = "module-pipe-source";
// The host's audio format in a module's arguments: what a module must read to be taken over.
constexpr std::array<std::pair<const char*, const char*>, 3> kFormat{
    {{"format", "float32le"}, {"rate", "48000"}, {"channels", "1"}}};

// The frames go into the pipe as the machine's floats; the module is told their byte order.
static_assert(std::endian::native == std::endian::little);

// Server names: letters, digits and ._- only.
std::string sourceNameText(const std::string& name) {
  std::string out;
  for (unsigned char c : name) out += (std::isalnum(c) || c == '.' || c == '_' || c == '-') ? char(c) : '_';
  return out.empty() ? std::string("device") : out;
}

// A description goes inside two levels of quotes in the module's arguments: characters that would
// end them are left out.
std::string descriptionText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != '\'' && c != '"' && c != '\\') out += char(c);
  }
  return out;
}

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The value of `key` in a module's arguments, read as both servers read them: "key=value" up to the
// next white space, or a value in single or double quotes up to the same quote. Empty when absent.
std::string argumentValue(const std::string& arguments, const std::string& key) {
  std::size_t at = 0;
  while (at < arguments.size()) {
    while (at < arguments.size() && isSpace(arguments[at])) ++at;
    const std::size_t equals = arguments.find('=', at);
    if (equals == std::string::npos) return {};
    const bool named = arguments.compare(at, equals - at, key) == 0;
    std::size_t begin = equals + 1;
    std::size_t end = begin;
    if (begin < arguments.size() && (arguments[begin] == '\'' || arguments[begin] == '"')) {
      const char quote = arguments[begin++];
      end = std::min(arguments.find(quote, begin), arguments.size());
      at = end + 1;
    } else {
      while (end < arguments.size() && !isSpace(arguments[end])) ++end;
      at = end;
    }
    if (named) return arguments.substr(begin, end - begin);
  }
  return {};
}

// Whether the module of `arguments` reads the host's audio format.
bool hostFormat(const std::string& arguments) {
  return std::all_of(kFormat.begin(), kFormat.end(),
                     [&](const auto& kv) { return argumentValue(arguments, kv.first) == kv.second; });
}

pa_time_event* after(pa_mainloop_api* api, pa_usec_t usec, pa_time_event_cb_t cb, void* userdata) {
  timeval tv{};
  pa_timeval_add(pa_gettimeofday(&tv), usec);
  return api->time_new(api, &tv, cb, userdata);
}

}  // namespace

PulseSources::PulseSources(pa_mainloop_api* api, std::string server, std::string pipeFolder,
                           std::vector<Source> sources)
    : api_(api), server_(std::move(server)), pipeFolder_(std::move(pipeFolder)), sources_(std::move(sources)) {
  for (auto& s : sources_) s.name = sourceNameText(s.name);
  loaded_.resize(sources_.size());
}

PulseSources::~PulseSources() {
  if (reconnectTimer_) api_->time_free(reconnectTimer_);
  if (shutdownTimer_) api_->time_free(shutdownTimer_);
  if (laterTimer_) api_->time_free(laterTimer_);
  if (context_) {
    // Disconnecting cancels every pending operation: none of their callbacks runs after this.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
}

void PulseSources::start() { connect(); }

bool PulseSources::ready() const {
  if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
  for (const auto& l : loaded_) {
    if (l.module == PA_INVALID_INDEX) return false;
  }
  return true;
}

void PulseSources::connect() {
  if (context_) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  // Operations of the old connection never answer (disconnecting cancels them): a refresh that
  // was under way when it failed is over, or every later one would wait for it forever and the
  // host would never again learn that a client records.
  refreshing_ = false;
  refreshAgain_ = false;
  dropTakeOver();
  context_ = pa_context_new(api_, "Zorvane audio host");
  pa_context_set_state_callback(context_, stateCallback, this);
  pa_context_set_subscribe_callback(context_, subscribeCallback, this);
  // No autospawn: the host serves the user's server and never starts one of its own.
  if (pa_context_connect(context_, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
      0) {
    onState();
  }
}

void PulseSources::scheduleReconnect() {
  if (reconnectTimer_ || shuttingDown_) return;
  reconnectTimer_ = after(
      api_, kReconnectUsec,
      [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        api->time_free(e);
        self->reconnectTimer_ = nullptr;
        self->connect();
      },
      this);
}

void PulseSources::stateCallback(pa_context*, void* self) { static_cast<PulseSources*>(self)->onState(); }

void PulseSources::onState() {
  switch (pa_context_get_state(context_)) {
    case PA_CONTEXT_READY: {
      logLine("connected to the sound server %s", pa_context_get_server(context_));
      connectedOnce_ = true;
      reportedOutage_ = false;
      if (shuttingDown_) {
        sweepForShutdown();
        return;
      }
      pa_operation_unref(pa_context_subscribe(
          context_, pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT), nullptr,
          nullptr));
      takeOver();
      return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      if (!reportedOutage_) {
        logLine("%s the sound server (%s); trying again every second", connectedOnce_ ? "lost" : "can't reach",
                pa_strerror(pa_context_errno(context_)));
        reportedOutage_ = true;
      }
      // The server went, and its modules with it; or the connection went, and the next one finds
      // them again. A take-over under way starts afresh then.
      dropTakeOver();
      for (std::size_t i = 0; i < loaded_.size(); ++i) {
        loaded_[i].module = PA_INVALID_INDEX;
        loaded_[i].source = PA_INVALID_INDEX;
        setRecording(i, false);
      }
      if (shuttingDown_) {
        finishShutdown();
        return;
      }
      scheduleReconnect();
      return;
    }
    default: return;
  }
}

void PulseSources::dropTakeOver() {
  // Its requests were cancelled with the connection: their continuations never run.
  pending_.clear();
  loadsUnderWay_ = 0;
  leftovers_.clear();
  pipesInUse_.clear();
  loadedNow_.clear();
  settled_.clear();
  takingOver_ = false;
  if (laterTimer_) {
    api_->time_free(laterTimer_);
    laterTimer_ = nullptr;
  }
  laterDo_ = nullptr;
}

PulseSources::Pending* PulseSources::hold(Pending pending) {
  pending_.push_back(std::move(pending));
  return &pending_.back();
}

void PulseSources::release(Pending* pending) {
  pending_.remove_if([pending](const Pending& p) { return &p == pending; });
}

void PulseSources::list(Listing what, std::function<void(Items)> then) {
  Pending* pending = hold({.self = this, .items = {}, .onList = std::move(then), .onIndex = {}});
  // The last answer (or a failure) hands the items over.
  static constexpr auto finish = [](Pending* p) {
    PulseSources* self = p->self;
    auto answer = std::move(p->onList);
    Items items = std::move(p->items);
    self->release(p);
    if (!self->shuttingDown_) answer(std::move(items));
  };
  pa_operation* operation = nullptr;
  switch (what) {
    case Listing::server:
      operation = pa_context_get_server_info(
          context_,
          [](pa_context*, const pa_server_info* info, void* userdata) {
            auto* p = static_cast<Pending*>(userdata);
            if (info) p->items.push_back({0, PA_INVALID_INDEX, info->server_name ? info->server_name : "", {}});
            finish(p);
          },
          pending);
      break;
    case Listing::modules:
      operation = pa_context_get_module_info_list(
          context_,
          [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
            auto* p = static_cast<Pending*>(userdata);
            if (eol != 0 || !info) return finish(p);
            p->items.push_back(
                {info->index, PA_INVALID_INDEX, info->name ? info->name : "", info->argument ? info->argument : ""});
          },
          pending);
      break;
    case Listing::sources:
      operation = pa_context_get_source_info_list(
          context_,
          [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            auto* p = static_cast<Pending*>(userdata);
            if (eol != 0 || !info) return finish(p);
            p->items.push_back({info->index, info->owner_module, info->name ? info->name : "", {}});
          },
          pending);
      break;
    case Listing::outputs:
      operation = pa_context_get_source_output_info_list(
          context_,
          [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* p = static_cast<Pending*>(userdata);
            if (eol != 0 || !info) return finish(p);
            p->items.push_back({info->index, info->source, {}, {}});
          },
          pending);
      break;
  }
  if (operation) {
    pa_operation_unref(operation);
  } else {
    release(pending);  // the connection failed; its state callback follows
  }
}

void PulseSources::load(const std::string& arguments, std::function<void(std::uint32_t)> then) {
  Pending* pending = hold({.self = this, .items = {}, .onList = {}, .onIndex = std::move(then)});
  pa_operation* operation = pa_context_load_module(
      context_, kPipeSource, arguments.c_str(),
      [](pa_context*, std::uint32_t module, void* userdata) {
        auto* p = static_cast<Pending*>(userdata);
        PulseSources* self = p->self;
        auto answer = std::move(p->onIndex);
        self->release(p);
        --self->loadsUnderWay_;
        if (!self->shuttingDown_) {
          answer(module);
          return;
        }
        // Loaded while the host shuts down: it goes with the others.
        if (module != PA_INVALID_INDEX) self->unloadForShutdown(module);
        self->finishShutdownWhenDone();
      },
      pending);
  if (operation) {
    ++loadsUnderWay_;
    pa_operation_unref(operation);
  } else {
    release(pending);
  }
}

void PulseSources::unloadLeftover(const Leftover& leftover) {
  if (leftover.handOver) {
    logLine("unloading the hand-over source %s (module %u)", leftover.sourceName.c_str(), leftover.module);
  } else {
    logLine("unloading module %u (source %s) that an earlier audio host left behind", leftover.module,
            leftover.sourceName.empty() ? "not listed" : leftover.sourceName.c_str());
  }
  pa_operation_unref(pa_context_unload_module(context_, leftover.module, nullptr, nullptr));
}

void PulseSources::later(pa_usec_t usec, std::function<void()> then) {
  if (laterTimer_) api_->time_free(laterTimer_);
  laterDo_ = std::move(then);
  laterTimer_ = after(
      api_, usec,
      [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        api->time_free(e);
        self->laterTimer_ = nullptr;
        auto due = std::move(self->laterDo_);
        self->laterDo_ = nullptr;
        if (due && !self->shuttingDown_) due();
      },
      this);
}

void PulseSources::takeOver() {
  takingOver_ = true;
  list(Listing::server, [this](Items server) {
    // PipeWire's pulse server names itself "PulseAudio (on PipeWire X.Y.Z)".
    namesMayRepeat_ = !server.empty() && server[0].name.find("PipeWire") != std::string::npos;
    list(Listing::modules, [this](Items modules) {
      leftovers_.clear();
      pipesInUse_.clear();
      loadedNow_.clear();
      for (const Item& m : modules) {
        if (m.name == kPipeSource && isOurs(m.argument)) {
          leftovers_.push_back(
              {.module = m.index, .argument = m.argument, .sourceName = {}, .of = kNone, .handOver = false});
          pipesInUse_.push_back(argumentValue(m.argument, "file"));
        }
      }
      if (leftovers_.empty()) {
        setUp(0);
        return;
      }
      list(Listing::sources, [this](Items sources) {
        for (Leftover& l : leftovers_) {
          for (const Item& s : sources) {
            if (s.owner == l.module) l.sourceName = s.name;
          }
          // It stands for a source of ours by the name it was loaded with (the server may have
          // renamed it), or by its pipe.
          const std::string name = argumentValue(l.argument, "source_name");
          const std::string file = argumentValue(l.argument, "file");
          for (std::size_t i = 0; i < sources_.size() && l.of == kNone; ++i) {
            const Source& source = sources_[i];
            if (name == source.name || name == source.name + kHandOverSuffix || l.sourceName == source.name ||
                file == source.pipePath || file.starts_with(source.pipePath + ".")) {
              l.of = i;
            }
          }
        }
        setUp(0);
      });
    });
  });
}

void PulseSources::setUp(std::size_t i) {
  if (i == sources_.size()) {
    // Left for a source this host doesn't offer.
    for (const Leftover& l : leftovers_) unloadLeftover(l);
    leftovers_.clear();
    pipesInUse_.clear();
    loadedNow_.clear();
    settled_.clear();
    takingOver_ = false;
    refresh();
    return;
  }
  const Source& source = sources_[i];
  auto next = [this, i] { setUp(i + 1); };

  // The source under its name in the host's format, whose pipe can be written: taken over as it is.
  bool nameHeld = false;
  for (auto l = leftovers_.begin(); l != leftovers_.end(); ++l) {
    if (l->of != i || l->sourceName != source.name) continue;
    nameHeld = true;
    if (!hostFormat(l->argument)) {
      logLine("the source %s (module %u) that an earlier audio host left reads another format", source.name.c_str(),
              l->module);
      continue;
    }
    std::string why;
    const int pipe = openModulePipe(argumentValue(l->argument, "file"), &why);
    if (pipe < 0) {
      logLine("the pipe of the source %s (module %u) that an earlier audio host left can't be written: %s",
              source.name.c_str(), l->module, why.c_str());
      continue;
    }
    logLine("taking over source %s (module %u) that an earlier audio host left", source.name.c_str(), l->module);
    loaded_[i].module = l->module;
    leftovers_.erase(l);
    if (source.onPipe) source.onPipe(pipe);
    gather(i, loaded_[i].module, std::move(next));
    return;
  }
  if (std::any_of(leftovers_.begin(), leftovers_.end(), [i](const Leftover& l) { return l.of == i; })) {
    logLine("moving the clients of what an earlier audio host left for %s to a new source", source.name.c_str());
  }
  if (nameHeld && !namesMayRepeat_) {
    handOver(i, std::move(next));
    return;
  }
  loadOwn(i, [this, i, next = std::move(next)] { gather(i, loaded_[i].module, next); });
}

void PulseSources::handOver(std::size_t i, std::function<void()> then) {
  const std::string path = newPipePath(i);
  const std::string arguments = moduleArguments(sources_[i], path, true);
  load(arguments, [this, i, arguments, then = std::move(then)](std::uint32_t handOver) {
    if (handOver == PA_INVALID_INDEX) {
      // The name can't be freed without moving the clients to another input: the source stays as
      // the earlier host left it until the next connection.
      logLine("the sound server refused the hand-over source for %s: %s; leaving it as it is", sources_[i].name.c_str(),
              pa_strerror(pa_context_errno(context_)));
      then();
      return;
    }
    // The host's from now on: a shutdown unloads it, and the source's own takes its clients.
    loadedNow_.push_back(handOver);
    leftovers_.push_back({.module = handOver,
                          .argument = arguments,
                          .sourceName = sources_[i].name + kHandOverSuffix,
                          .of = i,
                          .handOver = true});
    gather(i, handOver, [this, i, then] {
      whenNameFree(i, pa_rtclock_now() + kWaitUsec, [this, i, then] {
        loadOwn(i, [this, i, then] { gather(i, loaded_[i].module, then); });
      });
    });
  });
}

void PulseSources::loadOwn(std::size_t i, std::function<void()> then) {
  const std::string path = newPipePath(i);
  load(moduleArguments(sources_[i], path), [this, i, path, then = std::move(then)](std::uint32_t module) {
    if (module == PA_INVALID_INDEX) {
      logLine("the sound server refused the source \"%s\": %s", sources_[i].name.c_str(),
              pa_strerror(pa_context_errno(context_)));
    } else {
      logLine("offering \"%s\" as source %s", sources_[i].description.c_str(), sources_[i].name.c_str());
      std::string why;
      const int pipe = openModulePipe(path, &why);
      if (pipe < 0) {
        logLine("can't open the pipe %s: %s", path.c_str(), why.c_str());
      } else if (sources_[i].onPipe) {
        sources_[i].onPipe(pipe);
      } else {
        ::close(pipe);
      }
    }
    loaded_[i].module = module;
    loadedNow_.push_back(module);
    then();
  });
}

std::string PulseSources::newPipePath(std::size_t i) {
  for (int n = 0;; ++n) {
    std::string path = sources_[i].pipePath + (n == 0 ? std::string() : "." + std::to_string(n));
    if (std::find(pipesInUse_.begin(), pipesInUse_.end(), path) != pipesInUse_.end()) continue;
    ::unlink(path.c_str());  // the module makes the pipe, and PulseAudio's refuses a path that exists
    pipesInUse_.push_back(path);
    return path;
  }
}

void PulseSources::gather(std::size_t i, std::uint32_t to, std::function<void()> then) {
  gatherUntil(i, to, pa_rtclock_now() + kMoveUsec, {}, std::move(then));
}

void PulseSources::gatherUntil(std::size_t i, std::uint32_t to, pa_usec_t deadline, Moves asked,
                               std::function<void()> then) {
  const auto from = [this, i, to](const Leftover& l) { return l.of == i && l.module != to; };
  if (std::none_of(leftovers_.begin(), leftovers_.end(), from)) {
    then();
    return;
  }
  const auto again = [this, i, to, deadline](Moves moved, std::function<void()> done) {
    later(kRetryUsec, [this, i, to, deadline, moved = std::move(moved), done = std::move(done)]() mutable {
      gatherUntil(i, to, deadline, std::move(moved), std::move(done));
    });
  };
  list(Listing::sources, [=, this, asked = std::move(asked), then = std::move(then)](Items sources) mutable {
    std::uint32_t target = PA_INVALID_INDEX;
    std::string targetName;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fromSources;  // source, its module
    for (const Item& s : sources) {
      if (to != PA_INVALID_INDEX && s.owner == to) {
        target = s.index;
        targetName = s.name;
      }
      for (const Leftover& l : leftovers_) {
        if (from(l) && s.owner == l.module) fromSources.emplace_back(s.index, l.module);
      }
    }
    if (to != PA_INVALID_INDEX && target == PA_INVALID_INDEX && pa_rtclock_now() < deadline) {
      again(std::move(asked), std::move(then));
      return;
    }
    // On PipeWire a move is a wish that the session manager carries out: one it reads before it
    // has taken in the new source links the client to the default input instead, until it has. It
    // has when it changed the new source's node (its volume, its ports), which the pulse server
    // reports as a change; without a session manager that does, the clients move after kWaitUsec.
    const bool fresh = std::find(loadedNow_.begin(), loadedNow_.end(), to) != loadedNow_.end();
    const pa_usec_t settleBy = deadline - kMoveUsec + kWaitUsec;  // kWaitUsec after the gather began
    if (namesMayRepeat_ && fresh && target != PA_INVALID_INDEX &&
        std::find(settled_.begin(), settled_.end(), target) == settled_.end() && pa_rtclock_now() < settleBy) {
      again(std::move(asked), std::move(then));
      return;
    }
    list(Listing::outputs, [=, this, asked = std::move(asked), then = std::move(then)](Items outputs) mutable {
      std::vector<std::uint32_t> stillRecorded;  // leftovers a client records from
      for (const Item& o : outputs) {
        const auto on = std::find_if(fromSources.begin(), fromSources.end(),
                                     [&](const auto& s) { return s.first == o.owner; });
        if (on == fromSources.end()) continue;
        stillRecorded.push_back(on->second);
        if (target == PA_INVALID_INDEX) continue;
        // Asked again after a while: PipeWire's pulse server may let a move go unheeded.
        const auto before = std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == o.index; });
        const pa_usec_t now = pa_rtclock_now();
        if (before != asked.end() && now < before->second + kMoveAgainUsec) continue;
        if (before == asked.end()) {
          logLine("moving recording %u onto %s", o.index, targetName.c_str());
          asked.emplace_back(o.index, now);
        } else {
          before->second = now;
        }
        pa_operation_unref(pa_context_move_source_output_by_index(context_, o.index, target, nullptr, nullptr));
      }
      // Only a leftover that no client records from any more goes: the server would move that
      // client to another input.
      for (auto l = leftovers_.begin(); l != leftovers_.end();) {
        if (!from(*l) || std::find(stillRecorded.begin(), stillRecorded.end(), l->module) != stillRecorded.end()) {
          ++l;
          continue;
        }
        unloadLeftover(*l);
        l = leftovers_.erase(l);
      }
      if (stillRecorded.empty()) {
        then();
      } else if (target == PA_INVALID_INDEX || pa_rtclock_now() >= deadline) {
        logLine("%zu recordings did not arrive on the source of %s; leaving what they record from loaded",
                stillRecorded.size(), sources_[i].name.c_str());
        then();
      } else {
        again(std::move(asked), std::move(then));
      }
    });
  });
}

void PulseSources::whenNameFree(std::size_t i, pa_usec_t deadline, std::function<void()> then) {
  list(Listing::sources, [this, i, deadline, then = std::move(then)](Items sources) mutable {
    const bool held = std::any_of(sources.begin(), sources.end(),
                                  [&](const Item& s) { return s.name == sources_[i].name; });
    if (held && pa_rtclock_now() < deadline) {
      later(kRetryUsec, [this, i, deadline, then = std::move(then)]() mutable {
        whenNameFree(i, deadline, std::move(then));
      });
      return;
    }
    if (held) logLine("the sound server still lists a source named %s", sources_[i].name.c_str());
    then();
  });
}

bool PulseSources::isOurs(const std::string& argument) const {
  return argumentValue(argument, "file").starts_with(pipeFolder_ + "/");
}

std::string PulseSources::quoted(const std::string& value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return {};
  }
  const char quote = value.find('\'') == std::string::npos ? '\'' : '"';
  return quote + value + quote;
}

std::string PulseSources::moduleArguments(const Source& source, const std::string& pipePath, bool handOver) const {
  std::string arguments = "source_name=" + source.name + (handOver ? kHandOverSuffix : "") + " file=" +
                          quoted(pipePath);
  for (const auto& [key, value] : kFormat) arguments += std::string(" ") + key + "=" + value;
  return arguments + " source_properties=\"device.description='" + descriptionText(source.description) +
         "' device.icon_name=audio-input-microphone\"";
}

void PulseSources::subscribeCallback(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                                     void* userdata) {
  auto* self = static_cast<PulseSources*>(userdata);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE) {
    // An index may be given to a new source once its source went.
    std::erase(self->settled_, index);
    if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_CHANGE && self->takingOver_) {
      self->settled_.push_back(index);
    }
  }
  // A take-over waiting for the server to list a change looks again now.
  if (self->laterTimer_) {
    timeval now{};
    self->api_->time_restart(self->laterTimer_, pa_gettimeofday(&now));
  }
  self->refresh();
}

// Counts the clients recording from each of our sources: first the sources (their indices change
// when a module is loaded again), then the source outputs. Events during a refresh run another.
void PulseSources::refresh() {
  if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY || shuttingDown_) return;
  if (refreshing_) {
    refreshAgain_ = true;
    return;
  }
  refreshing_ = true;
  for (auto& l : loaded_) l.source = PA_INVALID_INDEX;
  pa_operation_unref(pa_context_get_source_info_list(
      context_,
      [](pa_context* c, const pa_source_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        if (eol == 0 && info) {
          // By its module: while PipeWire lists an old source beside the host's own, both have its name.
          for (auto& l : self->loaded_) {
            if (l.module != PA_INVALID_INDEX && info->owner_module == l.module) l.source = info->index;
          }
          return;
        }
        self->outputCounts_.assign(self->sources_.size(), 0);
        pa_operation_unref(pa_context_get_source_output_info_list(
            c,
            [](pa_context*, const pa_source_output_info* output, int end, void* data) {
              auto* me = static_cast<PulseSources*>(data);
              if (end == 0 && output) {
                for (std::size_t i = 0; i < me->loaded_.size(); ++i) {
                  if (me->loaded_[i].source != PA_INVALID_INDEX && output->source == me->loaded_[i].source) {
                    ++me->outputCounts_[i];
                  }
                }
                return;
              }
              for (std::size_t i = 0; i < me->loaded_.size(); ++i) me->setRecording(i, me->outputCounts_[i] > 0);
              me->refreshing_ = false;
              if (me->refreshAgain_) {
                me->refreshAgain_ = false;
                me->refresh();
              }
            },
            self));
      },
      this));
}

void PulseSources::setRecording(std::size_t i, bool recording) {
  if (loaded_[i].recording == recording) return;
  loaded_[i].recording = recording;
  logLine("%s recording from %s", recording ? "a client started" : "the last client stopped",
          sources_[i].name.c_str());
  if (sources_[i].onRecording) sources_[i].onRecording(recording);
}

void PulseSources::shutdown(std::function<void()> done) {
  shuttingDown_ = true;
  shutdownDone_ = std::move(done);
  if (reconnectTimer_) {
    api_->time_free(reconnectTimer_);
    reconnectTimer_ = nullptr;
  }
  if (laterTimer_) {
    api_->time_free(laterTimer_);
    laterTimer_ = nullptr;
  }
  for (std::size_t i = 0; i < loaded_.size(); ++i) setRecording(i, false);
  const pa_context_state_t state = context_ ? pa_context_get_state(context_) : PA_CONTEXT_FAILED;
  if (!PA_CONTEXT_IS_GOOD(state)) {
    finishShutdown();
    return;
  }
  shutdownTimer_ = after(
      api_, kShutdownUsec,
      [](pa_mainloop_api* api, pa_time_event* e, const timeval*, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        api->time_free(e);
        self->shutdownTimer_ = nullptr;
        logLine("the sound server did not answer the unload requests in time");
        self->finishShutdown();
      },
      this);
  // Still connecting (the host was asked to stop as it started): onState() sweeps once connected.
  if (state == PA_CONTEXT_READY) sweepForShutdown();
}

void PulseSources::sweepForShutdown() {
  if (sweeping_) return;
  sweeping_ = true;
  // What the host knows of at once; then whatever the server lists of ours, which includes what a
  // take-over under way had not got to yet (the source a killed host left, a hand-over source).
  for (auto& l : loaded_) {
    if (l.module != PA_INVALID_INDEX) unloadForShutdown(std::exchange(l.module, PA_INVALID_INDEX));
  }
  for (const Leftover& l : leftovers_) unloadForShutdown(l.module);
  leftovers_.clear();
  ++pendingUnloads_;  // the listing
  pa_operation* operation = pa_context_get_module_info_list(
      context_,
      [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        if (eol == 0 && info) {
          if (info->name && info->name == std::string_view(kPipeSource) && info->argument &&
              self->isOurs(info->argument)) {
            self->unloadForShutdown(info->index);
          }
          return;
        }
        --self->pendingUnloads_;
        self->finishShutdownWhenDone();
      },
      this);
  if (operation) {
    pa_operation_unref(operation);
  } else {
    --pendingUnloads_;
    finishShutdownWhenDone();
  }
}

void PulseSources::unloadForShutdown(std::uint32_t module) {
  if (std::find(unloaded_.begin(), unloaded_.end(), module) != unloaded_.end()) return;
  unloaded_.push_back(module);
  ++pendingUnloads_;
  pa_operation_unref(pa_context_unload_module(
      context_, module,
      [](pa_context*, int, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        --self->pendingUnloads_;
        self->finishShutdownWhenDone();
      },
      this));
}

void PulseSources::finishShutdownWhenDone() {
  // A load under way is answered before the unloads sent after it; what it loaded is unloaded too.
  if (sweeping_ && pendingUnloads_ == 0 && loadsUnderWay_ == 0) finishShutdown();
}

void PulseSources::finishShutdown() {
  if (!shutdownDone_) return;
  if (shutdownTimer_) {
    api_->time_free(shutdownTimer_);
    shutdownTimer_ = nullptr;
  }
  auto done = std::move(shutdownDone_);
  shutdownDone_ = nullptr;
  done();
}

}  // namespace zv::host
