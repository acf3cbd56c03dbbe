#pragma once

#include <QDir>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

namespace zv {

class AppSettings;
class AudioInputStream;
class AudioSystem;
class Clock;
class HttpClient;
class MonotonicClock;
class WavPlayer;
struct RecordingTake;

// The text the user reads aloud for a voice sample, quotation marks included (361 characters).
QString voiceClonePrompt();

// The recording clock's text: whole seconds (truncated) as minutes and two-digit seconds, "1:05"
// for 65.9 s. Negative or non-finite values show "0:00".
QString clockText(double elapsedSeconds);

// What a Recorder reaches outside; referenced objects must outlive it (the settings are held
// weakly: once they are gone an upload finds no token).
struct RecorderEnvironment {
  AudioSystem* audio = nullptr;  // null: nothing can be recorded or played
  AppSettings& settings;         // backend address and session token, read at each upload
  HttpClient& http;
  const Clock& wallClock;        // the file's name and the sample's date
  const MonotonicClock& clock;   // the elapsed time
  QString folder = QDir::tempPath();
};

// The model behind the voice-sample recorder view: records the default input to a WAV file
// (22,050 Hz, mono, 16-bit little-endian PCM) named "zorvane-clone-<Unix seconds>.wav" in the
// environment's folder, plays it back on the default output, keeps the elapsed time and uploads
// the sample to the backend's "/api/voice-clone". Every outcome is reported through the published
// fields; nothing is logged (the messages are for the user).
//
// Recording: start() opens a new file (created afresh, readable by the user only; a name already
// taken gets "-1", "-2", … before ".wav" so that no earlier recording is overwritten) and the
// input stream; the input's tap thread converts what it hears and appends it to the file, whose
// header is kept current after every write, so the file is readable at any moment. The clock runs
// on the monotonic clock and is updated every 0.2 s; a recording ends by stop(), or by itself at
// the first update at or past 120 s. Destroying a recorder that records stops the stream and
// closes the file: it stays, readable, with what was recorded.
//
// Upload: reads the latest file, then POSTs it as "audio/wav" with the session token as a bearer
// token; the outcome replaces whatever message is shown when it ends. A new recording may start
// while an upload runs; the upload goes on with the bytes it read. A second upload while one runs
// is ignored.
//
// Threads: everything on the main thread, except the input's tap, which touches only the take
// it was started for and hands failures to the main thread.
class Recorder final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString prompt READ prompt CONSTANT)
  Q_PROPERTY(bool isRecording READ isRecording NOTIFY isRecordingChanged)
  Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
  Q_PROPERTY(QString clockText READ clockText NOTIFY elapsedChanged)
  // The clock shows in the accent colour from 30 s on, long enough for a good sample.
  Q_PROPERTY(bool clockHighlighted READ clockHighlighted NOTIFY elapsedChanged)
  Q_PROPERTY(QUrl outputUrl READ outputUrl NOTIFY outputUrlChanged)
  Q_PROPERTY(bool hasRecording READ hasRecording NOTIFY outputUrlChanged)
  // Empty when no message is shown.
  Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
  Q_PROPERTY(bool isError READ isError NOTIFY statusChanged)
  Q_PROPERTY(bool isUploading READ isUploading NOTIFY isUploadingChanged)

 public:
  static constexpr double kTickSeconds = 0.2;
  static constexpr double kCapSeconds = 120.0;
  static constexpr double kHighlightSeconds = 30.0;
  static constexpr int kSampleRate = 22050;
  static constexpr int kUploadTimeoutMs = 120'000;
  static constexpr int kBodyExcerptCharacters = 180;

  explicit Recorder(RecorderEnvironment env, QObject* parent = nullptr);
  ~Recorder() override;

  QString prompt() const { return voiceClonePrompt(); }
  bool isRecording() const { return isRecording_; }
  double elapsed() const { return elapsed_; }
  QString clockText() const { return zv::clockText(elapsed_); }
  bool clockHighlighted() const { return elapsed_ >= kHighlightSeconds; }
  QUrl outputUrl() const { return outputUrl_; }
  bool hasRecording() const { return !outputUrl_.isEmpty(); }
  QString statusMessage() const { return statusMessage_.value_or(QString()); }
  std::optional<QString> status() const { return statusMessage_; }
  bool isError() const { return isError_; }
  bool isUploading() const { return isUploading_; }
  // A play-back is in progress.
  bool isPlaying() const;

  // Starts a new recording; does nothing while one runs. A recording that cannot start shows
  // "Failed to start recording: " and the reason, and leaves the earlier recording in place.
  Q_INVOKABLE void start();
  // Ends the running recording and shows the file's size; does nothing when none runs.
  Q_INVOKABLE void stop();
  // stop() while recording, else start(): the Record/Stop button.
  Q_INVOKABLE void recordAction();
  // Plays the latest recording on the default output, replacing a play-back in progress. A file
  // that cannot be played plays nothing, without a message.
  Q_INVOKABLE void play();
  Q_INVOKABLE void upload();

  // The clock's step, run by the 0.2 s timer while recording.
  void tick();

 Q_SIGNALS:
  void isRecordingChanged();
  void elapsedChanged();
  void outputUrlChanged();
  void statusChanged();
  void isUploadingChanged();

 private:
  void setStatus(std::optional<QString> message, bool isError);
  void setUploading(bool uploading);
  void setElapsed(double seconds);
  // Stops the input and closes the file; no tap runs afterwards.
  void endTake();
  void encodeError(const QString& description);

  // Constant after construction.
  AudioSystem* const audio_;
  const QPointer<AppSettings> settings_;
  HttpClient& http_;
  const Clock& wallClock_;
  const MonotonicClock& clock_;
  const QString folder_;

  // Main thread only.
  bool isRecording_ = false;
  double elapsed_ = 0;
  QUrl outputUrl_;
  std::optional<QString> statusMessage_;
  bool isError_ = false;
  bool isUploading_ = false;
  std::optional<double> startedAt_;  // on `clock_`
  QTimer timer_;
  std::unique_ptr<WavPlayer> player_;
  // The running recording; its tap thread writes into `take_` until `input_` stops.
  std::unique_ptr<RecordingTake> take_;
  std::unique_ptr<AudioInputStream> input_;
};

}  // namespace zv
