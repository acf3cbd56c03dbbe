/*
 * Records the voice sample, plays it back and uploads it. start() opens the input stream and a
 * newly created WAV file, and the input's tap converts each buffer to 22,050 Hz mono 16-bit and
 * appends it. tick() advances the elapsed time and stops at the cap. stop() ends the take and
 * reports the file's size. play() hands the file to a WavPlayer, which feeds the output from a 50
 * ms timer. upload() reads the file, POSTs it and turns the reply into a status message. The take
 * is shared with the tap thread only while the input runs, and endTake() stops the input before it
 * frees the take.
 */
#include "core/Recorder.h"

#include "model/AppSettings.h"
#include "model/BackendAddresses.h"
#include "platform/audio/AudioSystem.h"
#include "platform/audio/SampleRateConverter.h"
#include "platform/http/HttpClient.h"
#include "platform/tasks/Clock.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTextBoundaryFinder>

#include <sndfile.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

namespace zv {

QString voiceClonePrompt() {
  return QStringLiteral(
      "\"I'm signing into the meeting now. Sorry I'm a little late \u2014 traffic was bad. Let me take a look at the "
      "agenda before we get started. I had a chance to read the doc last night, and I have a few questions about the "
      "rollout timeline. The numbers look strong, but I want to make sure we account for the holiday weeks. Can "
      "someone walk me through the dependencies?\"");
}

QString clockText(double elapsedSeconds) {
  // NaN, negative values and zero give 0. For example, 125.4 s truncates to 125, which prints
  // "2:05".
  const long long s = std::isfinite(elapsedSeconds) && elapsedSeconds > 0 ? static_cast<long long>(elapsedSeconds) : 0;
  return QString::asprintf("%01lld:%02lld", s / 60, s % 60);
}

// One recording in progress: the file and the conversion into its format. Created on the main
// thread; while the input runs only its tap thread touches it; closed on the main thread after the
// input has stopped.
struct RecordingTake {
  // Both the descriptor and the libsndfile handle belong to the take. sf_open_fd is given
  // SF_FALSE, so sf_close leaves the descriptor open.
  int fd = -1;
  SNDFILE* file = nullptr;
  std::unique_ptr<SampleRateConverter> converter;
  // Kept across callbacks and cleared each time, so its capacity is reused.
  std::vector<std::int16_t> converted;
  bool failed = false;  // an encoding error was reported; later ones are not

  // The handle is closed first, while the descriptor it writes through is still open.
  ~RecordingTake() {
    if (file) sf_close(file);
    if (fd >= 0) ::close(fd);
  }
};

// Plays one WAV file on the default output. The file is read whole when it is opened (a sample is
// at most two minutes), then handed to the stream in steps that keep its bounded queue at most
// half a second ahead; once everything has played the stream stops. Main thread only.
class WavPlayer {
 public:
  static std::unique_ptr<WavPlayer> open(AudioSystem& audio, const QString& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(QFile::encodeName(path).constData(), SFM_READ, &info);
    if (!file) return nullptr;
    // The size is frames times channels, with negative frame counts taken as 0. For example, 2 s
    // of stereo at 44,100 Hz makes 176,400 floats.
    std::vector<float> samples(std::size_t(std::max<sf_count_t>(info.frames, 0)) * std::size_t(info.channels));
    const sf_count_t read = sf_readf_float(file, samples.data(), info.frames);
    sf_close(file);
    // Trims to the frames actually read, so a short read does not play trailing zeros.
    samples.resize(std::size_t(std::max<sf_count_t>(read, 0)) * std::size_t(info.channels));

    auto stream = audio.makeOutput({double(info.samplerate), std::uint32_t(info.channels), SampleFormat::float32});
    // When the stream is missing or fails to start, open() returns null and play() ends with no
    // player.
    if (!stream || !stream->start(0, {}).ok()) return nullptr;
    return std::unique_ptr<WavPlayer>(new WavPlayer(std::move(stream), std::move(samples), info));
  }

  bool playing() const { return stream_ != nullptr; }

 private:
  static constexpr int kFeedIntervalMs = 50;
  static constexpr double kAheadSeconds = 0.5;

