#include "engine/ConversationManager.h"

#include "model/AppSettings.h"
#include "model/ProfilesStore.h"
#include "engine/AudioBridge.h"
#include "engine/SystemAudioCapture.h"
#include "platform/log/Log.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/MainThread.h"
#include "platform/tasks/Scheduler.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <type_traits>

ZV_LOG_CATEGORY(lcConversation, "Conversation")

namespace zv {

namespace {

// The speaking window reaches this far past the end of the current chunk.
constexpr double kSpeakingTailSeconds = 1.0;

// The ring writer's rules, in seconds: pushed audio plays a lead after the push, or right after
// the audio before it while that still lies the margin ahead of the device.
static_assert(ConversationManager::kAgentOutputFormat.sampleRate == ring::kSampleRate);
constexpr double kRingRate = ring::kSampleRate;
constexpr double kLeadSeconds = double(AudioBridge::kLeadFrames) / kRingRate;
constexpr double kRejoinMarginSeconds = double(AudioBridge::kRejoinMarginFrames) / kRingRate;
// The reply's end is checked this long before its last sample is heard: the margin, the writer's
// next tick (10 ms), a push that the writer places from its last tick rather than from the push
// (10 ms), and a timer that runs a little late.
constexpr double kReplyEndAheadSeconds = kRejoinMarginSeconds + 0.03;
// Qt runs a wait of 2 s or more on a coarse timer, up to 5 % late: longer waits go in steps.
constexpr double kLongestWaitSeconds = 1.0;

}  // namespace

ConversationManager::ConversationManager(Dependencies deps, QObject* parent)
    : QObject(parent),
      audio_(deps.audio),
      bridge_(deps.bridge),
      settings_(deps.settings),
      profiles_(deps.profiles),
      scheduler_(deps.scheduler),
      replyClock_(deps.replyClock),
      clock_(deps.clock),
      userHasFloor_(std::move(deps.userHasFloor)),
      // The audio layer's converter: from 16 to 48 kHz a linear-phase FIR that keeps the
      // wideband speech band and holds back 2.9 ms (138 samples), which the next chunk pushes
      // out, or the end of the reply (endReply).
      agentConverter_(SampleRateConverter::create(kAgentInputFormat, kAgentOutputFormat)),
      systemAudio_(std::make_unique<SystemAudioCapture>(deps.audio)) {
  client_.onState = [this](const VoiceProxyClient::State& state) { handleClientState(state); };
  client_.onEvent = [this](const VoiceProxyClient::ServerEvent& event) { handleServerEvent(event); };
  if (settings_) {
    connect(settings_, &AppSettings::monitorAgentVoiceChanged, this, [this] {
      const bool on = settings_->monitorAgentVoice();
      postTo(this, [this, on] {
        if (!on) flushMonitor();
      });
    });
  }
  systemAudio_->onAudio = [this](QByteArray chunk) { sendUserAudio(chunk); };
  // Without the meeting's audio the agent would go on deaf: the conversation ends with an error.
  systemAudio_->onStopped = [this](const QString& reason) {
    if (status_.kind != Status::Kind::connecting && status_.kind != Status::Kind::active) return;
    client_.disconnect();
    setStatus(Status::error(QStringLiteral("System audio capture stopped: ") + reason));
  };
  setupMonitor();
}

ConversationManager::~ConversationManager() {
  // The capture first: it calls back into this object until it is gone.
  systemAudio_.reset();
  if (monitor_) monitor_->stop();
}

bool ConversationManager::isCapturing() const { return systemAudio_->isRunning(); }

// ---- Bindings

void ConversationManager::bind(Publisher<MicMode> micMode,
                               Publisher<std::optional<Profile>> activeProfile) {
  micMode_ = std::move(micMode);
  activeProfile_ = std::move(activeProfile);

  // The mode: each new value is handled in a task, which acts on the mode as it is then.
  const auto modeChanged = [this] {
    const MicMode mode = micMode_.current();
    if (lastMode_ == mode) return;
    lastMode_ = mode;
    postTo(this, [this] { enqueue(inAgentMode() ? Op::start : Op::stop); });
  };
  micMode_.subscribe(this, modeChanged);
  modeChanged();

  // The active profile, by id: editing the active profile restarts nothing. Its value at binding
  // time is taken as seen: no conversation can have started with another one yet.
  const auto profileChanged = [this] {
    const std::optional<Profile> profile = activeProfile_.current();
    const std::optional<QUuid> id = profile ? std::optional(profile->id) : std::nullopt;
    if (lastProfileID_ && *lastProfileID_ == id) return;
    lastProfileID_ = id;
    postTo(this, [this] {
      if (inAgentMode()) enqueue(Op::restart);
    });
  };
  const std::optional<Profile> profile = activeProfile_.current();
  lastProfileID_ = profile ? std::optional(profile->id) : std::nullopt;
  activeProfile_.subscribe(this, profileChanged);

  // A sign-in that completes while agent mode was refused for want of a session starts the
  // conversation the mode asked for.
  if (settings_) {
    connect(settings_, &AppSettings::sessionTokenChanged, this, [this] {
      postTo(this, [this] {
        if (!inAgentMode() || status_ != Status::noToken() || !settings_ || !settings_->signedIn()) return;
        enqueue(Op::stop);
        enqueue(Op::start);
      });
    });
  }

  // The meeting voice; its value at binding time is taken as seen.
  if (settings_) {
    lastVoiceID_ = settings_->meetingVoiceID();
    connect(settings_, &AppSettings::meetingVoiceIDChanged, this, [this] {
      const std::optional<QString> voice = settings_->meetingVoiceID();
      if (lastVoiceID_ == voice) return;
      lastVoiceID_ = voice;
      postTo(this, [this] {
        if (inAgentMode()) enqueue(Op::restart);
      });
    });
  }
}

bool ConversationManager::inAgentMode() const {
  return micMode_.current && micMode_.current() == MicMode::agent;
}

// ---- Start and stop, in order

void ConversationManager::start() { enqueue(Op::start); }
void ConversationManager::stop() { enqueue(Op::stop); }
void ConversationManager::restart() { enqueue(Op::restart); }

void ConversationManager::enqueue(Op op) {
  ops_.push_back(op);
  // A handshake may take its whole time-out; a stop does not wait for it but ends it, which
  // answers the waiting start at once (no capture).
  if (op != Op::start && waiting_ == Waiting::initiation) client_.disconnect();
  runOps();
}

void ConversationManager::runOps() {
  // Status callbacks run inside these steps and may queue more; they run in this loop.
  if (runningOps_) return;
  runningOps_ = true;
  while (waiting_ == Waiting::nothing && !ops_.empty()) {
    const Op op = ops_.front();
    ops_.pop_front();
    switch (op) {
      case Op::start:
        startNow();
        break;
      case Op::stop:
        stopNow();
        break;
      case Op::restart:
        stopNow();
        setLastTranscript({});
        setLastAgentResponse({});
        agentSpeakingUntil_.reset();
        startNow();
        break;
    }
  }
  runningOps_ = false;
}

void ConversationManager::startNow() {
  if (status_ != Status::idle()) return;
  if (!settings_ || !settings_->signedIn()) {
    setStatus(Status::noToken());
    return;
  }
  const std::optional<Profile> profile = profiles_ ? profiles_->active() : std::nullopt;
  if (!profile) {
    setStatus(Status::noProfile());
    return;
  }
  const QString backendURL = settings_->backendURL();
  const QString token = settings_->sessionToken();
  const std::optional<QString> voice = settings_->meetingVoiceID() ? settings_->meetingVoiceID() : profile->voiceID;
  const std::optional<QString> prompt =
      profile->systemPrompt.isEmpty() ? std::nullopt : std::optional(profile->systemPrompt);

  setStatus(Status::connecting());
  // The capture starts once the initiation has gone out, so that nothing captured during the
  // handshake reaches the service in a burst behind it. The client reports its own failures
  // through its state.
  waiting_ = Waiting::initiation;
  client_.connect(backendURL, token, profile->name, voice, prompt, [this](bool sent) { initiationDone(sent); });
}

void ConversationManager::initiationDone(bool sent) {
  if (!sent || !conversationLive()) {
    waiting_ = Waiting::nothing;
    runOps();
    return;
  }
  waiting_ = Waiting::capture;
  systemAudio_->start([this](AudioStatus status) { captureStarted(status); });
}

bool ConversationManager::conversationLive() const {
  return status_.kind == Status::Kind::connecting || status_.kind == Status::Kind::active;
}

void ConversationManager::captureStarted(const AudioStatus& status) {
  waiting_ = Waiting::nothing;
  // A start cancelled because the conversation ended meanwhile is no failure to show.
  if (!status.ok() && conversationLive()) {
    qCCritical(lcConversation, "system audio start failed: %s", status.error.c_str());
    // No conversation runs without the meeting's audio: the connection goes before the error is
    // shown, so no later state of the client replaces it.
    client_.disconnect();
    setStatus(Status::error(QString::fromLatin1(kCaptureFailedMessage)));
  }
  runOps();
}

void ConversationManager::stopNow() {
  client_.disconnect();
  systemAudio_->stop();
  setStatus(Status::idle());
  clearBridge();
}

// ---- The client

void ConversationManager::handleClientState(const VoiceProxyClient::State& state) {
  using Kind = VoiceProxyClient::State::Kind;
  switch (state.kind) {
    case Kind::active:
      setStatus(Status::active(state.conversationID));
      break;
    case Kind::error:
      setStatus(Status::error(state.message));
      // Nothing of the desktop's audio is recorded without a conversation.
      systemAudio_->stop();
      endReply(true);
      break;
    case Kind::connecting:
      setStatus(Status::connecting());
      break;
    case Kind::idle:
    case Kind::ended:
      setStatus(Status::idle());
      systemAudio_->stop();
      endReply(true);
      break;
  }
}

void ConversationManager::handleServerEvent(const VoiceProxyClient::ServerEvent& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, voiceevent::Metadata>) {
          qCInfo(lcConversation, "conversation %s", qUtf8Printable(e.conversationID));
        } else if constexpr (std::is_same_v<E, voiceevent::Audio>) {
          // The client decoded the base64 already (audio that does not decode never arrives), and
          // dropped audio of interrupted replies.
          handleAgentAudio(e.pcm);
        } else if constexpr (std::is_same_v<E, voiceevent::AgentResponse>) {
          setLastAgentResponse(e.text);
        } else if constexpr (std::is_same_v<E, voiceevent::UserTranscript>) {
          // The user's turn has begun, so the agent's reply before it is complete.
          endReply(true);
          setLastTranscript(e.text);
        } else if constexpr (std::is_same_v<E, voiceevent::Interruption>) {
          qCCritical(lcConversation, "INTERRUPTION received — agent cut by server VAD");
          endReply(false);
          agentSpeakingUntil_.reset();
          clearBridge();
          flushMonitor();
        }
      },
      event);
}

