#include "platform/audio/PulseAudioSystem.h"

#include "platform/audio/TapThread.h"
#include "platform/log/Log.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

ZV_LOG_CATEGORY(lcAudio, "Audio")

namespace zv {

namespace {

constexpr double kCaptureRate = 48000;
constexpr pa_usec_t kFragmentUsec = 10'000;      // input fragment and playback request size
// The system-output capture's record fragments, and the buffers it hands on: 20 ms, so that what
// goes to the service is a message per 20 ms, not one per few samples the server happens to post.
constexpr pa_usec_t kCaptureFragmentUsec = 20'000;
constexpr auto kCaptureBufferFrames = std::size_t(kCaptureRate * kCaptureFragmentUsec / 1'000'000);  // 960
constexpr pa_usec_t kPlaybackTargetUsec = 40'000;  // queued at the server during playback
// What the server may hold for a record stream. The loop thread reads each fragment as soon as it
// is ready, so this adds no delay; it must only exceed the largest block a source posts at once
// (sources with a 2 s maximum latency post up to 2 s when no one asks for less), or the server
// drops audio.
constexpr pa_usec_t kRecordBacklogUsec = 4'000'000;
constexpr std::size_t kTapCapacitySeconds = 1;     // waiting for a tap that falls behind
// An input's tap may be handed a whole backlog at once (sources post blocks of up to seconds when
// they please), so it holds that much as well as the second it may fall behind.
constexpr std::size_t kInputTapCapacitySeconds = kRecordBacklogUsec / 1'000'000 + kTapCapacitySeconds;
constexpr std::size_t kPlayQueueSeconds = 60;      // scheduled and not yet played
// Per captured stream: what it keeps beyond the buffer being mixed, against arrival jitter, and
// the most it may hold before its oldest frames are dropped.
constexpr std::size_t kCushionFrames = 960;  // 20 ms
constexpr std::size_t kMaxLagFrames = 7200;  // 150 ms
static_assert(kMaxLagFrames > kCaptureBufferFrames + kCushionFrames);

pa_sample_spec floatSpec(double rate, std::uint32_t channels) {
  pa_sample_spec ss{};
  ss.format = PA_SAMPLE_FLOAT32NE;
  ss.rate = static_cast<std::uint32_t>(rate);
  ss.channels = static_cast<std::uint8_t>(channels);
  return ss;
}

std::uint32_t bytesFor(const pa_sample_spec& ss, pa_usec_t usec) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(usec, &ss));
}

void signalLoop(void* core);

}  // namespace

// The process's main loop and context. Everything below `lock` is touched only with the loop's
// lock held: on the loop thread inside callbacks, or on another thread between lock() and
// unlock(). Never call into it from the loop thread outside a callback.
struct PulseAudioSystem::Core {
  using SinkInputListener = std::function<void(pa_subscription_event_type_t, std::uint32_t)>;
  using ServerListener = std::function<void()>;

