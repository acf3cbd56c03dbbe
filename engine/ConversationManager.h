#pragma once

#include "model/MicMode.h"
#include "model/Profile.h"
#include "engine/Pcm.h"
#include "engine/Publisher.h"
#include "engine/VoiceProxyClient.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/SampleRateConverter.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace zv {

class AppSettings;
class AudioBridge;
class Clock;
class MonotonicClock;
class ProfilesStore;
class Scheduler;
class SystemAudioCapture;

// Runs the agent conversation while the microphone mode is agent: opens and closes the
// voice-proxy conversation together with the capture of what the computer plays, sends each
// captured chunk unless the agent is still speaking, turns the agent's speech (16 kHz 16-bit
// mono) into 48 kHz float samples for the ring writer, plays it on the speakers when the user
// monitors it, and keeps the last user transcript and agent reply.
//
// Start, stop and restart run as one ordered sequence: each waits until the one before it has
// finished, including a start's wait for the capture, so that agent -> silence -> agent in quick
// succession never runs two captures and never ends the conversation that the last step opened.
// A stop or restart does not wait for a handshake still under way: it ends that connection.
// The capture runs only while a conversation needs it: it starts once the initiation message has
// gone out (a connection that fails starts none), and stops as soon as the client reports an
// error or the end of the connection. A capture that fails to start ends the connection before
// the error status is shown.
//
// An agent reply's last 2.9 ms, which the converter holds back until more audio comes, reach the
// ring as soon as the reply's audio stops coming: the manager keeps when the last sample it pushed
// will have been heard, placed as the ring writer places it, and drains the converter just before
// that moment, while the writer can still put the tail right after that sample (AudioBridge). A
// chunk that arrives before then joins the reply without a gap; a reply still queued at that
// moment (the device's clock runs slower than ours) is waited for. The converter is drained no
// earlier, since a chunk that came after the drain would no longer continue the reply's sound.
// The next user transcript and the end of the connection end a reply too (without a scheduler
// they are the only ends). An interruption discards the tail with the rest of the reply.
//
// Main thread only. The client and the capture call back on the main thread; the monitor's
// stream plays on the audio layer's thread, which only takes what was scheduled on it.
class ConversationManager final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString lastTranscript READ lastTranscript NOTIFY lastTranscriptChanged)
  Q_PROPERTY(QString lastAgentResponse READ lastAgentResponse NOTIFY lastAgentResponseChanged)

 public:
  // Equal when the same case with equal payloads.
  struct Status {
    enum class Kind {
      active,      // the conversation is live; `conversationID` when the service sent one
      error,       // the last attempt failed; `message` is shown to the user
      idle,        // no conversation
      noProfile,   // a start was refused: no profile is active
      noToken,     // a start was refused: no session token
      connecting,  // a start is under way
    };
    Kind kind = Kind::idle;
    std::optional<QString> conversationID;  // active only
    QString message;                        // error only

    static Status idle() { return {}; }
    static Status connecting() { return {Kind::connecting, {}, {}}; }
    static Status noProfile() { return {Kind::noProfile, {}, {}}; }
    static Status noToken() { return {Kind::noToken, {}, {}}; }
    static Status active(std::optional<QString> id) { return {Kind::active, std::move(id), {}}; }
    static Status error(QString text) { return {Kind::error, {}, std::move(text)}; }
    bool operator==(const Status&) const = default;
  };

  // Shown when the capture of the computer's output cannot start.
  static constexpr char kCaptureFailedMessage[] = "Screen recording permission required for AI Voice mode.";

  // Formats of the agent's speech on the wire, of the ring and of the monitor.
  static constexpr AudioFormat kAgentInputFormat{16000, 1, SampleFormat::int16};
  static constexpr AudioFormat kAgentOutputFormat{48000, 1, SampleFormat::float32};
  static constexpr AudioFormat kMonitorFormat{16000, 1, SampleFormat::float32};

  // What the manager reaches outside. Every pointer may be null (that part is skipped: no audio
  // layer means no capture and no monitor); everything referenced must outlive the manager.
  struct Dependencies {
    AudioSystem* audio = nullptr;
    AudioBridge* bridge = nullptr;
    AppSettings* settings = nullptr;
    ProfilesStore* profiles = nullptr;
    // Run and time the check for the end of a reply; with either null a reply ends only with the
    // next user transcript or the end of the connection.
    Scheduler* scheduler = nullptr;
    const MonotonicClock* replyClock = nullptr;
    // Wall clock of the speaking window.
    const Clock& clock;
    // Whether the user has the floor (push-to-talk-only on and the combination held): the agent's
    // audio is then dropped whole. Read at each agent chunk; empty means never.
    std::function<bool()> userHasFloor = {};
  };

  // Starts the monitor's playback stream at once (a failure is logged; the first monitored chunk
  // tries again).
  explicit ConversationManager(Dependencies deps, QObject* parent = nullptr);
  ~ConversationManager() override;

  // Follows the microphone mode and the active profile; called once. Each value is handled in a
  // main-thread task, repeated values skipped: agent mode starts a conversation (the mode at
  // binding counts too, so a stop runs shortly after binding in any other mode), any other mode
  // stops it, and a later change of the active profile's id or of the meeting voice in agent
  // mode restarts it. A session token stored while agent mode stands refused for want of one
  // (`noToken`) starts the conversation. Each task acts on the mode as it is when the task runs.
  void bind(Publisher<MicMode> micMode, Publisher<std::optional<Profile>> activeProfile);

  // Queued behind any start, stop or restart still running, else run at once.
  // start: only from `idle`; gives `noToken` without a session token (an empty text; blanks
  // pass), `noProfile` without an active profile, else `connecting`, opens the connection with
  // the active profile and the meeting voice (else the profile's), and starts the capture.
  void start();
  // Ends the connection and the capture, `idle`, and empties the ring writer's queue; the
  // transcript texts stay.
  void stop();
  // stop, empties both texts and the speaking window, then start.
  void restart();

  const Status& status() const { return status_; }
  QString lastTranscript() const { return lastTranscript_; }
  QString lastAgentResponse() const { return lastAgentResponse_; }
  // Until when (wall clock, seconds) captured audio is held back; absent when not speaking.
  std::optional<double> agentSpeakingUntil() const { return agentSpeakingUntil_; }
  bool isCapturing() const;

  // The client's callbacks, public so that an event can be fed in without a socket.
  void handleClientState(const VoiceProxyClient::State& state);
  void handleServerEvent(const VoiceProxyClient::ServerEvent& event);
  // The capture's callback: one chunk of 16 kHz 16-bit mono PCM.
  void sendUserAudio(const QByteArray& chunk);
  // The agent's 16 kHz 16-bit PCM as 48 kHz float, through the one converter of this manager:
  // its history carries over from chunk to chunk, so a call may return up to 2.9 ms (138 samples)
  // less than three samples per input sample, which come out with the next call or at the end of
  // the reply.
  // A trailing odd byte is ignored; a converter failure gives no samples.
  std::vector<float> convertAgentAudio(const QByteArray& pcm);

  VoiceProxyClient& client() { return client_; }

 Q_SIGNALS:
  // At every assignment, also of the same value.
  void statusChanged();
  void lastTranscriptChanged();
  void lastAgentResponseChanged();
  // After any of the above.
  void changed();

 private:
  enum class Op { start, stop, restart };

  void enqueue(Op op);
  void runOps();
  void startNow();
  void stopNow();
  void initiationDone(bool sent);
  void captureStarted(const AudioStatus& status);
  bool inAgentMode() const;
  bool conversationLive() const;
  // The reply in progress has ended: what the converter holds of it goes to the ring (`deliver`)
  // or is dropped.
  void endReply(bool deliver);
  // Hands samples to the ring writer and moves pushedHeardUntil_ as the writer places them.
  void pushToBridge(std::span<const float> samples);
  // Empties the ring writer's queue; what it has written stays, and so does the end it continues.
  void clearBridge();
  // Arms the check for the end of the reply, for the current chunk.
  void watchReplyEnd();
  // The check: the reply ends unless its audio is still queued, or the wait was cut short.
  void replyEndDue();

  void handleAgentAudio(const QByteArray& pcm);
  void setupMonitor();
  void playMonitor(const QByteArray& pcm);
  void flushMonitor();

  void setStatus(Status status);
  void setLastTranscript(const QString& text);
  void setLastAgentResponse(const QString& text);

  // Constant after construction.
  AudioSystem* const audio_;
  AudioBridge* const bridge_;
  const QPointer<AppSettings> settings_;
  const QPointer<ProfilesStore> profiles_;
  Scheduler* const scheduler_;
  const MonotonicClock* const replyClock_;
  const Clock& clock_;
  const std::function<bool()> userHasFloor_;

  Status status_;
  QString lastTranscript_;
  QString lastAgentResponse_;
  std::optional<double> agentSpeakingUntil_;

  // The bindings and the values they last delivered.
  Publisher<MicMode> micMode_;
  Publisher<std::optional<Profile>> activeProfile_;
  std::optional<MicMode> lastMode_;
  std::optional<std::optional<QUuid>> lastProfileID_;
  std::optional<QString> lastVoiceID_;

  // The ordered sequence of starts and stops. `waiting_`: what a start waits for; nothing behind
  // it runs until it has heard back.
  enum class Waiting { nothing, initiation, capture };
  std::deque<Op> ops_;
  Waiting waiting_ = Waiting::nothing;
  bool runningOps_ = false;

  // Made at construction and kept for the manager's life, so its history carries over.
  std::unique_ptr<SampleRateConverter> agentConverter_;
  // Agent audio has gone through the converter since the last reply ended.
  bool replyOpen_ = false;
  // When the last sample pushed to the ring writer will have been heard (replyClock_, seconds); absent
  // before the first push.
  std::optional<double> pushedHeardUntil_;
  // Agent chunks handed to the ring writer: a check armed for an earlier one does nothing.
  std::uint64_t agentChunks_ = 0;

  // The monitor: a playback stream at 16 kHz that plays silence when nothing is scheduled.
  std::unique_ptr<AudioOutputStream> monitor_;
  bool monitorReady_ = false;

  VoiceProxyClient client_;
  // Last: it calls back into everything above, and goes first.
  std::unique_ptr<SystemAudioCapture> systemAudio_;
};

}  // namespace zv