// ---- Audio both ways

void ConversationManager::sendUserAudio(const QByteArray& chunk) {
  if (agentSpeakingUntil_ && clock_.now() < *agentSpeakingUntil_) return;
  // Without a live or opening connection every send would fail again, log and replace the
  // status with the same complaint; the conversation's own error stays shown instead.
  const auto kind = client_.state().kind;
  if (kind != VoiceProxyClient::State::Kind::active && kind != VoiceProxyClient::State::Kind::connecting) return;
  client_.send(voiceProxyAudioChunkMessage(chunk));
}

void ConversationManager::handleAgentAudio(const QByteArray& pcm) {
  if (userHasFloor_ && userHasFloor_()) return;

  // The window covers the current chunk and a second after it; it never moves backwards, and it
  // does not add up chunks still queued.
  const double seconds = double(pcm.size() / 2) / kAgentInputFormat.sampleRate;
  const double end = clock_.now() + seconds + kSpeakingTailSeconds;
  if (!agentSpeakingUntil_ || end > *agentSpeakingUntil_) agentSpeakingUntil_ = end;

  if (pcm.size() >= 2) replyOpen_ = true;
  if (bridge_ && pcm.size() >= 2) {
    pushToBridge(convertAgentAudio(pcm));
    ++agentChunks_;
    watchReplyEnd();
  }
  if (settings_ && settings_->monitorAgentVoice()) playMonitor(pcm);
}