  WavPlayer(std::unique_ptr<AudioOutputStream> stream, std::vector<float> samples, const SF_INFO& info)
      : stream_(std::move(stream)),
        samples_(std::move(samples)),
        ahead_(std::size_t(kAheadSeconds * info.samplerate) * std::size_t(info.channels)) {
    timer_.setInterval(kFeedIntervalMs);
    // The timer is the connection's context, so the connection ends with the timer.
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { feed(); });
    // Feeds once at once, so play-back does not wait for the first 50 ms tick.
    feed();
    timer_.start();
  }

  void feed() {
    if (!stream_) return;
    const std::size_t queued = stream_->queuedSamples();
    // Play-back is finished only when every sample has been handed over and the queue is empty.
    // The first such tick only counts, and the second, about 50 ms later, stops the stream.
    if (next_ == samples_.size() && queued == 0) {
      // The server still holds a few tens of milliseconds: let them play out first.
      if (++idleTicks_ < 2) return;
      stream_->stop();
      stream_.reset();
      timer_.stop();
      return;
    }
    if (queued >= ahead_) return;
    // Fills up to the limit, without going past the end. With 30,000 samples queued and `ahead_`
    // at 44,100, the next 14,100 are scheduled.
    const std::size_t n = std::min(ahead_ - queued, samples_.size() - next_);
    stream_->schedule(std::span<const float>(samples_).subspan(next_, n));
    next_ += n;
  }

  std::unique_ptr<AudioOutputStream> stream_;  // null once played out
  const std::vector<float> samples_;
  const std::size_t ahead_;
  std::size_t next_ = 0;
  int idleTicks_ = 0;
  QTimer timer_;
};

namespace {

struct CreatedFile {
  QString path;
  int fd = -1;
};

// Creates "<folder>/zorvane-clone-<seconds>.wav" for the recording, readable by the user only. The
// temporary folder is shared with other accounts: the file is always made new, never through a
// link someone left under that name, and never over an earlier recording (a taken name gets
// "-1", "-2", … before the extension).
std::optional<CreatedFile> createRecordingFile(const QString& folder, qint64 unixSeconds, QString& error) {
  const QString stem = folder + QStringLiteral("/zorvane-clone-") + QString::number(unixSeconds);
  // Tries "<stem>.wav", then "<stem>-1.wav" up to "<stem>-999.wav".
  for (int n = 0; n < 1000; ++n) {
    const QString path = stem + (n ? QStringLiteral("-%1").arg(n) : QString()) + QStringLiteral(".wav");
    // O_CREAT with O_EXCL fails with EEXIST when any entry has the name, a symbolic link included.
    // O_NOFOLLOW also refuses a link. Mode 0600 gives the owner alone read and write access, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return CreatedFile{path, fd};
    // Only a taken name moves on to the next one; any other error ends the search.
    if (errno != EEXIST) {
      error = QString::fromLocal8Bit(std::strerror(errno));
      return std::nullopt;
    }
  }
  error = QStringLiteral("no free file name in %1").arg(folder);
  return std::nullopt;
}

// The first `count` characters as a reader counts them (a letter with its accents, an emoji
// sequence: one each), so that a cut never splits one.
QString firstCharacters(const QString& text, int count) {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  qsizetype end = 0;
  // Each step moves to the next grapheme boundary. For "abc" with count 2, the boundaries are 1
  // and 2, which gives "ab". If the text runs out first, toNextBoundary returns -1 and the whole
  // text is returned.
  for (int i = 0; i < count; ++i) {
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) return text;
    end = next;
  }
  return text.left(end);
}

}  // namespace

Recorder::Recorder(RecorderEnvironment env, QObject* parent)
    : QObject(parent),
      audio_(env.audio),
      settings_(&env.settings),
      http_(env.http),
      wallClock_(env.wallClock),
      clock_(env.clock),
      folder_(env.folder) {
  // 0.2 s makes a 200 ms interval.
  timer_.setInterval(int(kTickSeconds * 1000));
  connect(&timer_, &QTimer::timeout, this, &Recorder::tick);
}

// Stops the input before the take is freed, so the tap cannot write into a freed take.
Recorder::~Recorder() { endTake(); }

// The player is kept after it finishes, so a player existing does not by itself mean play-back.
bool Recorder::isPlaying() const { return player_ && player_->playing(); }

void Recorder::setStatus(std::optional<QString> message, bool isError) {
  statusMessage_ = std::move(message);
  isError_ = isError;
  Q_EMIT statusChanged();
}

void Recorder::setUploading(bool uploading) {
  isUploading_ = uploading;
  Q_EMIT isUploadingChanged();
}