  explicit Core(Options o) : options(std::move(o)), loop(pa_threaded_mainloop_new()) {
    if (loop) pa_threaded_mainloop_set_name(loop, "zv.pulse");
    if (loop && pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
    if (!loop) qCCritical(lcAudio, "audio main loop could not start");
  }

  ~Core() {
    if (!loop) return;
    pa_threaded_mainloop_lock(loop);
    dropContext();
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  class Lock {
   public:
    // Without a main loop (it could not be made) there is nothing to lock, and connected()
    // fails every operation that would need one.
    explicit Lock(Core& c) : core_(c) {
      if (core_.loop) pa_threaded_mainloop_lock(core_.loop);
    }
    ~Lock() {
      if (core_.loop) pa_threaded_mainloop_unlock(core_.loop);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Core& core_;
  };

  // A point in time after which waiting stops; wakes the waiter when it passes.
  class Deadline {
   public:
    explicit Deadline(Core& c) : core_(c) {
      timeval tv{};
      pa_gettimeofday(&tv);
      pa_timeval_add(&tv, pa_usec_t(core_.options.timeoutMs) * 1000);
      event_ = api().time_new(&api(), &tv, &Deadline::fire, this);
    }
    ~Deadline() {
      if (event_) api().time_free(event_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    bool passed() const { return passed_; }

   private:
    static void fire(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
      auto* d = static_cast<Deadline*>(self);
      d->passed_ = true;
      pa_threaded_mainloop_signal(d->core_.loop, 0);
    }
    pa_mainloop_api& api() { return *pa_threaded_mainloop_get_api(core_.loop); }

    Core& core_;
    pa_time_event* event_ = nullptr;
    bool passed_ = false;
  };

  // Waits (lock held, not on the loop thread) until `done` holds or the deadline passes.
  template <class Pred>
  bool waitUntil(Pred done) {
    Deadline deadline(*this);
    while (!done()) {
      if (deadline.passed()) return false;
      pa_threaded_mainloop_wait(loop);
    }
    return true;
  }

  // Waits for an operation whose callback signals the loop; takes over the reference.
  bool finish(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* c) { signalLoop(c); }, this);
    const bool ok = waitUntil([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }) &&
                    pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  std::string lastError() const {
    return context ? pa_strerror(pa_context_errno(context)) : std::string("no connection to the sound server");
  }

  // The connected context, connecting (again) when needed; nullptr with `error` set when the
  // server can't be reached in time. Lock held.
  pa_context* connected(std::string& error) {
    if (!loop) {
      error = "audio main loop could not start";
      return nullptr;
    }
    if (context && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) dropContext();
    if (!context) {
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_APPLICATION_ID, options.applicationId.c_str());
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.applicationName.c_str());
      context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), options.applicationName.c_str(), props);
      pa_proplist_free(props);
      if (!context) {
        error = "could not make a sound-server context";
        return nullptr;
      }
      pa_context_set_state_callback(context, &Core::onContextState, this);
      pa_context_set_subscribe_callback(context, &Core::onSubscription, this);
      // No autospawn: the application uses the user's server or none, it never starts one.
      if (pa_context_connect(context, options.server.empty() ? nullptr : options.server.c_str(),
                             PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error = lastError();
        dropContext();
        return nullptr;
      }
    }
    const bool settled = waitUntil([this] {
      const pa_context_state_t s = pa_context_get_state(context);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled || pa_context_get_state(context) != PA_CONTEXT_READY) {
      error = settled ? lastError() : std::string("the sound server did not answer");
      qCWarning(lcAudio, "sound server unreachable: %s", error.c_str());
      dropContext();
      return nullptr;
    }
    return context;
  }

  void dropContext() {
    if (!context) return;
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_set_subscribe_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
    context = nullptr;
  }

  // A stream tagged with the application's id, whose node (on PipeWire) is named after the stream.
  pa_stream* newStream(pa_context* ctx, const char* name, const pa_sample_spec& ss) {
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, options.applicationId.c_str());
    // PipeWire's pulse server names a stream's node after the application unless told otherwise:
    // "Zorvane", the virtual microphone's name, and a client that opens the microphone by name
    // may be linked to that node instead of the source.
    pa_proplist_sets(props, "node.name", name);
    pa_channel_map map;
    pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new_with_proplist(ctx, name, &ss, &map, props);
    pa_proplist_free(props);
    return s;
  }

  // Waits until `s` is ready; on failure sets `error`, releases the stream and returns false.
  bool waitReady(pa_stream*& s, std::string& error) {
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* c) { signalLoop(c); }, this);
    const bool settled = waitUntil([s] {
      const pa_stream_state_t st = pa_stream_get_state(s);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (settled && pa_stream_get_state(s) == PA_STREAM_READY) return true;
    error = settled ? lastError() : std::string("the sound server did not answer");
    release(s);
    return false;
  }

  // Disconnects and releases a stream; none of its callbacks runs afterwards (they run only
  // with the lock held, which the caller holds).
  static void release(pa_stream*& s) {
    if (!s) return;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
    s = nullptr;
  }

  struct ServerDefaults {
    std::string sink;
    std::string source;
  };
  std::optional<ServerDefaults> serverDefaults(pa_context* ctx) {
    ServerDefaults d;
    auto cb = [](pa_context*, const pa_server_info* i, void* p) {
      auto* out = static_cast<ServerDefaults*>(p);
      if (i && i->default_sink_name) out->sink = i->default_sink_name;
      if (i && i->default_source_name) out->source = i->default_source_name;
    };
    if (!finish(pa_context_get_server_info(ctx, cb, &d))) return std::nullopt;
    return d;
  }

  static void onContextState(pa_context* c, void* self) {
    auto* core = static_cast<Core*>(self);
    if (pa_context_get_state(c) == PA_CONTEXT_READY) {
      // Captures follow the playback streams and the default output; the subscription lives as
      // long as the context.
      const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SERVER);
      if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
    pa_threaded_mainloop_signal(core->loop, 0);
  }

  static void onSubscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* self) {
    auto* core = static_cast<Core*>(self);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      const auto listeners = core->serverListeners;
      for (const auto& [id, listener] : listeners) {
        if (core->serverListeners.count(id)) listener();
      }
      return;
    }
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // A copy: a listener may remove itself.
    const auto listeners = core->sinkInputListeners;
    for (const auto& [id, listener] : listeners) {
      if (core->sinkInputListeners.count(id)) listener(pa_subscription_event_type_t(type & PA_SUBSCRIPTION_EVENT_TYPE_MASK), index);
    }
  }

  const Options options;
  pa_threaded_mainloop* loop = nullptr;

  // Lock held.
  pa_context* context = nullptr;
  std::map<int, SinkInputListener> sinkInputListeners;
  // Told of every change of the server's settings, the default devices among them.
  std::map<int, ServerListener> serverListeners;
  int nextListenerId = 0;
};