void ConversationManager::endReply(bool deliver) {
  if (!replyOpen_ || !agentConverter_) return;
  replyOpen_ = false;
  // Silence through the converter, as the pause after the reply would be: no end of stream, no
  // reset, and the next reply's first samples follow without a gap.
  std::vector<float> tail;
  if (!agentConverter_->drain(tail)) return;
  if (deliver && bridge_) pushToBridge(tail);
}

void ConversationManager::pushToBridge(std::span<const float> samples) {
  if (samples.empty()) return;
  bridge_->push(samples);
  if (!replyClock_) return;
  const double now = replyClock_->seconds();
  const bool continues = pushedHeardUntil_ && *pushedHeardUntil_ >= now + kRejoinMarginSeconds;
  pushedHeardUntil_ = (continues ? *pushedHeardUntil_ : now + kLeadSeconds) + double(samples.size()) / kRingRate;
}

void ConversationManager::clearBridge() {
  if (!bridge_) return;
  bridge_->clear();
  // What the writer has written stays, at most a lead beyond now.
  if (pushedHeardUntil_) pushedHeardUntil_ = std::min(*pushedHeardUntil_, replyClock_->seconds() + kLeadSeconds);
}

void ConversationManager::watchReplyEnd() {
  if (!scheduler_ || !pushedHeardUntil_) return;
  const double wait =
      std::clamp(*pushedHeardUntil_ - kReplyEndAheadSeconds - replyClock_->seconds(), 0.0, kLongestWaitSeconds);
  scheduler_->after(int(std::ceil(wait * 1000)), this, [this, chunk = agentChunks_] {
    if (chunk == agentChunks_) replyEndDue();
  });
}