void Recorder::setElapsed(double seconds) {
  // elapsedChanged fires only when the value moves.
  if (seconds == elapsed_) return;
  elapsed_ = seconds;
  Q_EMIT elapsedChanged();
}

void Recorder::start() {
  if (isRecording_) return;
  // Clears the previous message before a new attempt.
  setStatus(std::nullopt, false);

  auto take = std::make_unique<RecordingTake>();
  QString path;
  // Runs at once and returns the reason for failure, or nothing. It captures by reference so that
  // `path` and `take` are filled in for the cleanup below.
  const auto failed = [&]() -> std::optional<QString> {
    if (!audio_) return QStringLiteral("no audio system");
    input_ = audio_->makeInput();
    const AudioFormat format = input_->format();
    if (format.sampleRate <= 0 || format.channels == 0) return QStringLiteral("no input device");
    // The target format is 22,050 Hz, one channel, int16.
    take->converter = SampleRateConverter::create(format, {double(kSampleRate), 1, SampleFormat::int16});
    if (!take->converter) return QStringLiteral("the input's format cannot be converted");

    QString error;
    // The file name uses the wall-clock time, rounded down to whole seconds.
    const auto created =
        createRecordingFile(folder_, static_cast<qint64>(std::floor(wallClock_.now())), error);
    if (!created) return error;
    path = created->path;
    take->fd = created->fd;
    SF_INFO info{};
    info.samplerate = kSampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE;
    take->file = sf_open_fd(take->fd, SFM_WRITE, &info, SF_FALSE);
    // With a null handle, sf_strerror reports the error left by the failed open.
    if (!take->file) return QString::fromUtf8(sf_strerror(nullptr));
    // A header brought up to date after every write keeps the file readable whatever ends the
    // recording.
    sf_command(take->file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);

    // At 48,000 Hz, this gives 2,400 frames per buffer.
    const auto framesPerBuffer = static_cast<std::uint32_t>(format.sampleRate / 20);  // 50 ms
    // The tap holds the raw take, because `take_` is set only after the start succeeds. The take
    // lives until endTake() resets it, after the input has stopped.
    const AudioStatus started = input_->start(framesPerBuffer, [this, t = take.get()](std::span<const float> samples) {
      t->converted.clear();
      const auto converted = t->converter->convertBuffer(std::as_bytes(samples), t->converted);
      QString problem;
      if (!converted) {
        problem = QStringLiteral("sample-rate conversion failed");
      } else if (sf_write_short(t->file, t->converted.data(), sf_count_t(t->converted.size())) !=
                 sf_count_t(t->converted.size())) {
        problem = QString::fromUtf8(sf_strerror(t->file));
      }
      // Only the first problem in a take is forwarded. `failed` is touched only on the tap thread.
      if (problem.isEmpty() || t->failed) return;
      t->failed = true;
      // Queued to the main thread, where encodeError() sets the status and emits signals.
      QMetaObject::invokeMethod(this, [this, problem] { encodeError(problem); }, Qt::QueuedConnection);
    });
    if (!started.ok()) return QString::fromStdString(started.error);
    return std::nullopt;
  }();

  // On failure, the input and take are released, which closes the file. A file that was already
  // created is deleted. `outputUrl_` still names the earlier recording.
  if (failed) {
    input_.reset();
    take.reset();
    if (!path.isEmpty()) QFile::remove(path);
    setStatus(QStringLiteral("Failed to start recording: ") + *failed, true);
    return;
  }

  take_ = std::move(take);
  const QUrl url = QUrl::fromLocalFile(path);
  // Each take normally gets a new name, but the signal fires only when the URL differs.
  if (url != outputUrl_) {
    outputUrl_ = url;
    Q_EMIT outputUrlChanged();
  }
  isRecording_ = true;
  Q_EMIT isRecordingChanged();
  setElapsed(0);
  startedAt_ = clock_.seconds();
  timer_.start();
}

void Recorder::endTake() {
  if (input_) input_->stop();
  input_.reset();
  take_.reset();
}

void Recorder::stop() {
  if (!isRecording_) return;
  endTake();
  timer_.stop();
  isRecording_ = false;
  Q_EMIT isRecordingChanged();

  const QFileInfo info(outputUrl_.toLocalFile());
  if (!outputUrl_.isEmpty() && info.exists()) {
    // Passes the current `isError_`, so a take that reported an encode error still shows as an
    // error. For 350,000 bytes, 350,000 / 1024 shows "341 KB".
    setStatus(QStringLiteral("Saved %1 KB recording. Play it back to check quality before uploading.")
                  .arg(info.size() / 1024),
              isError_);
  }
}