namespace {

void signalLoop(void* core) { pa_threaded_mainloop_signal(static_cast<PulseAudioSystem::Core*>(core)->loop, 0); }

using Core = PulseAudioSystem::Core;

// Reads what is ready of a record stream into `out` (holes read as silence). Loop thread.
void readAll(pa_stream* s, std::vector<float>& out) {
  out.clear();
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
    const std::size_t n = bytes / sizeof(float);
    const std::size_t at = out.size();
    out.resize(at + n, 0.0f);
    if (data) std::memcpy(out.data() + at, data, n * sizeof(float));
    pa_stream_drop(s);
  }
}

class PulseInput final : public AudioInputStream {
 public:
  PulseInput(std::shared_ptr<Core> core, AudioFormat format) : core_(std::move(core)), format_(format) {}
  ~PulseInput() override { stop(); }

  AudioFormat format() const override { return format_; }

  AudioStatus setDevice(const std::string& name) override {
    if (tapThread_) return AudioStatus::failure("the input stream is already running");
    if (!core_->loop) return AudioStatus::failure("audio main loop could not start");
    Core::Lock lock(*core_);
    std::string error;
    pa_context* ctx = core_->connected(error);
    if (!ctx) return AudioStatus::failure(error);
    std::optional<AudioFormat> format;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
      if (eol || !i) return;
      *static_cast<std::optional<AudioFormat>*>(p) =
          AudioFormat{double(i->sample_spec.rate), i->sample_spec.channels, SampleFormat::float32};
    };
    if (!core_->finish(pa_context_get_source_info_by_name(ctx, name.c_str(), cb, &format)) || !format) {
      return AudioStatus::failure("no input device named " + name);
    }
    format_ = *format;
    device_ = name;
    return AudioStatus::success();
  }

  AudioStatus start(std::uint32_t framesPerBuffer, AudioTap tap) override {
    if (tapThread_) return AudioStatus::failure("the input stream is already running");
    if (!format_.isValid()) return AudioStatus::failure("no input device");
    Core::Lock lock(*core_);
    std::string error;
    pa_context* ctx = core_->connected(error);
    if (!ctx) return AudioStatus::failure(error);
    const pa_sample_spec ss = floatSpec(format_.sampleRate, format_.channels);
    stream_ = core_->newStream(ctx, "Zorvane microphone", ss);
    if (!stream_) return AudioStatus::failure(core_->lastError());
    tapThread_ = std::make_unique<TapThread>(framesPerBuffer, format_.channels,
                                             std::size_t(format_.sampleRate) * kInputTapCapacitySeconds,
                                             std::move(tap));
    pa_stream_set_read_callback(stream_, &PulseInput::onRead, this);
    pa_buffer_attr attr{};
    attr.maxlength = bytesFor(ss, kRecordBacklogUsec);
    attr.fragsize = bytesFor(ss, kFragmentUsec);
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    if (pa_stream_connect_record(stream_, device_.empty() ? nullptr : device_.c_str(), &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0 ||
        !core_->waitReady(stream_, error)) {
      if (error.empty()) error = core_->lastError();
      Core::release(stream_);
      tapThread_.reset();
      return AudioStatus::failure(error);
    }
    return AudioStatus::success();
  }

  void stop() override {
    if (!tapThread_) return;
    {
      Core::Lock lock(*core_);
      Core::release(stream_);
    }
    tapThread_->stop();
    tapThread_.reset();
  }

 private:
  static void onRead(pa_stream* s, std::size_t, void* self) {
    auto* in = static_cast<PulseInput*>(self);
    readAll(s, in->scratch_);
    in->tapThread_->write(in->scratch_);
  }

  const std::shared_ptr<Core> core_;
  // Owner's thread.
  AudioFormat format_;
  std::string device_;  // empty: the default input
  // Owner's thread; the loop thread reads them inside callbacks while the stream exists.
  pa_stream* stream_ = nullptr;
  std::unique_ptr<TapThread> tapThread_;
  std::vector<float> scratch_;  // loop thread
};

