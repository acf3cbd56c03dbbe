#pragma once

#include "engine/VoiceProxyClient.h"
#include "engine/apm/apm.h"
#include "platform/audio/AudioSystem.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zv {

class AppSettings;
class Clock;
class HttpClient;
class ProfilesStore;

// The word that marks the application's own virtual microphone among the input devices.
inline constexpr char kVirtualMicWord[] = "Zorvane";

// The input device to record from so that the virtual microphone named with `word` is never
// captured: the default input unless its name or description contains the word (any case), else
// the first listed input device whose name and description both lack it; none when every input
// carries the word (the caller then keeps the default input).
std::optional<AudioDevice> findRealInputDevice(const std::vector<AudioDevice>& devices, const QString& word);

// The engine behind the self-test window: a trial conversation with the voice agent through the
// computer's own microphone and speakers. It has its own voice-proxy connection; what the user
// says goes to the service as "user_audio_chunk" messages, the agent's answer plays on the default
// output, and both sides form a transcript of at most 50 turns.
//
// Audio paths:
// - Microphone: the first real input device (never the virtual microphone), tapped in buffers of
//   20 ms (two echo-canceller frames) on the input's tap thread, which converts them to 16 kHz 16-bit mono, measures
//   their level and applies a squelch (quiet buffers pass for 1 s after the last loud one).
//   Passed chunks go to the main thread, where they are dropped while the microphone is muted or
//   while the agent is audible (until its queued speech has ended plus 0.7 s, and for 1.5 s after
//   the speakers last carried sound), then cleaned by the echo canceller in whole 10 ms frames (the
//   rest waits for the next chunk) and sent.
// - Playback: one 16 kHz stream on the default output from construction for the engine's life.
//   Its tap (480 frames, what was actually handed to the server for playing) is the speaker
//   reference: it feeds the echo canceller in whole 10 ms frames and marks the speakers active.
//
// Threads: everything runs on the main thread except the two taps. The microphone tap touches
// only its run's own state (converter and buffer counter, captured when the run starts), the
// squelch deadline (atomic) and the clock; the playback tap touches nothing of the engine. Both
// hand their results to the main thread in tasks that are dropped once the engine is gone. Every
// echo-canceller call is made on the main thread. The destructor stops both streams, so no tap
// runs once it returns.
class SelfTest final : public QObject {
  Q_OBJECT

 public:
  struct Status {
    enum class Kind { error, idle, connecting, active };
    Kind kind = Kind::idle;
    QString message;  // error only

    static Status idle() { return {}; }
    static Status connecting() { return {Kind::connecting, {}}; }
    static Status active() { return {Kind::active, {}}; }
    static Status error(QString text) { return {Kind::error, std::move(text)}; }
    bool operator==(const Status&) const = default;
  };

  struct Turn {
    enum class Speaker { user, agent };
    QUuid id;
    Speaker speaker = Speaker::user;
    QString text;  // trimmed
  };

  struct VoiceClone {
    QString id;
    QString name;
    bool operator==(const VoiceClone&) const = default;
  };

  static constexpr int kMaxTurns = 50;
  // The microphone's tap buffers: 20 ms at the input's rate, so that each passed chunk goes out as
  // one message of two whole echo-canceller frames, not one of 85 ms every 85 ms.
  static constexpr std::uint32_t micTapFrames(double sampleRate) { return std::uint32_t(sampleRate / 50); }
  static constexpr std::uint32_t kMonitorTapFrames = 480;
  static constexpr int kSampleRate = 16000;
  static constexpr int kFrameSamples = kSampleRate / 100;  // one echo-canceller frame, 10 ms

  // Makes the echo canceller when the microphone starts (rate, channels); null when it can't,
  // and the microphone's chunks then go out without echo cancellation. apm_create by default.
  using EchoCancellerFactory = std::function<apm_handle*(std::int32_t sampleRate, std::int32_t channels)>;

  // `settings` is held weakly; `profiles`, `http`, `clock` and `audio` (null: no audio, so no
  // microphone and no playback) must outlive the engine. `clock` is also read on the microphone's
  // tap thread. The playback stream starts here.
  SelfTest(AppSettings& settings, ProfilesStore& profiles, HttpClient& http, AudioSystem* audio, const Clock& clock,
           QObject* parent = nullptr, EchoCancellerFactory makeEchoCanceller = apm_create);
  ~SelfTest() override;