void ConversationManager::replyEndDue() {
  if (!replyOpen_ || !pushedHeardUntil_) return;
  const double now = replyClock_->seconds();
  if (*pushedHeardUntil_ - kReplyEndAheadSeconds - now > 0.001) {
    watchReplyEnd();
    return;
  }
  // The device's clock ran slower than ours and the reply is still queued: its last sample is
  // written a lead before it is heard. (An unmapped writer's queue never empties; nobody hears it.)
  const std::size_t queued = bridge_->isMapped() ? bridge_->queuedSamples() : 0;
  if (queued > 0) {
    pushedHeardUntil_ = now + kLeadSeconds + double(queued) / kRingRate;
    watchReplyEnd();
    return;
  }
  // The tail follows the last sample at once: the writer continues that audio while it is unheard.
  endReply(true);
}

std::vector<float> ConversationManager::convertAgentAudio(const QByteArray& pcm) {
  const std::size_t frames = std::size_t(pcm.size()) / 2;
  if (frames == 0 || !agentConverter_) return {};
  std::vector<float> out;
  out.reserve(frames * 3 + 64);
  const auto bytes = std::as_bytes(std::span(pcm.constData(), frames * 2));
  if (!agentConverter_->convertBuffer(bytes, out)) return {};
  return out;
}

// ---- The monitor

void ConversationManager::setupMonitor() {
  if (!audio_) {
    qCCritical(lcConversation, "monitor engine start: %s", "no audio layer");
    return;
  }
  monitor_ = audio_->makeOutput(kMonitorFormat);
  if (!monitor_) {
    qCCritical(lcConversation, "monitor engine start: %s", "no playback stream");
    return;
  }
  const AudioStatus started = monitor_->start(0, {});
  if (!started.ok()) {
    qCCritical(lcConversation, "monitor engine start: %s", started.error.c_str());
    return;
  }
  monitorReady_ = true;
}

void ConversationManager::playMonitor(const QByteArray& pcm) {
  // A stream that the server ended (it restarted, or the output went away) starts again here.
  if (!monitorReady_ || !monitor_->isRunning()) {
    const AudioStatus started = monitor_ ? monitor_->start(0, {}) : AudioStatus::failure("no playback stream");
    if (!started.ok()) {
      qCCritical(lcConversation, "monitor lazy start failed: %s", started.error.c_str());
      return;
    }
    monitorReady_ = true;
    qCInfo(lcConversation, "monitor engine started lazily");
  }
  // Chunks play back to back in arrival order; the stream's queue is bounded by the audio layer
  // and the server holds only its own short buffer, so nothing here adds delay that never drains.
  const std::vector<float> samples = pcm16ToFloat(pcm);
  if (!samples.empty()) monitor_->schedule(samples);
}

void ConversationManager::flushMonitor() {
  if (!monitorReady_) return;
  // Stopping drops everything scheduled; the stream plays again at once, so the next chunk is
  // heard without waiting.
  monitor_->stop();
  const AudioStatus started = monitor_->start(0, {});
  if (!started.ok()) {
    monitorReady_ = false;
    qCCritical(lcConversation, "monitor engine start: %s", started.error.c_str());
  }
}

// ---- Published fields

void ConversationManager::setStatus(Status status) {
  status_ = std::move(status);
  Q_EMIT statusChanged();
  Q_EMIT changed();
}

void ConversationManager::setLastTranscript(const QString& text) {
  lastTranscript_ = text;
  Q_EMIT lastTranscriptChanged();
  Q_EMIT changed();
}

void ConversationManager::setLastAgentResponse(const QString& text) {
  lastAgentResponse_ = text;
  Q_EMIT lastAgentResponseChanged();
  Q_EMIT changed();
}

}  // namespace zv