// Playback that rests while it has nothing to play. When its queue runs dry (a new stream's
// queue is), it plays silence until everything scheduled has passed the server's buffer and the
// sink's (twice the target fill level), then corks and flushes that silence; the next scheduled
// samples fill the buffer and uncork it, so that they start at once. A corked stream is not mixed, so
// the sink goes idle (and suspends, on a desktop) and neither the server nor the loop thread
// wakes for it; the server's requests while corked are left unanswered until samples arrive.
class PulseOutput final : public AudioOutputStream {
 public:
  PulseOutput(std::shared_ptr<Core> core, AudioFormat format)
      : core_(std::move(core)),
        format_(format),
        queueCap_(std::size_t(format.sampleRate) * std::max<std::uint32_t>(format.channels, 1) * kPlayQueueSeconds) {}
  ~PulseOutput() override { stop(); }

  AudioFormat format() const override { return format_; }

  AudioStatus start(std::uint32_t tapFrames, AudioTap tap) override {
    if (isRunning()) return AudioStatus::failure("the output stream is already running");
    stop();  // what is left of a stream the server ended
    if (!format_.isValid() || format_.sampleFormat != SampleFormat::float32) {
      return AudioStatus::failure("unsupported playback format");
    }
    Core::Lock lock(*core_);
    std::string error;
    pa_context* ctx = core_->connected(error);
    if (!ctx) return AudioStatus::failure(error);
    const pa_sample_spec ss = floatSpec(format_.sampleRate, format_.channels);
    stream_ = core_->newStream(ctx, "Zorvane playback", ss);
    if (!stream_) return AudioStatus::failure(core_->lastError());
    if (tap) {
      tapThread_ = std::make_unique<TapThread>(tapFrames, format_.channels,
                                               std::size_t(format_.sampleRate) * kTapCapacitySeconds, std::move(tap));
    }
    pa_stream_set_write_callback(stream_, &PulseOutput::onWrite, this);
    // The stream is fed exactly what the server asks for, so its fill level stays at the target.
    pa_buffer_attr attr{};
    attr.tlength = bytesFor(ss, kPlaybackTargetUsec);
    attr.maxlength = attr.tlength;
    attr.minreq = bytesFor(ss, kFragmentUsec);
    attr.prebuf = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    targetBytes_ = attr.tlength;
    restSilenceSamples_ = 2 * attr.tlength / sizeof(float);
    {
      std::lock_guard queue(queueLock_);
      resting_ = false;
      silenceRun_ = 0;
    }
    // The stream starts playing and goes to rest like any other that ran dry. (One that starts
    // corked and is uncorked later may not be asked for more after its first buffer.)
    corked_ = false;
    if (pa_stream_connect_playback(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0 ||
        !core_->waitReady(stream_, error)) {
      if (error.empty()) error = core_->lastError();
      Core::release(stream_);
      tapThread_.reset();
      return AudioStatus::failure(error);
    }
    pa_stream_set_state_callback(stream_, &PulseOutput::onState, this);
    ended_ = false;
    running_ = true;
    return AudioStatus::success();
  }

  void schedule(std::span<const float> interleaved) override {
    if (!isRunning()) return;  // nothing waits to play stale after a later start
    bool wake = false;
    {
      std::lock_guard lock(queueLock_);
      const std::size_t room = queueCap_ - std::min(queueCap_, queue_.size());
      const std::size_t channels = std::max<std::uint32_t>(format_.channels, 1);
      const std::size_t take = std::min(room, interleaved.size()) / channels * channels;
      queue_.insert(queue_.end(), interleaved.begin(), interleaved.begin() + std::ptrdiff_t(take));
      wake = take > 0 && resting_;
      if (wake) resting_ = false;
    }
    if (!wake) return;
    Core::Lock lock(*core_);
    if (!stream_ || !corked_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    // A resting stream's buffer is empty (flushed when it corked): it is filled to the target at
    // once, which also meets the server's start threshold (prebuf); what the server asked for
    // while the stream rested counts for no more than that.
    feed(stream_, targetBytes_);
    if (pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr)) pa_operation_unref(op);
    corked_ = false;
  }

  std::size_t queuedSamples() const override {
    std::lock_guard lock(queueLock_);
    return queue_.size();
  }

  bool isRunning() const override { return running_ && !ended_; }

  void stop() override {
    if (!running_) return;
    {
      Core::Lock lock(*core_);
      Core::release(stream_);
    }
    if (tapThread_) tapThread_->stop();
    tapThread_.reset();
    running_ = false;
    ended_ = false;
    std::lock_guard lock(queueLock_);
    queue_.clear();
  }

 private:
  static void onWrite(pa_stream* s, std::size_t bytes, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    if (out->corked_) {
      std::lock_guard lock(out->queueLock_);
      if (out->queue_.empty()) return;  // resting: answered when samples are scheduled
    }
    out->feed(s, bytes);
  }

  // Writes `bytes` of queued samples, silence after them, and corks the stream once it has played
  // nothing but silence long enough. Loop lock held.
  void feed(pa_stream* s, std::size_t bytes) {
    const std::size_t channels = std::max<std::uint32_t>(format_.channels, 1);
    const std::size_t samples = bytes / sizeof(float) / channels * channels;
    if (samples == 0) return;
    scratch_.assign(samples, 0.0f);
    bool rest = false;
    {
      std::lock_guard lock(queueLock_);
      const std::size_t n = std::min(samples, queue_.size());
      std::copy_n(queue_.begin(), n, scratch_.begin());
      queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
      silenceRun_ = n > 0 ? samples - n : silenceRun_ + samples;
      // Decided under the queue's lock, so that a schedule() racing with it sees the stream rest
      // and wakes it.
      rest = queue_.empty() && silenceRun_ >= restSilenceSamples_;
      if (rest) resting_ = true;
    }
    pa_stream_write(s, scratch_.data(), samples * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    if (tapThread_) tapThread_->write(scratch_);
    if (!rest) return;
    if (pa_operation* op = pa_stream_cork(s, 1, nullptr, nullptr)) pa_operation_unref(op);
    if (pa_operation* op = pa_stream_flush(s, nullptr, nullptr)) pa_operation_unref(op);
    corked_ = true;
  }

  static void onState(pa_stream* s, void* self) {
    auto* out = static_cast<PulseOutput*>(self);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || out->ended_) return;
    out->ended_ = true;
    qCWarning(lcAudio, "playback stream ended by the server: %s", pa_strerror(pa_context_errno(pa_stream_get_context(s))));
  }

  const std::shared_ptr<Core> core_;
  const AudioFormat format_;
  const std::size_t queueCap_;
  // Owner's thread; the loop thread reads them inside callbacks while the stream exists.
  std::atomic<bool> running_ = false;
  pa_stream* stream_ = nullptr;
  std::unique_ptr<TapThread> tapThread_;
  std::size_t targetBytes_ = 0;
  std::size_t restSilenceSamples_ = 0;
  // Set on the loop thread when the server ended the stream; read anywhere.
  std::atomic<bool> ended_ = false;
  // Loop lock held.
  bool corked_ = true;
  std::vector<float> scratch_;
  // Guarded by queueLock_.
  mutable std::mutex queueLock_;
  std::deque<float> queue_;
  bool resting_ = true;         // corked, or about to be, with nothing queued
  std::size_t silenceRun_ = 0;  // silence samples written since the last queued one
};

class PulseCapture final : public SystemOutputCapture {
 public:
  explicit PulseCapture(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~PulseCapture() override { stop(); }

  void start(Handlers handlers, std::function<void(AudioStatus)> done) override {
    const AudioStatus status = open(std::move(handlers));
    if (done) done(status);
  }

  AudioStatus stop() override {
    Core::Lock lock(*core_);
    closeLocked();
    return AudioStatus::success();
  }

 private:
  struct Feed {
    PulseCapture* owner = nullptr;
    pa_stream* stream = nullptr;
    std::deque<float> queue;
    bool primed = false;
  };

  AudioStatus open(Handlers handlers) {
    Core::Lock lock(*core_);
    // While following another output the capture runs for a moment without a clock stream.
    if (!stopped_) return AudioStatus::failure("the capture is already running");
    closeLocked();  // what a capture that ended by itself left behind
    reason_.clear();
    std::string error;
    pa_context* ctx = core_->connected(error);
    if (!ctx) return AudioStatus::failure(error);
    const auto defaults = core_->serverDefaults(ctx);
    if (!defaults) return AudioStatus::failure(core_->lastError());
    if (defaults->sink.empty()) return AudioStatus::failure("No output device available");

    struct SinkInfo {
      bool found = false;
      std::uint32_t index = PA_INVALID_INDEX;
      std::string monitor;
    } sink;
    auto sinkCb = [](pa_context*, const pa_sink_info* i, int eol, void* p) {
      auto* out = static_cast<SinkInfo*>(p);
      if (eol || !i) return;
      out->found = true;
      out->index = i->index;
      out->monitor = i->monitor_source_name ? i->monitor_source_name : "";
    };
    if (!core_->finish(pa_context_get_sink_info_by_name(ctx, defaults->sink.c_str(), sinkCb, &sink)) || !sink.found ||
        sink.monitor.empty()) {
      return AudioStatus::failure("No output device available");
    }

    sinkIndex_ = sink.index;
    monitor_ = sink.monitor;
    if (!connectClock(ctx) || !core_->waitReady(clock_, error)) {
      if (error.empty()) error = core_->lastError();
      Core::release(clock_);
      return AudioStatus::failure(error);
    }
    handlers_ = std::move(handlers);
    stopped_ = false;
    pa_stream_set_state_callback(clock_, &PulseCapture::onClockState, this);
    listenerId_ = core_->nextListenerId++;
    core_->sinkInputListeners[listenerId_] = [this](pa_subscription_event_type_t type, std::uint32_t index) {
      if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        removeFeed(index);
      } else {
        track(pa_context_get_sink_input_info(core_->context, index, &PulseCapture::onSinkInput, this));
      }
    };
    core_->serverListeners[listenerId_] = [this] { followDefault(); };
    track(pa_context_get_sink_input_info_list(ctx, &PulseCapture::onSinkInput, this));
    return AudioStatus::success();
  }

