#include "audiohost/PulseSources.h"

#include "audiohost/Log.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include <bit>
#include <cctype>
#include <cstring>

namespace zv::host {

namespace {

constexpr pa_usec_t kReconnectUsec = 1000 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kShutdownUsec = 2000 * PA_USEC_PER_MSEC;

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
      unloadLeftovers();
      return;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED: {
      if (!reportedOutage_) {
        logLine("%s the sound server (%s); trying again every second", connectedOnce_ ? "lost" : "can't reach",
                pa_strerror(pa_context_errno(context_)));
        reportedOutage_ = true;
      }
      // The modules went with the server's connection (or the server itself).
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

void PulseSources::unloadLeftovers() {
  leftovers_.clear();
  pa_operation_unref(pa_context_get_module_info_list(
      context_,
      [](pa_context* c, const pa_module_info* info, int eol, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        if (eol == 0 && info) {
          // Our pipes' folder in a pipe-source's arguments: a module of an earlier host of ours.
          if (info->name && std::strcmp(info->name, "module-pipe-source") == 0 && info->argument &&
              std::strstr(info->argument, ("file=" + self->pipeFolder_ + "/").c_str())) {
            self->leftovers_.push_back(info->index);
          }
          return;
        }
        for (std::uint32_t module : self->leftovers_) {
          logLine("unloading module %u that an earlier audio host left behind", module);
          pa_operation_unref(pa_context_unload_module(c, module, nullptr, nullptr));
        }
        // Requests are answered in order: the unloads are done before the first load.
        self->loadModule(0);
      },
      this));
}

std::string PulseSources::moduleArguments(const Source& source) const {
  return "source_name=" + source.name + " file=" + source.pipePath +
         " format=float32le rate=48000 channels=1 source_properties=\"device.description='" +
         descriptionText(source.description) + "' device.icon_name=audio-input-microphone\"";
}

void PulseSources::loadModule(std::size_t i) {
  if (i >= sources_.size()) {
    refresh();
    return;
  }
  if (sources_[i].beforeLoad) sources_[i].beforeLoad();
  loadingIndex_ = i;
  pa_operation_unref(pa_context_load_module(
      context_, "module-pipe-source", moduleArguments(sources_[i]).c_str(),
      [](pa_context* c, std::uint32_t module, void* userdata) {
        auto* self = static_cast<PulseSources*>(userdata);
        const std::size_t at = self->loadingIndex_;
        if (module == PA_INVALID_INDEX) {
          logLine("the sound server refused the source \"%s\": %s", self->sources_[at].name.c_str(),
                  pa_strerror(pa_context_errno(c)));
        } else {
          logLine("offering \"%s\" as source %s", self->sources_[at].description.c_str(),
                  self->sources_[at].name.c_str());
          if (self->sources_[at].afterLoad) self->sources_[at].afterLoad();
        }
        self->loaded_[at].module = module;
        self->loadModule(at + 1);
      },
      this));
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
  for (auto& l : loaded_) {
    if (l.module == PA_INVALID_INDEX) continue;
    ++pendingUnloads_;
    pa_operation_unref(pa_context_unload_module(
        context_, l.module,
        [](pa_context*, int, void* userdata) {
          auto* self = static_cast<PulseSources*>(userdata);
          if (--self->pendingUnloads_ == 0) self->finishShutdown();
        },
        this));
    l.module = PA_INVALID_INDEX;
  }
  if (pendingUnloads_ == 0) finishShutdown();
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
