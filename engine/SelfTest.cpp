/*
 * Runs a trial voice conversation. The voice-proxy client's states set the status and start or
 * stop the microphone, and its events fill the transcript and queue the agent's speech on a
 * playback stream. Microphone buffers are converted and squelched on the tap thread, then posted
 * to the main thread. There a gate, built from the agent's queued speech and the speaker activity
 * seen by the playback tap, decides whether each chunk is echo-cancelled and sent. The playback
 * tap feeds the same canceller as its reference. The canceller exists from startMic to stopMic,
 * and each microphone start makes a fresh MicRun so that chunks from an ended run can be
 * recognised and dropped.
 */
#include "engine/SelfTest.h"

#include "model/AppSettings.h"
#include "model/ProfilesStore.h"
#include "model/VoicesStore.h"
#include "engine/Pcm.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/http/HttpClient.h"
#include "platform/log/Log.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/MainThread.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>

ZV_LOG_CATEGORY(lcSelfTest, "SelfTest")

namespace zv {

namespace {

constexpr double kSquelchThreshold = 0.001;    // RMS that opens the squelch
constexpr std::int64_t kSquelchHoldMs = 1000;  // open this long after the last loud buffer
constexpr double kSpeakerThreshold = 0.005;    // RMS above which the speakers count as active
constexpr double kSpeakerHoldSeconds = 1.5;    // the gate stays closed this long after that
constexpr double kAgentTailSeconds = 0.7;      // added to the end of the agent's queued speech

// Writes each sample as two bytes, low byte first, whatever the host order; for example 0x0102
// becomes 0x02, 0x01, so N samples yield 2N bytes.
QByteArray toLittleEndianBytes(std::span<const std::int16_t> samples) {
  QByteArray bytes(qsizetype(samples.size() * 2), Qt::Uninitialized);
  auto* out = reinterpret_cast<uchar*>(bytes.data());
  for (std::size_t i = 0; i < samples.size(); ++i) qToLittleEndian<qint16>(samples[i], out + 2 * i);
  return bytes;
}

bool containsWord(const std::string& text, const QString& word) {
  return QString::fromStdString(text).contains(word, Qt::CaseInsensitive);
}

bool isVirtualMic(const AudioDevice& device, const QString& word) {
  return containsWord(device.name, word) || containsWord(device.description, word);
}

}  // namespace

// For example, with [output A marked default, default input B named with the word, input C], B is
// rejected and the scan returns C.
std::optional<AudioDevice> findRealInputDevice(const std::vector<AudioDevice>& devices, const QString& word) {
  const auto defaultInput =
      std::find_if(devices.begin(), devices.end(), [](const AudioDevice& d) { return d.isInput && d.isDefault; });
  if (defaultInput != devices.end() && !isVirtualMic(*defaultInput, word)) return *defaultInput;
  for (const AudioDevice& d : devices) {
    if (d.isInput && !isVirtualMic(d, word)) return d;
  }
  return std::nullopt;
}

// Shared by the tap callback, the tasks it posts and micRun_; comparing a task's pointer with
// micRun_ is what separates current chunks from stale ones.
struct SelfTest::MicRun {
  MicRun(std::unique_ptr<SampleRateConverter> c, double rate) : converter(std::move(c)), inputRate(rate) {}