void Recorder::recordAction() {
  if (isRecording_) {
    stop();
  } else {
    start();
  }
}

void Recorder::tick() {
  if (!isRecording_) return;
  // With no start time, the elapsed value is 0.
  setElapsed(clock_.seconds() - startedAt_.value_or(clock_.seconds()));
  // Ticks come every 0.2 s, so a take can run up to one tick past 120 s.
  if (elapsed_ >= kCapSeconds) stop();
}

void Recorder::encodeError(const QString& description) {
  setStatus(QStringLiteral("Encode error: ") + (description.isEmpty() ? QStringLiteral("unknown") : description), true);
}

void Recorder::play() {
  if (outputUrl_.isEmpty()) return;
  // The earlier player is destroyed before the new file is opened.
  player_.reset();
  if (audio_) player_ = WavPlayer::open(*audio_, outputUrl_.toLocalFile());
}

void Recorder::upload() {
  // While an upload runs, a second one does nothing.
  if (outputUrl_.isEmpty() || isUploading_) return;
  setUploading(true);
  setStatus(QStringLiteral("Uploading\u2026"), false);
  // Shows the message as an error and clears the uploading flag; each early return goes through
  // it.
  const auto fail = [this](const QString& message) {
    setStatus(message, true);
    setUploading(false);
  };

  QFile file(outputUrl_.toLocalFile());
  if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("Couldn't read recording: ") + file.errorString());
  const QByteArray bytes = file.readAll();
  // open() can succeed while readAll() fails, so the read's own error is checked.
  if (file.error() != QFileDevice::NoError) {
    return fail(QStringLiteral("Couldn't read recording: ") + file.errorString());
  }

  const QString backend = settings_ ? settings_->backendURL() : QString();
  // The token is trimmed, so one that is only whitespace counts as no token.
  const QString token = settings_ ? settings_->sessionToken().trimmed() : QString();
  if (token.isEmpty()) return fail(QStringLiteral("Sign in from Settings \u2192 Account first."));

  // The sample's name takes the wall-clock date in UTC, as yyyy-MM-dd.
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(qint64(std::floor(wallClock_.now() * 1000)), Qt::UTC);
  const QString name = QStringLiteral("My voice ") + now.toString(QStringLiteral("yyyy-MM-dd"));
  auto url = endpointURL(backend, kVoiceClonePath);
  if (!url) return fail(QStringLiteral("Bad backend URL."));
  // The name is percent-encoded (a space becomes %20), and StrictMode takes the query as already
  // encoded.
  url->setQuery(QStringLiteral("name=") + QString::fromLatin1(QUrl::toPercentEncoding(name)), QUrl::StrictMode);

  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = *url;
  request.headers = {{"Content-Type", "audio/wav"}, {"Authorization", "Bearer " + token.toUtf8()}};
  request.body = bytes;
  request.timeoutMs = kUploadTimeoutMs;
  http_.send(request, this, [this](const HttpResult& result) {
    if (!result.isResponse()) {
      setStatus(result.error.isEmpty() ? QStringLiteral("No HTTP response.") : QStringLiteral("Upload error: ") + result.error,
                true);
    } else if (*result.status == 201) {
      const QJsonDocument doc = QJsonDocument::fromJson(result.body);
      // The voice_id is shown only when the body is an object whose "voice_id" is a string.
      const QJsonValue id = doc.isObject() ? doc.object().value(QLatin1String("voice_id")) : QJsonValue();
      setStatus(id.isString() ? QStringLiteral("Uploaded. voice_id: ") + id.toString() : QStringLiteral("Uploaded."),
                false);
    } else {
      // Body text that is not valid UTF-8 is shown as "?". Otherwise at most 180 graphemes are
      // shown.
      QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      const QString body = utf8(result.body);
      const QString excerpt = utf8.hasError() ? QStringLiteral("?") : firstCharacters(body, kBodyExcerptCharacters);
      setStatus(QStringLiteral("Upload failed (") + QString::number(*result.status) + QStringLiteral("): ") + excerpt,
                true);
    }
    // Every response branch ends here, so the flag always clears after a reply.
    setUploading(false);
  });
}

}  // namespace zv