  // Lock held. Makes the clock stream on `monitor_` and starts connecting it; false (no stream)
  // when the server refused at once.
  bool connectClock(pa_context* ctx) {
    clock_ = core_->newStream(ctx, "Zorvane system audio", floatSpec(kCaptureRate, 1));
    if (!clock_) return false;
    pa_stream_set_read_callback(clock_, &PulseCapture::onClockRead, this);
    pa_stream_set_state_callback(clock_, &PulseCapture::onClockState, this);
    const pa_buffer_attr attr = recordAttr();
    if (pa_stream_connect_record(clock_, monitor_.c_str(), &attr, recordFlags()) < 0) {
      Core::release(clock_);
      return false;
    }
    return true;
  }

  // Following the default output (loop thread, lock held). Each server change (a new default
  // output among them) and the loss of the clock stream while the server is still there (its
  // output was removed, and the server chose another default) asks the server for its default
  // output; when that is another output, the capture moves there: the monitor of the new one
  // becomes the clock, and its playback streams are listed and fed again, ours still left out.
  void followDefault() {
    if (stopped_) return;
    pa_operation* op = pa_context_get_server_info(core_->context, &PulseCapture::onServerInfo, this);
    if (!op) return outputLost();
    track(op);
  }

  static void onServerInfo(pa_context* ctx, const pa_server_info* i, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    if (c->stopped_) return;
    if (!i || !i->default_sink_name || !*i->default_sink_name) return c->outputLost();
    pa_operation* op = pa_context_get_sink_info_by_name(ctx, i->default_sink_name, &PulseCapture::onDefaultSink, c);
    if (!op) return c->outputLost();
    c->track(op);
  }

