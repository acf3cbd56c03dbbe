#include "audiohost/PulseSources.h"

#include "audiohost/Log.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <utility>

namespace zv::host {

namespace {

constexpr pa_usec_t kReconnectUsec = 1000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kShutdownUsec = 2000 * PA_USEC_PER_MSEC;
// How often (and kRetries times) a take-over looks again for what the server has not done yet
// (PulseAudio unloads a module after it answered the request; PipeWire may list a new source a
// little after it answered the load): 2 s in all.
constexpr pa_usec_t kRetryUsec = 50 * PA_USEC_PER_MSEC;
// The hand-over source's name and pipe: the source's, with this after them.
constexpr const char* kHandOverSuffix = ".handover";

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

// The value of `key` in a module's arguments ("key=value", up to the next space); empty when absent.
std::string argumentValue(const std::string& arguments, const std::string& key) {
  for (std::size_t at = 0; at < arguments.size();) {
    const std::size_t end = std::min(arguments.find(' ', at), arguments.size());
    if (arguments.compare(at, key.size() + 1, key + "=") == 0) {
      return arguments.substr(at + key.size() + 1, end - at - key.size() - 1);
    }
    at = end + 1;
  }
  return {};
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
      context_, "module-pipe-source", arguments.c_str(),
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
  list(Listing::modules, [this](Items modules) {
    leftovers_.clear();
    // Our pipes' folder in a pipe source's arguments: a module of an earlier host of ours.
    const std::string ours = "file=" + pipeFolder_ + "/";
    for (const Item& m : modules) {
      if (m.name == "module-pipe-source" && m.argument.find(ours) != std::string::npos) {
        leftovers_.push_back(
            {.module = m.index, .argument = m.argument, .sourceName = {}, .of = kNone, .handOver = false});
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
        // It stands for a source of ours by its name, or by its pipe (the server may have renamed it).
        const std::string file = argumentValue(l.argument, "file");
        for (std::size_t i = 0; i < sources_.size() && l.of == kNone; ++i) {
          if (l.sourceName == sources_[i].name || file == sources_[i].pipePath ||
              file == sources_[i].pipePath + kHandOverSuffix) {
            l.of = i;
          }
        }
      }
      setUp(0);
    });
  });
}

void PulseSources::setUp(std::size_t i) {
  if (i == sources_.size()) {
    // Left for a source this host doesn't offer.
    for (const Leftover& l : leftovers_) unloadLeftover(l);
    leftovers_.clear();
    refresh();
    return;
  }
  const Source& source = sources_[i];
  auto next = [this, i] { setUp(i + 1); };

  // Just what this host would load, with its pipe still there: taken over as it is.
  const std::string arguments = moduleArguments(source);
  for (auto l = leftovers_.begin(); l != leftovers_.end(); ++l) {
    if (l->of != i || l->argument != arguments || !source.afterLoad || !source.afterLoad()) continue;
    logLine("taking over source %s (module %u) that an earlier audio host left", source.name.c_str(), l->module);
    loaded_[i].module = l->module;
    leftovers_.erase(l);
    gather(i, loaded_[i].module, std::move(next));
    return;
  }

  // A module left with the source's name, or its pipe (which PulseAudio's module removes when it
  // goes), is in the way of the source's own.
  std::vector<std::uint32_t> inTheWay;
  for (const Leftover& l : leftovers_) {
    if (l.of == i && (l.sourceName == source.name || argumentValue(l.argument, "file") == source.pipePath)) {
      inTheWay.push_back(l.module);
    }
  }
  if (inTheWay.empty()) {
    loadOwn(i, [this, i, next = std::move(next)] { gather(i, loaded_[i].module, next); });
    return;
  }
  logLine("the source %s that an earlier audio host left can't be taken over; moving its clients to a new one",
          source.name.c_str());
  ::unlink((source.pipePath + kHandOverSuffix).c_str());  // the module makes it
  load(moduleArguments(source, true), [this, i, next = std::move(next), inTheWay](std::uint32_t handOver) {
    if (handOver == PA_INVALID_INDEX) {
      logLine("the sound server refused the hand-over source for %s: %s", sources_[i].name.c_str(),
              pa_strerror(pa_context_errno(context_)));
    }
    gather(i, handOver, [this, i, next, handOver, inTheWay] {
      whenGone(i, inTheWay, kRetries, [this, i, next, handOver] {
        // The hand-over source is now one more to gather from.
        if (handOver != PA_INVALID_INDEX) {
          leftovers_.push_back({.module = handOver,
                                .argument = moduleArguments(sources_[i], true),
                                .sourceName = sources_[i].name + kHandOverSuffix,
                                .of = i,
                                .handOver = true});
        }
        loadOwn(i, [this, i, next] { gather(i, loaded_[i].module, next); });
      });
    });
  });
}

void PulseSources::loadOwn(std::size_t i, std::function<void()> then) {
  if (sources_[i].beforeLoad) sources_[i].beforeLoad();
  load(moduleArguments(sources_[i]), [this, i, then = std::move(then)](std::uint32_t module) {
    if (module == PA_INVALID_INDEX) {
      logLine("the sound server refused the source \"%s\": %s", sources_[i].name.c_str(),
              pa_strerror(pa_context_errno(context_)));
    } else {
      logLine("offering \"%s\" as source %s", sources_[i].description.c_str(), sources_[i].name.c_str());
      if (sources_[i].afterLoad) sources_[i].afterLoad();
    }
    loaded_[i].module = module;
    then();
  });
}

void PulseSources::gather(std::size_t i, std::uint32_t to, std::function<void()> then, int tries) {
  std::vector<std::uint32_t> from;
  for (const Leftover& l : leftovers_) {
    if (l.of == i) from.push_back(l.module);
  }
  if (from.empty()) {
    then();
    return;
  }
  list(Listing::sources, [this, i, to, from, then = std::move(then), tries](Items sources) mutable {
    std::vector<std::uint32_t> fromSources;
    std::uint32_t target = PA_INVALID_INDEX;
    std::string targetName;
    for (const Item& s : sources) {
      if (std::find(from.begin(), from.end(), s.owner) != from.end()) fromSources.push_back(s.index);
      if (to != PA_INVALID_INDEX && s.owner == to) {
        target = s.index;
        targetName = s.name;
      }
    }
    if (to != PA_INVALID_INDEX && target == PA_INVALID_INDEX && tries > 0) {
      later(kRetryUsec, [this, i, to, then = std::move(then), tries]() mutable {
        gather(i, to, std::move(then), tries - 1);
      });
      return;
    }
    list(Listing::outputs, [this, i, target, targetName, fromSources, then = std::move(then)](Items outputs) {
      for (const Item& o : outputs) {
        if (target == PA_INVALID_INDEX ||
            std::find(fromSources.begin(), fromSources.end(), o.owner) == fromSources.end()) {
          continue;
        }
        logLine("moving recording %u onto %s", o.index, targetName.c_str());
        pa_operation_unref(pa_context_move_source_output_by_index(context_, o.index, target, nullptr, nullptr));
      }
      // The server answers requests in order: the moves are done before the modules go.
      for (auto l = leftovers_.begin(); l != leftovers_.end();) {
        if (l->of != i) {
          ++l;
          continue;
        }
        unloadLeftover(*l);
        l = leftovers_.erase(l);
      }
      then();
    });
  });
}

void PulseSources::whenGone(std::size_t i, std::vector<std::uint32_t> modules, int tries, std::function<void()> then) {
  list(Listing::sources, [this, i, modules = std::move(modules), tries, then = std::move(then)](Items sources) mutable {
    const bool there = std::any_of(sources.begin(), sources.end(), [&](const Item& s) {
      return s.name == sources_[i].name || std::find(modules.begin(), modules.end(), s.owner) != modules.end();
    });
    if (there && tries > 0) {
      later(kRetryUsec, [this, i, modules = std::move(modules), tries, then = std::move(then)]() mutable {
        whenGone(i, std::move(modules), tries - 1, std::move(then));
      });
      return;
    }
    if (there) logLine("the sound server still lists the source %s it was asked to unload", sources_[i].name.c_str());
    then();
  });
}

std::string PulseSources::moduleArguments(const Source& source, bool handOver) const {
  const std::string suffix = handOver ? kHandOverSuffix : "";
  return "source_name=" + source.name + suffix + " file=" + source.pipePath + suffix +
         " format=float32le rate=48000 channels=1 source_properties=\"device.description='" +
         descriptionText(source.description) + "' device.icon_name=audio-input-microphone\"";
}

void PulseSources::subscribeCallback(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
  static_cast<PulseSources*>(self)->refresh();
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
          for (std::size_t i = 0; i < self->sources_.size(); ++i) {
            if (info->name && self->sources_[i].name == info->name) {
              self->loaded_[i].source = info->index;
            }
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
  for (std::size_t i = 0; i < loaded_.size(); ++i) setRecording(i, false);
  if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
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
  if (laterTimer_) {
    api_->time_free(laterTimer_);
    laterTimer_ = nullptr;
  }
  // Every module of ours: the sources' own, and those of a take-over under way.
  for (auto& l : loaded_) {
    if (l.module != PA_INVALID_INDEX) unloadForShutdown(std::exchange(l.module, PA_INVALID_INDEX));
  }
  for (const Leftover& l : leftovers_) unloadForShutdown(l.module);
  leftovers_.clear();
  finishShutdownWhenDone();
}

void PulseSources::unloadForShutdown(std::uint32_t module) {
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
  if (pendingUnloads_ == 0 && loadsUnderWay_ == 0) finishShutdown();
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