  const Status& status() const { return status_; }
  const QList<Turn>& transcript() const { return transcript_; }
  const QList<VoiceClone>& voices() const { return voices_; }
  std::optional<QString> selectedVoiceID() const { return selectedVoiceID_; }
  bool muted() const { return muted_; }
  bool micMuted() const { return micMuted_; }
  // RMS of the converted microphone audio, 0 to 1, updated every 10th buffer.
  double micLevel() const { return micLevel_; }

  // Whether the microphone runs, and whether an echo canceller exists (from the microphone's start
  // until its stop).
  bool micRunning() const { return micInput_ != nullptr; }
  bool hasEchoCanceller() const { return apm_ != nullptr; }

  // Begins a test when idle: "Sign in first." without a session token; otherwise connecting, the
  // transcript emptied, and a connection opened in a task with the selected voice (else the active
  // profile's), the profile's name and its system prompt when not empty. Nothing in any other
  // state: a test in error must be stopped first.
  void start();
  // Ends the test at once: the connection closes in a task, the microphone stops, queued agent
  // speech is discarded, and the status is idle. The transcript stays.
  void stop();
  // Fetches the account's voices into voices(). A transport error keeps the list (logged); any
  // answer replaces it, an unusable one with the empty list. Overlapping calls are not guarded:
  // the last answer wins.
  void loadVoices();

  // Muted: the agent's audio is neither played nor extends the microphone gate; speech already
  // queued is discarded.
  void setMuted(bool muted);
  void setMicMuted(bool muted);
  // A changed selection restarts a connecting or active test with the new voice (in a task).
  void setSelectedVoiceID(std::optional<QString> id);

 Q_SIGNALS:
  void statusChanged();
  void transcriptChanged();
  void voicesChanged();
  void selectedVoiceIDChanged();
  void mutedChanged();
  void micMutedChanged();
  void micLevelChanged();

 private:
  // One microphone run: made at the start, captured by its tap, gone at the stop.
  struct MicRun;

  void setStatus(Status status);
  void handleState(const VoiceProxyState& state);
  void handleEvent(const VoiceProxyEvent& event);
  void handleAgentAudio(const QByteArray& pcm);
  void appendTurn(Turn::Speaker speaker, const QString& text);
  void restartForVoiceChange();

  void startMic();
  void stopMic();
  // Microphone tap thread.
  void handleMicBuffer(const std::shared_ptr<MicRun>& run, std::span<const float> interleaved);
  void sendMicChunk(const std::shared_ptr<MicRun>& run, const std::vector<std::int16_t>& chunk);
  bool micGateOpen() const;
  std::vector<std::int16_t> processCapture(std::span<const std::int16_t> chunk);

  // Starts the playback stream with its tap; monitorReady_ says whether it runs.
  void startMonitor();
  // Discards every queued agent buffer and leaves the playback ready for more.
  void flushMonitor();
  void playAgentAudio(const QByteArray& pcm);
  // Playback tap thread.
  void handleMonitorBuffer(std::span<const float> samples);
  void feedReverse(const std::vector<std::int16_t>& samples);

  // Constant after construction.
  QPointer<AppSettings> settings_;
  ProfilesStore& profiles_;
  HttpClient& http_;
  AudioSystem* const audio_;
  const Clock& clock_;
  const EchoCancellerFactory makeEchoCanceller_;

  // Main thread only.
  VoiceProxyClient client_;
  Status status_;
  QList<Turn> transcript_;
  QList<VoiceClone> voices_;
  std::optional<QString> selectedVoiceID_;
  bool muted_ = false;
  bool micMuted_ = false;
  double micLevel_ = 0;

  std::unique_ptr<AudioInputStream> micInput_;  // present exactly while the microphone runs
  std::shared_ptr<MicRun> micRun_;
  std::unique_ptr<AudioOutputStream> monitor_;
  bool monitorReady_ = false;  // the playback runs; agent audio is dropped otherwise

  // Wall-clock seconds.
  std::optional<double> agentSpeakingUntil_;
  std::optional<double> speakerLastActiveAt_;
  std::optional<double> userTurnEndedAt_;
  std::optional<double> connectActiveAt_;
  bool firstAudioForTurnReceived_ = true;

  apm_handle* apm_ = nullptr;
  std::vector<std::int16_t> apmCaptureCarry_;  // fewer than kFrameSamples between calls
  std::vector<std::int16_t> apmReverseCarry_;  // likewise

  // Microphone tap thread and main thread: Unix milliseconds until which microphone audio may pass.
  std::atomic<std::int64_t> squelchOpenUntilMs_{0};
};

}  // namespace zv