  static void onDefaultSink(pa_context* ctx, const pa_sink_info* i, int eol, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    if (c->stopped_) return;
    if (eol < 0) return c->outputLost();  // gone again since the server named it
    if (eol > 0 || !i) return;
    // Still the output whose monitor just failed: nothing to move to.
    if (i->index == c->sinkIndex_ || !i->monitor_source_name) return c->outputLost();
    c->releaseStreams();
    c->sinkIndex_ = i->index;
    c->monitor_ = i->monitor_source_name;
    if (!c->connectClock(ctx)) {
      c->reason_ = pa_strerror(pa_context_errno(ctx));
      return c->outputLost();
    }
    qCInfo(lcAudio, "system-output capture follows the default output to %s", c->monitor_.c_str());
    c->track(pa_context_get_sink_input_info_list(ctx, &PulseCapture::onSinkInput, c));
  }

  // Nothing more to follow: a capture whose clock still runs stays where it is; one without a
  // clock has ended, and says so.
  void outputLost() {
    if (clock_ || stopped_) return;
    stopped_ = true;
    if (handlers_.onStopped) handlers_.onStopped(reason_.empty() ? "No output device available" : reason_);
  }

  void releaseStreams() {
    for (auto& [index, feed] : feeds_) Core::release(feed->stream);
    feeds_.clear();
    Core::release(clock_);
  }