  // Tap thread only; made once per run so that resampling is continuous across buffers.
  const std::unique_ptr<SampleRateConverter> converter;
  // Used only to size the reserve for each converted chunk.
  const double inputRate;
  // Converted buffers of this run; the tap counts, the log lines read.
  std::atomic<std::uint64_t> buffers{0};
};

SelfTest::SelfTest(AppSettings& settings, ProfilesStore& profiles, HttpClient& http, AudioSystem* audio,
                   const Clock& clock, QObject* parent, EchoCancellerFactory makeEchoCanceller)
    : QObject(parent),
      settings_(&settings),
      profiles_(profiles),
      http_(http),
      audio_(audio),
      clock_(clock),
      makeEchoCanceller_(std::move(makeEchoCanceller)) {
  // Both callbacks are installed before any connect, so every state and event of a connection
  // reaches the engine.
  client_.onState = [this](const VoiceProxyState& state) { handleState(state); };
  client_.onEvent = [this](const VoiceProxyEvent& event) { handleEvent(event); };
  // The playback stream starts with the engine, not with start(), so monitorReady_ is known and
  // the speaker tap runs before any test.
  startMonitor();
}

SelfTest::~SelfTest() {
  // Both taps end here, so none posts a task to an engine that is going away.
  if (micInput_) micInput_->stop();
  if (monitor_) monitor_->stop();
  apm_destroy(apm_);
}

// Emits even when the new status equals the old one.
void SelfTest::setStatus(Status status) {
  status_ = std::move(status);
  Q_EMIT statusChanged();
}

// --- Control -------------------------------------------------------------------------------------

void SelfTest::start() {
  // A running test or one in error is left alone; stop() returns it to idle first.
  if (status_.kind != Status::Kind::idle) return;
  // The token is tested as stored: white space alone passes.
  if (!settings_ || !settings_->signedIn()) {
    setStatus(Status::error(QStringLiteral("Sign in first.")));
    return;
  }
  const std::optional<Profile> profile = profiles_.active();
  std::optional<QString> voice;
  // An empty selected id counts as no selection and falls back to the profile's voice; with
  // neither, no voice is passed.
  if (selectedVoiceID_ && !selectedVoiceID_->isEmpty()) {
    voice = selectedVoiceID_;
  } else if (profile) {
    voice = profile->voiceID;
  }
  const QString backendURL = settings_->backendURL();
  const QString token = settings_->sessionToken();
  std::optional<QString> name;
  std::optional<QString> systemPrompt;
  if (profile) {
    name = profile->name;
    // An empty prompt is passed as absent, not as an empty string.
    if (!profile->systemPrompt.isEmpty()) systemPrompt = profile->systemPrompt;
  }

  setStatus(Status::connecting());
  transcript_.clear();
  Q_EMIT transcriptChanged();
  // The status follows from the client's states.
  postTo(this, [this, backendURL, token, name, voice, systemPrompt] {
    client_.connect(backendURL, token, name, voice, systemPrompt);
  });
}

void SelfTest::stop() {
  // The close is posted while the rest happens at once, so the status reads idle before the
  // connection ends; a later idle or ended state repeats stopMic harmlessly on an already stopped
  // microphone.
  postTo(this, [this] { client_.disconnect(); });
  stopMic();
  flushMonitor();
  setStatus(Status::idle());
}

void SelfTest::setSelectedVoiceID(std::optional<QString> id) {
  // The same id, or no id on both sides, changes nothing and emits nothing.
  if (id == selectedVoiceID_) return;
  selectedVoiceID_ = std::move(id);
  Q_EMIT selectedVoiceIDChanged();
  postTo(this, [this] { restartForVoiceChange(); });
}

void SelfTest::restartForVoiceChange() {
  // Checked and done in one task: a stop between a check and a later restart would be undone.
  if (status_.kind != Status::Kind::connecting && status_.kind != Status::Kind::active) return;
  qCInfo(lcSelfTest, "voice picker changed \u2192 restarting WS");
  client_.disconnect();
  stopMic();
  flushMonitor();
  setStatus(Status::idle());
  // Passes start()'s idle check because the status was set to idle just before.
  start();
}

void SelfTest::setMuted(bool muted) {
  const bool changed = muted != muted_;
  muted_ = muted;
  // Emitted even when the value did not change.
  Q_EMIT mutedChanged();
  // The playback stream has no pause: muting stops it, which discards what was queued, and
  // unmuting starts it again. A playback that never started stays off.
  if (!changed || !monitorReady_) return;
  if (muted) {
    // monitorReady_ stays true, but nothing is scheduled while muted because handleAgentAudio
    // returns before playing, and flushMonitor returns early on muted_.
    monitor_->stop();
  } else {
    startMonitor();
  }
}

void SelfTest::setMicMuted(bool muted) {
  // Affects only sendMicChunk: the tap keeps running and the level keeps updating.
  micMuted_ = muted;
  Q_EMIT micMutedChanged();
}

void SelfTest::loadVoices() {
  if (!settings_) return;
  const auto request = VoicesStore::request(*settings_);
  if (!request) return;
  http_.send(*request, this, [this](const HttpResult& result) {
    if (!result.isResponse()) {
      qCCritical(lcSelfTest, "loadVoices failed: %s", qUtf8Printable(result.error));
      return;
    }
    voices_.clear();
    // Voices are appended in parsed order; repeated ids are kept.
    for (const VoicesStore::Voice& v : VoicesStore::parse(result.body)) voices_.append({v.id, v.name});
    Q_EMIT voicesChanged();
  });
}

// --- Connection states and events -----------------------------------------------------------------

void SelfTest::handleState(const VoiceProxyState& state) {
  using Kind = VoiceProxyState::Kind;
  switch (state.kind) {
    case Kind::active:
      setStatus(Status::active());
      startMic();
      // Set after startMic so that slow-start latency counts from the active state; clearing the
      // flag makes the next audio chunk log it.
      connectActiveAt_ = clock_.now();
      firstAudioForTurnReceived_ = false;
      break;
    case Kind::error:
      setStatus(Status::error(state.message));
      stopMic();
      break;
    case Kind::connecting:
      setStatus(Status::connecting());
      // A reconnect discards the earlier mark, so slow-start is measured from the latest active
      // state only.
      connectActiveAt_.reset();
      break;
    case Kind::idle:
    case Kind::ended:
      setStatus(Status::idle());
      stopMic();
      break;
  }
}

void SelfTest::handleEvent(const VoiceProxyEvent& event) {
  if (const auto* audio = std::get_if<voiceevent::Audio>(&event)) {
    handleAgentAudio(audio->pcm);
  } else if (const auto* response = std::get_if<voiceevent::AgentResponse>(&event)) {
    appendTurn(Turn::Speaker::agent, response->text);
  } else if (const auto* transcript = std::get_if<voiceevent::UserTranscript>(&event)) {
    appendTurn(Turn::Speaker::user, transcript->text);
    // Marks the end of the user's turn for TTFB; clearing the flag makes the next audio chunk
    // count as the first of the reply.
    userTurnEndedAt_ = clock_.now();
    firstAudioForTurnReceived_ = false;
  } else if (std::holds_alternative<voiceevent::Interruption>(event)) {
    // Ends the queued-speech part of the gate at once; the speaker hold can still keep it closed
    // for up to 1.5 s after the tap last saw sound.
    agentSpeakingUntil_.reset();
    flushMonitor();
  }
  // Everything else is not the self-test's concern; the client answers pings itself.
}

void SelfTest::handleAgentAudio(const QByteArray& pcm) {
  const double now = clock_.now();
  const long bytes = long(pcm.size());
  // An odd trailing byte is ignored; for example 3200 bytes give 1600 samples, or 0.1 s at 16 kHz.
  const double seconds = double(bytes / 2) / kSampleRate;
  if (!firstAudioForTurnReceived_) {
    firstAudioForTurnReceived_ = true;
    if (userTurnEndedAt_) {
      qCInfo(lcSelfTest, "LATENCY TTFB=%ldms (user_transcript \u2192 first audio)",
             long((now - *userTurnEndedAt_) * 1000));
    }
    if (connectActiveAt_) {
      qCInfo(lcSelfTest, "LATENCY slow-start=%ldms (.active \u2192 first audio)", long((now - *connectActiveAt_) * 1000));
      connectActiveAt_.reset();
    }
  }
  qCInfo(lcSelfTest, "agent audio chunk bytes=%ld seconds=%.*f", bytes, 3, seconds);
  // Muted audio is still timed and logged but neither played nor allowed to extend the gate.
  if (muted_) return;
  const double end = now + seconds + kAgentTailSeconds;
  // The deadline only grows. For example, a 0.1 s chunk at 10.0 gives 10.8; another at 10.05 gives
  // 10.85, which replaces it.
  if (!agentSpeakingUntil_ || *agentSpeakingUntil_ < end) agentSpeakingUntil_ = end;
  playAgentAudio(pcm);
}

void SelfTest::appendTurn(Turn::Speaker speaker, const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return;
  // Only an immediate repeat by the same speaker is dropped; the same text after another turn is
  // kept.
  if (!transcript_.isEmpty() && transcript_.last().speaker == speaker && transcript_.last().text == trimmed) return;
  transcript_.append({QUuid::createUuid(), speaker, trimmed});
  // Removes the oldest turns from the front; 51 turns lose the first one.
  if (transcript_.size() > kMaxTurns) transcript_.remove(0, transcript_.size() - kMaxTurns);
  Q_EMIT transcriptChanged();
}

// --- Microphone ----------------------------------------------------------------------------------

void SelfTest::startMic() {
  // A second active state does not open a second stream.
  if (micInput_) return;
  // Linux asks no per-application consent for the microphone: access reads as authorised (3).
  qCInfo(lcSelfTest, "self-test mic auth=%ld", 3L);

  std::unique_ptr<AudioInputStream> input = audio_ ? audio_->makeInput() : nullptr;
  if (input) {
    // Without any real input the stream keeps its default device.
    if (const auto device = findRealInputDevice(audio_->devices(), QString::fromLatin1(kVirtualMicWord))) {
      const AudioStatus set = input->setDevice(device->name);
      if (set.ok()) {
        qCInfo(lcSelfTest, "self-test forced input device id=%u", device->index);
      } else {
        qCCritical(lcSelfTest, "setDeviceID failed: %s", set.error.c_str());
      }
    }
  }

  apmCaptureCarry_.clear();
  if (!apm_) {
    apm_ = makeEchoCanceller_ ? makeEchoCanceller_(kSampleRate, 1) : nullptr;
    if (apm_) {
      qCInfo(lcSelfTest, "WebRTC APM initialized (AEC3 + NS + AGC)");
    } else {
      qCCritical(lcSelfTest, "WebRTC APM init returned nil \u2014 running without AEC");
    }
  }

  // Read after the device is set, so it describes the chosen input.
  const AudioFormat format = input ? input->format() : AudioFormat{};
  qCInfo(lcSelfTest, "self-test mic input fmt sr=%f ch=%u", format.sampleRate, format.channels);
  if (!input || format.sampleRate <= 0 || format.channels == 0) {
    setStatus(Status::error(QStringLiteral("No input device. Plug in a mic and retry.")));
    return;
  }
  auto converter = SampleRateConverter::create(format, AudioFormat{kSampleRate, 1, SampleFormat::int16});
  if (!converter) return;  // the microphone silently stays off

  auto run = std::make_shared<MicRun>(std::move(converter), format.sampleRate);
  const AudioStatus started =
      input->start(micTapFrames(format.sampleRate),
                   [this, run](std::span<const float> interleaved) { handleMicBuffer(run, interleaved); });
  if (!started.ok()) {
    qCCritical(lcSelfTest, "self-test engine start: %s", started.error.c_str());
    setStatus(Status::error(QStringLiteral("Mic permission required for self-test.")));
    return;
  }
  // Stored only after a successful start, so every failure leaves micRunning() false and a later
  // active state can try again.
  micInput_ = std::move(input);
  micRun_ = std::move(run);
}

void SelfTest::stopMic() {
  if (micInput_) micInput_->stop();  // no tap of this run runs after this
  micInput_.reset();
  micRun_.reset();
  // The canceller ends with the run, so the next start builds a fresh one.
  if (apm_) {
    apm_destroy(apm_);
    apm_ = nullptr;
  }
  apmCaptureCarry_.clear();
  // A partial frame of speaker audio means nothing to the next canceller.
  apmReverseCarry_.clear();
}

void SelfTest::handleMicBuffer(const std::shared_ptr<MicRun>& run, std::span<const float> interleaved) {
  std::vector<std::int16_t> chunk;
  // At least one channel, so the frame count never divides by zero. For example, 960 stereo frames
  // (1920 floats) at 48 kHz reserve 320 + 16 samples.
  const std::size_t channels = std::max<std::uint32_t>(run->converter->inputFormat().channels, 1);
  const double frames = double(interleaved.size() / channels);
  chunk.reserve(std::size_t(frames * kSampleRate / run->inputRate) + 16);
  if (!run->converter->convertBuffer(std::as_bytes(interleaved), chunk)) return;  // dropped silently

  double sum = 0;
  // Samples are scaled by 32767, so -32768 maps to just past -1.
  for (std::int16_t s : chunk) sum += (double(s) / 32767.0) * (double(s) / 32767.0);
  const double rms = chunk.empty() ? 0 : std::sqrt(sum / double(chunk.size()));

  // The first buffer is numbered 1; logs fall on buffers 1, 50, 100 and so on, and level updates
  // on 10, 20 and so on.
  const std::uint64_t count = ++run->buffers;
  if (count == 1 || count % 50 == 0) {
    const auto outFrames = static_cast<unsigned>(chunk.size());
    postTo(this, [run, outFrames, rms] {
      qCInfo(lcSelfTest, "self-test mic chunk #%llu frames=%u bytes=%ld rms=%f",
             static_cast<unsigned long long>(run->buffers.load()), outFrames, long(outFrames) * 2, rms);
    });
  }
  if (count % 10 == 0) {
    postTo(this, [this, rms] {
      micLevel_ = rms;
      Q_EMIT micLevelChanged();
    });
  }

  const auto nowMs = static_cast<std::int64_t>(clock_.now() * 1000);
  // For example, a buffer with RMS 0.002 at 5000 ms keeps quieter buffers passing until 6000 ms.
  if (rms >= kSquelchThreshold) squelchOpenUntilMs_ = nowMs + kSquelchHoldMs;
  if (squelchOpenUntilMs_ > nowMs) {
    // The chunk moves into the task, and the run goes with it so that staleness can be checked.
    postTo(this, [this, run, chunk = std::move(chunk)] { sendMicChunk(run, chunk); });
  }
}

void SelfTest::sendMicChunk(const std::shared_ptr<MicRun>& run, const std::vector<std::int16_t>& chunk) {
  // A chunk of a run that has ended must not reach the next run's echo canceller or connection.
  if (run != micRun_) return;
  // Muted or gated chunks are discarded, not queued, and never enter the capture carry.
  if (micMuted_ || !micGateOpen()) return;
  const std::vector<std::int16_t> processed = processCapture(chunk);
  // With a canceller this is empty until 160 samples have gathered.
  if (processed.empty()) return;
  client_.send(voiceProxyAudioChunkMessage(toLittleEndianBytes(processed)));
}

bool SelfTest::micGateOpen() const {
  const double now = clock_.now();
  // For example, agent speech queued until 12.3 blocks a chunk at 12.0; at 12.4 the gate opens
  // only if the speakers were last active before 10.9.
  if (agentSpeakingUntil_ && now < *agentSpeakingUntil_) return false;
  if (speakerLastActiveAt_ && now - *speakerLastActiveAt_ < kSpeakerHoldSeconds) return false;
  return true;
}

std::vector<std::int16_t> SelfTest::processCapture(std::span<const std::int16_t> chunk) {
  // Without an echo canceller the chunk goes out as it is, whatever its length.
  if (!apm_) return {chunk.begin(), chunk.end()};
  apmCaptureCarry_.insert(apmCaptureCarry_.end(), chunk.begin(), chunk.end());
  // For example, 100 carried samples plus a 320-sample chunk make 420: two frames (320 samples)
  // are processed and 100 wait.
  const std::size_t frames = apmCaptureCarry_.size() / kFrameSamples;
  const std::size_t used = frames * kFrameSamples;
  std::vector<std::int16_t> out(used);
  for (std::size_t k = 0; k < frames; ++k) {
    // On failure the canceller leaves the unprocessed frame in `out`.
    apm_process_capture(apm_, apmCaptureCarry_.data() + k * kFrameSamples, out.data() + k * kFrameSamples,
                        kFrameSamples);
  }
  apmCaptureCarry_.erase(apmCaptureCarry_.begin(), apmCaptureCarry_.begin() + std::ptrdiff_t(used));
  return out;
}

// --- Playback and the speaker reference ----------------------------------------------------------

void SelfTest::startMonitor() {
  // Made once and reused: muting and flushing stop and restart the same stream.
  if (!monitor_ && audio_) monitor_ = audio_->makeOutput(AudioFormat{kSampleRate, 1, SampleFormat::float32});
  const AudioStatus started =
      monitor_ ? monitor_->start(kMonitorTapFrames, [this](std::span<const float> s) { handleMonitorBuffer(s); })
               : AudioStatus::failure("no audio layer");
  // On failure agent audio is dropped until a later restart succeeds.
  monitorReady_ = started.ok();
  if (!monitorReady_) qCCritical(lcSelfTest, "monitor engine start: %s", started.error.c_str());
}

void SelfTest::flushMonitor() {
  // The playback stream's queue is dropped only by stopping it; it starts again at once.
  if (!monitor_ || !monitorReady_ || muted_) return;
  monitor_->stop();
  startMonitor();
}

void SelfTest::playAgentAudio(const QByteArray& pcm) {
  if (!monitorReady_) return;
  const std::vector<float> samples = pcm16ToFloat(pcm);
  if (!samples.empty()) monitor_->schedule(samples);
}

// Playback tap thread: the reference and activity are computed here, and engine state is touched
// only in the posted task.
void SelfTest::handleMonitorBuffer(std::span<const float> samples) {
  if (samples.empty()) return;
  std::vector<std::int16_t> reference(samples.size());
  double sum = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float x = samples[i];
    // A NaN sample counts as full scale.
    const float c = std::isnan(x) ? 1.0f : std::clamp(x, -1.0f, 1.0f);
    // For example, 0.5 gives 16383.5, which is stored as 16383.
    reference[i] = static_cast<std::int16_t>(c * 32767.0f);  // truncated toward zero
    sum += double(c) * c;
  }
  const bool active = std::sqrt(sum / double(samples.size())) > kSpeakerThreshold;
  postTo(this, [this, reference = std::move(reference), active] {
    feedReverse(reference);
    // The time is taken when the task runs on the main thread, not when the tap ran.
    if (active) speakerLastActiveAt_ = clock_.now();
  });
}

void SelfTest::feedReverse(const std::vector<std::int16_t>& samples) {
  // Without a canceller the reference is discarded rather than stored.
  if (!apm_) return;
  apmReverseCarry_.insert(apmReverseCarry_.end(), samples.begin(), samples.end());
  std::size_t at = 0;
  // For example, 500 samples make three 160-sample frames, and 20 remain for the next buffer.
  for (; apmReverseCarry_.size() - at >= std::size_t(kFrameSamples); at += kFrameSamples) {
    apm_process_render(apm_, apmReverseCarry_.data() + at, kFrameSamples);
  }
  apmReverseCarry_.erase(apmReverseCarry_.begin(), apmReverseCarry_.begin() + std::ptrdiff_t(at));
}

}  // namespace zv