  static pa_buffer_attr recordAttr() {
    const pa_sample_spec ss = floatSpec(kCaptureRate, 1);
    pa_buffer_attr a{};
    a.maxlength = bytesFor(ss, kRecordBacklogUsec);
    a.fragsize = bytesFor(ss, kCaptureFragmentUsec);
    a.tlength = a.prebuf = a.minreq = std::uint32_t(-1);
    return a;
  }
  // The capture moves itself when the default output changes; the server must not move it
  // elsewhere (to a microphone, say) when its output goes away.
  static pa_stream_flags_t recordFlags() { return pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE); }

  // Lock held. Callbacks of pending operations must not reach a capture that is gone, so each is
  // kept until it is done and cancelled at close.
  void track(pa_operation* op) {
    if (!op) return;
    std::erase_if(ops_, [](pa_operation* o) {
      if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) return false;
      pa_operation_unref(o);
      return true;
    });
    ops_.push_back(op);
  }

  void closeLocked() {
    core_->sinkInputListeners.erase(listenerId_);
    core_->serverListeners.erase(listenerId_);
    for (pa_operation* op : ops_) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    ops_.clear();
    releaseStreams();
    stopped_ = true;
    dueFrames_ = 0;
  }

  static void onSinkInput(pa_context* ctx, const pa_sink_input_info* i, int eol, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    if (eol || !i || c->stopped_) return;
    const char* app = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_ID);
    const bool ours = app && c->core_->options.applicationId == app;
    if (ours || i->sink != c->sinkIndex_) {
      c->removeFeed(i->index);
      return;
    }
    // A feed ends when its stream moves between outputs, and the move may reach us as one change.
    if (auto it = c->feeds_.find(i->index); it != c->feeds_.end()) {
      if (PA_STREAM_IS_GOOD(pa_stream_get_state(it->second->stream))) return;
      c->removeFeed(i->index);
    }
    auto feed = std::make_unique<Feed>();
    feed->owner = c;
    feed->stream = c->core_->newStream(ctx, "Zorvane system audio (stream)", floatSpec(kCaptureRate, 1));
    if (!feed->stream) return;
    pa_stream_set_monitor_stream(feed->stream, i->index);
    pa_stream_set_read_callback(feed->stream, &PulseCapture::onFeedRead, feed.get());
    const pa_buffer_attr attr = recordAttr();
    if (pa_stream_connect_record(feed->stream, c->monitor_.c_str(), &attr, recordFlags()) < 0) {
      Core::release(feed->stream);
      return;
    }
    c->feeds_[i->index] = std::move(feed);
  }

  void removeFeed(std::uint32_t index) {
    auto it = feeds_.find(index);
    if (it == feeds_.end()) return;
    Core::release(it->second->stream);
    feeds_.erase(it);
  }

  static void onFeedRead(pa_stream* s, std::size_t, void* self) {
    auto* feed = static_cast<Feed*>(self);
    readAll(s, feed->owner->scratch_);
    feed->queue.insert(feed->queue.end(), feed->owner->scratch_.begin(), feed->owner->scratch_.end());
  }

  // One monitor buffer of n frames: n more frames are due; they are mixed and handed on in whole
  // buffers of kCaptureBufferFrames (what the server posts may be a few samples or much more).
  static void onClockRead(pa_stream* s, std::size_t, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    readAll(s, c->scratch_);
    if (c->scratch_.empty() || c->stopped_) return;
    c->dueFrames_ += c->scratch_.size();
    while (c->dueFrames_ >= kCaptureBufferFrames && !c->stopped_) {
      c->dueFrames_ -= kCaptureBufferFrames;
      c->deliverMix(kCaptureBufferFrames);
    }
  }

  // Mixes the next n frames of every primed feed and hands them on. A feed is primed once it
  // holds those n frames and its cushion beyond them, so that the cushion is still there after
  // the take: a stream's fragments reach us split otherwise than the monitor's, and a little
  // before or after them, and a feed that held no more than it gives would come up a few
  // frames short at every such split, a run of silence in the middle of its audio.
  void deliverMix(std::size_t n) {
    const std::size_t primedFrames = n + kCushionFrames;
    std::vector<float> mix(n, 0.0f);
    for (auto& [index, feed] : feeds_) {
      auto& q = feed->queue;
      if (q.size() > kMaxLagFrames) q.erase(q.begin(), q.begin() + std::ptrdiff_t(q.size() - primedFrames));
      if (!feed->primed && q.size() >= primedFrames) feed->primed = true;
      if (!feed->primed) continue;
      const std::size_t take = std::min(n, q.size());
      for (std::size_t k = 0; k < take; ++k) mix[k] += q[k];
      q.erase(q.begin(), q.begin() + std::ptrdiff_t(take));
      if (take < n) feed->primed = false;  // ran dry: build the cushion again
    }
    if (!handlers_.onBuffer) return;
    CapturedBuffer buffer;
    buffer.format = AudioFormat{kCaptureRate, 1, SampleFormat::float32};
    buffer.bytes.resize(n * sizeof(float));
    std::memcpy(buffer.bytes.data(), mix.data(), buffer.bytes.size());
    handlers_.onBuffer(std::move(buffer));
  }

  static void onClockState(pa_stream* s, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s)) || c->stopped_) return;
    pa_context* ctx = pa_stream_get_context(s);
    c->reason_ = pa_strerror(pa_context_errno(ctx));
    // libpulse holds the stream until this callback returns.
    c->releaseStreams();
    // With the server still there, the output went away: follow the one the server chose instead.
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return c->followDefault();
    c->outputLost();
  }

  const std::shared_ptr<Core> core_;
  // Lock held.
  Handlers handlers_;
  pa_stream* clock_ = nullptr;
  std::size_t dueFrames_ = 0;  // released by the clock and not yet handed on
  std::uint32_t sinkIndex_ = PA_INVALID_INDEX;  // the output followed now
  std::string monitor_;                         // and its monitor, the clock's source
  std::string reason_;                          // why the clock stream last failed
  std::map<std::uint32_t, std::unique_ptr<Feed>> feeds_;
  std::vector<pa_operation*> ops_;
  int listenerId_ = -1;
  bool stopped_ = true;
  std::vector<float> scratch_;
};

struct DeviceCollector {
  std::vector<AudioDevice>* list;
  const Core::ServerDefaults* defaults;

  void add(std::uint32_t index, const char* name, const char* description, const pa_sample_spec& ss, bool input) {
    AudioDevice d;
    d.index = index;
    d.name = name ? name : "";
    d.description = description ? description : d.name;
    d.isInput = input;
    d.isDefault = d.name == (input ? defaults->source : defaults->sink);
    d.format = AudioFormat{double(ss.rate), ss.channels, SampleFormat::float32};
    list->push_back(std::move(d));
  }
};

}  // namespace

PulseAudioSystem::PulseAudioSystem() : PulseAudioSystem(Options{}) {}

PulseAudioSystem::PulseAudioSystem(Options options) : core_(std::make_shared<Core>(std::move(options))) {}

PulseAudioSystem::~PulseAudioSystem() = default;

std::unique_ptr<AudioInputStream> PulseAudioSystem::makeInput() {
  AudioFormat format;  // invalid until the device is known
  if (core_->loop) {
    Core::Lock lock(*core_);
    std::string error;
    if (pa_context* ctx = core_->connected(error)) {
      const auto defaults = core_->serverDefaults(ctx);
      if (defaults && !defaults->source.empty()) {
        auto cb = [](pa_context*, const pa_source_info* i, int eol, void* p) {
          if (eol || !i) return;
          *static_cast<AudioFormat*>(p) = AudioFormat{double(i->sample_spec.rate), i->sample_spec.channels,
                                                      SampleFormat::float32};
        };
        core_->finish(pa_context_get_source_info_by_name(ctx, defaults->source.c_str(), cb, &format));
      }
    }
  }
  return std::make_unique<PulseInput>(core_, format);
}

std::unique_ptr<AudioOutputStream> PulseAudioSystem::makeOutput(AudioFormat format) {
  return std::make_unique<PulseOutput>(core_, format);
}

std::unique_ptr<SystemOutputCapture> PulseAudioSystem::makeSystemOutputCapture() {
  return std::make_unique<PulseCapture>(core_);
}

std::vector<AudioDevice> PulseAudioSystem::devices() {
  std::vector<AudioDevice> list;
  if (!core_->loop) return list;
  Core::Lock lock(*core_);
  std::string error;
  pa_context* ctx = core_->connected(error);
  if (!ctx) return list;
  const auto defaults = core_->serverDefaults(ctx);
  if (!defaults) return list;
  DeviceCollector collect{&list, &*defaults};
  core_->finish(pa_context_get_sink_info_list(
      ctx,
      [](pa_context*, const pa_sink_info* i, int eol, void* p) {
        if (!eol && i) {
          static_cast<DeviceCollector*>(p)->add(i->index, i->name, i->description, i->sample_spec, false);
        }
      },
      &collect));
  core_->finish(pa_context_get_source_info_list(
      ctx,
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        if (!eol && i && i->monitor_of_sink == PA_INVALID_INDEX) {
          static_cast<DeviceCollector*>(p)->add(i->index, i->name, i->description, i->sample_spec, true);
        }
      },
      &collect));
  return list;
}

}  // namespace zv
