// The voice-sample recorder: against a fake audio layer that the test feeds, a loopback HTTP
// server, and a private PulseAudio daemon whose sine source is the microphone and whose null sink
// is the output.

#include "core/Recorder.h"

#include "model/AppSettings.h"
#include "platform/audio/PulseAudioSystem.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/http/QtHttpClient.h"
#include "platform/tasks/Clock.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/RecordingHttpClient.h"
#include "tests/support/ToneAnalysis.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <mutex>

namespace zv {
namespace {

// libsndfile's header fields (rate, channels, format, frame count) and the interleaved samples as
// floats. info starts zeroed, which sf_open in read mode expects for anything but raw files.
struct WavContents {
  SF_INFO info{};
  std::vector<float> samples;
};

// The file as a reader of WAV files sees it; nothing when it can't be read.
std::optional<WavContents> readWav(const QString& path) {
  WavContents wav;
  // sf_open fills info from the header and gives null for a missing file or one it can't parse,
  // which makes readWav return nothing.
  SNDFILE* f = sf_open(QFile::encodeName(path).constData(), SFM_READ, &wav.info);
  if (!f) return std::nullopt;
  // The buffer is sized from the frame count the header claims. The next line shrinks it to what
  // was actually read, so a short read leaves no zero-filled tail.
  wav.samples.resize(std::size_t(wav.info.frames * wav.info.channels));
  // sf_readf_float counts frames, not samples: with 2 channels, 100 frames read means 200 floats
  // kept.
  wav.samples.resize(std::size_t(sf_readf_float(f, wav.samples.data(), wav.info.frames) * wav.info.channels));
  sf_close(f);
  return wav;
}

// The exact format word libsndfile reports for a 16-bit PCM WAV; tests compare info.format with it
// for equality.
constexpr int kWav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;

// Answers nothing by itself: the test hands each request its result.
class ScriptedHttpClient final : public HttpClient {
 public:
  // Keeps every request but only the latest completion. A test finishes the request by calling
  // pending with an HttpResult, which runs synchronously, so the recorder's reaction can be
  // checked on the very next line. The QObject context argument is unused here.
  void send(const HttpRequest& request, QObject*, Done done) override {
    requests.push_back(request);
    pending = std::move(done);
  }
  std::vector<HttpRequest> requests;
  Done pending;
};

// The prompt is 361 UTF-16 units but 363 UTF-8 bytes. The em dash takes one unit and three bytes,
// which accounts for both extra bytes, so every other character must be plain ASCII.
TEST(RecorderTexts, ThePromptAndTheClock) {
  const QString prompt = voiceClonePrompt();
  EXPECT_EQ(prompt.size(), 361);
  EXPECT_EQ(prompt.toUtf8().size(), 363);
  EXPECT_TRUE(prompt.startsWith(QStringLiteral("\"I'm signing into the meeting now. Sorry I'm a little late \u2014 traffic")));
  EXPECT_TRUE(prompt.endsWith(QStringLiteral("Can someone walk me through the dependencies?\"")));

  // clockText truncates, never rounds: 0.99 gives 0:00, 59.999 gives 0:59 and 65.9 gives 1:05.
  // Minutes are not padded and grow past one digit (600.5 gives 10:00), and negative or NaN input
  // shows 0:00.
  const std::pair<double, const char*> rows[] = {
      {0, "0:00"},      {0.99, "0:00"},   {59.999, "0:59"}, {65.9, "1:05"},
      {120, "2:00"},    {600.5, "10:00"}, {-3, "0:00"},     {std::nan(""), "0:00"},
  };
  for (const auto& [seconds, text] : rows) EXPECT_EQ(clockText(seconds), text) << seconds;
}

// A recorder over a fake audio layer whose input runs at 44.1 kHz stereo, so that every
// recording is mixed down and resampled; files go to a folder of the test's own.
class RecorderTest : public ::testing::Test {
 protected:
  // The token carries a leading blank and a trailing newline; the upload test expects the header
  // "Bearer tok-1", so the recorder must trim it before use.
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    audio.inputFormat = {44100, 2, SampleFormat::float32};
    settings.setBackendURL(server.backendURL());
    settings.setSessionToken(" tok-1\n");
  }

  // Built lazily on first use, so a test can change the fake audio or the settings before the
  // recorder exists.
  Recorder& recorder() {
    if (!recorder_) recorder_ = makeRecorder(&audio, folder.path());
    return *recorder_;
  }
  // Also used directly for recorders with another folder or with no audio system at all.
  std::unique_ptr<Recorder> makeRecorder(AudioSystem* a, const QString& dir) {
    return std::make_unique<Recorder>(RecorderEnvironment{
        .audio = a, .settings = settings, .http = http, .wallClock = wall, .clock = clock, .folder = dir});
  }

  // `seconds` of a stereo 440 Hz tone through the running input's tap, in 50 ms buffers.
  void feed(double seconds) {
    // A 0.5-amplitude 440 Hz tone at the input's 44.1 kHz rate; the file checks later expect the
    // same 0.5 amplitude after mixing down.
    const auto mono = test::sine(440, 0.5, 44100, std::size_t(seconds * 44100));
    std::vector<float> stereo;
    // Each sample is written to both channels, so a mono mix of left and right should keep the
    // amplitude unchanged.
    for (float s : mono) stereo.insert(stereo.end(), {s, s});
    // Each step is 2 × 2205 floats, which is 2205 stereo frames or 50 ms at 44.1 kHz. For 0.1 s
    // (4410 frames, 8820 floats) that is two full buffers; any remainder goes in a shorter last
    // buffer through the min below.
    for (std::size_t at = 0; at < stereo.size(); at += 2 * 2205) {
      // The tap exists only while the input stream runs, so checking it on every buffer catches a
      // recorder that stopped its input partway through a feed.
      ASSERT_TRUE(audio.tap) << "the input does not run";
      audio.tap(std::span<const float>(stereo).subspan(at, std::min<std::size_t>(2 * 2205, stereo.size() - at)));
    }
  }

  // Follows outputUrl, so it always names the file of the latest recording the recorder reports.
  QString path() { return recorder().outputUrl().toLocalFile(); }
  // QDir::System widens the listing beyond regular files, so a leftover of any kind shows up as a
  // change.
  QStringList files() const { return QDir(folder.path()).entryList(QDir::Files | QDir::System); }

  QTemporaryDir folder;
  test::FakeAudioSystem audio;
  MemoryDefaultsStore defaults;
  AppSettings settings{defaults};
  test::LoopbackHttpServer server;
  QtHttpClient network;
  // Wraps the real network client and records what was sent; the upload test reads the timeout of
  // the last request from it.
  test::RecordingHttpClient http{network};
  // The wall clock gives the timestamp in file names and the date in the upload's name. Both
  // clocks move only when a test advances them.
  ManualClock wall;
  ManualMonotonicClock clock;
  // Declared last so it is destroyed first, while the audio layer, HTTP clients and clocks it
  // refers to still exist.
  std::unique_ptr<Recorder> recorder_;
};

TEST_F(RecorderTest, ARecordingIsA22kMono16BitWavOfWhatTheMicrophoneHeard) {
  Recorder& r = recorder();
  QSignalSpy recording(&r, &Recorder::isRecordingChanged);
  // recordAction toggles: it starts a recording here and stops it in the second call further down.
  r.recordAction();
  ASSERT_TRUE(r.isRecording()) << r.statusMessage().toStdString();
  EXPECT_EQ(recording.size(), 1);
  // The file name carries the wall clock's seconds; later tests show the suffixes used when that
  // name is taken.
  EXPECT_EQ(r.outputUrl(), QUrl::fromLocalFile(folder.path() + "/zorvane-clone-1700000000.wav"));
  EXPECT_TRUE(r.hasRecording());
  // status() is empty after a successful start, so no earlier message lingers.
  EXPECT_FALSE(r.status());
  // Only its owner may hear it: the temporary folder is shared.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  feed(1.0);
  // Readable while it is being written.
  auto partial = readWav(path());
  ASSERT_TRUE(partial);
  // One second of input already gives over 20000 frames on disk. That means the header is kept
  // current during the write, not only when the file is closed.
  EXPECT_GT(partial->info.frames, 20000);

  r.recordAction();
  EXPECT_FALSE(r.isRecording());
  EXPECT_EQ(audio.inputsStopped, 1);
  const auto wav = readWav(path());
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->info.samplerate, 22050);
  EXPECT_EQ(wav->info.channels, 1);
  EXPECT_EQ(wav->info.format, kWav16);
  // One second, less what the resampler still holds.
  EXPECT_LE(wav->info.frames, 22050);
  // Up to 600 frames may be held back by the resampler; more missing than that would mean lost
  // audio.
  EXPECT_GE(wav->info.frames, 22050 - 600);
  // 11025 frames at 22.05 kHz is the last half second, clear of any settling at the start of the
  // resampler.
  const auto tail = std::span<const float>(wav->samples).last(11025);
  EXPECT_NEAR(test::amplitudeAt(tail, 22050, 440), 0.5, 0.02);
  // Almost nothing at 1 kHz shows that the mixdown and resampling add no distortion or aliasing
  // products.
  EXPECT_LT(test::amplitudeAt(tail, 22050, 1000), 0.01);

  const qint64 size = QFileInfo(path()).size();
  // The size is counted in whole kilobytes by integer division, e.g. 23000 bytes shows as 22 KB.
  EXPECT_EQ(r.statusMessage(), QString("Saved %1 KB recording. Play it back to check quality before uploading.").arg(size / 1024));
  EXPECT_FALSE(r.isError());
}

TEST_F(RecorderTest, TheClockRunsOnTheMonotonicClockAndStopsTheRecordingAtTwoMinutes) {
  Recorder& r = recorder();
  r.start();
  ASSERT_TRUE(r.isRecording());
  struct Step {
    double advance;
    double wallJump;
    double elapsed;
    const char* text;
    bool highlighted;
    bool recording;
  };
  // The advances add up to 0.2, 29.8, 30.0, 119.8 and 120.0 s. The highlight comes on at 30 s, and
  // the wall-clock jumps of an hour back and a day ahead never show in elapsed.
  const Step steps[] = {
      {0.2, 0, 0.2, "0:00", false, true},
      {29.6, -3600, 29.8, "0:29", false, true},  // the wall clock set back an hour changes nothing
      {0.2, 0, 30.0, "0:30", true, true},
      {89.8, 86400, 119.8, "1:59", true, true},
      {0.2, 0, 120.0, "2:00", true, false},  // the first tick at 120 s stops it
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.elapsed);
    clock.advance(s.advance);
    wall.advance(s.wallJump);
    // Ticks are driven by hand here, so each row sees exactly one update after its advance.
    r.tick();
    EXPECT_NEAR(r.elapsed(), s.elapsed, 1e-9);
    EXPECT_EQ(r.clockText(), s.text);
    EXPECT_EQ(r.clockHighlighted(), s.highlighted);
    EXPECT_EQ(r.isRecording(), s.recording);
  }
  // No audio was fed, so the stop at two minutes reports a file of under 1 KB.
  EXPECT_TRUE(r.statusMessage().startsWith("Saved 0 KB recording."));
  // After the stop the clock keeps its last reading, and later ticks change nothing.
  clock.advance(5);
  r.tick();
  EXPECT_EQ(r.clockText(), "2:00");

  // A new recording starts from zero.
  r.start();
  EXPECT_EQ(r.elapsed(), 0);
  EXPECT_FALSE(r.clockHighlighted());
}

// Here the recorder's own timer must do the ticking: the spy waits up to 2 s for it. After stop,
// half a second with the clock moved on must bring no further update.
TEST_F(RecorderTest, TheTimerTicksWhileRecordingOnly) {
  Recorder& r = recorder();
  QSignalSpy elapsed(&r, &Recorder::elapsedChanged);
  r.start();
  clock.advance(1);
  ASSERT_TRUE(elapsed.wait(2000));
  // Exactly 1 because the monotonic clock is manual, whatever real time has passed.
  EXPECT_EQ(r.elapsed(), 1);
  r.stop();
  clock.advance(1);
  QTest::qWait(500);
  EXPECT_EQ(r.elapsed(), 1);
}

TEST_F(RecorderTest, ARecordingThatCannotStartSaysSoAndKeepsTheEarlierOne) {
  Recorder& r = recorder();
  r.start();
  feed(0.2);
  r.stop();
  const QUrl earlier = r.outputUrl();
  const QStringList before = files();

  struct Row {
    const char* name;
    std::function<void()> breakIt;
    const char* reason;
    std::function<void()> mend;
  };
  // Each row breaks one thing and mends it afterwards, so the next row starts from a working setup
  // and meets only its own fault.
  const Row rows[] = {
      {"input does not start", [&] { audio.inputStartError = "device busy"; }, "device busy",
       [&] { audio.inputStartError.reset(); }},
      {"no input device", [&] { audio.inputFormat = {}; }, "no input device",
       [&] { audio.inputFormat = {44100, 2, SampleFormat::float32}; }},
      {"input format that can't be converted", [&] { audio.inputFormat.sampleFormat = SampleFormat::other; },
       "the input's format cannot be converted", [&] { audio.inputFormat.sampleFormat = SampleFormat::float32; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each attempt falls in a new second and so wants a new file name. A file left behind would
    // then appear as a new entry instead of hiding behind the earlier name.
    wall.advance(1);
    row.breakIt();
    r.recordAction();
    EXPECT_FALSE(r.isRecording());
    EXPECT_EQ(r.statusMessage(), QString("Failed to start recording: ") + row.reason);
    EXPECT_TRUE(r.isError());
    EXPECT_EQ(r.outputUrl(), earlier);
    EXPECT_EQ(files(), before) << "a file was left behind";
    row.mend();
  }

  // A folder that can't be written, and no audio system at all.
  auto unwritable = makeRecorder(&audio, folder.path() + "/missing");
  unwritable->start();
  EXPECT_EQ(unwritable->statusMessage(), "Failed to start recording: No such file or directory");
  auto silent = makeRecorder(nullptr, folder.path());
  silent->start();
  EXPECT_EQ(silent->statusMessage(), "Failed to start recording: no audio system");
  EXPECT_FALSE(silent->isRecording() || unwritable->isRecording());

  // The earlier file is the one that plays and uploads.
  r.play();
  EXPECT_EQ(audio.outputsStarted, 1);
  server.enqueue(test::LoopbackHttpServer::json(201, "{}"));
  r.upload();
  // The upload runs over the real loopback connection, so the test waits on the event loop until
  // it ends.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !r.isUploading(); }, 5000));
  QFile file(earlier.toLocalFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, file.readAll());
}

// The link occupies the base name. The recorder must neither open it nor write through it, so even
// the first recording takes the -1 suffix.
TEST_F(RecorderTest, ANewRecordingNeverReplacesAnEarlierFileNorFollowsALinkLeftUnderItsName) {
  // Someone else's link where the first recording of this second would go.
  const QString victim = folder.filePath("victim");
  {
    QFile v(victim);
    ASSERT_TRUE(v.open(QIODevice::WriteOnly));
    v.write("keep me");
  }
  ASSERT_TRUE(QFile::link(victim, folder.filePath("zorvane-clone-1700000000.wav")));

  Recorder& r = recorder();
  QStringList made;
  // The wall clock is not advanced, so all three recordings want the same base name and must each
  // take the next free suffix.
  for (int i = 0; i < 3; ++i) {  // all within the same second
    r.start();
    feed(0.1);
    r.stop();
    made << QFileInfo(path()).fileName();
  }
  EXPECT_EQ(made, (QStringList{"zorvane-clone-1700000000-1.wav", "zorvane-clone-1700000000-2.wav",
                               "zorvane-clone-1700000000-3.wav"}));
  QFile v(victim);
  ASSERT_TRUE(v.open(QIODevice::ReadOnly));
  // The link's target still holds its original bytes, which shows no recording wrote through the
  // link.
  EXPECT_EQ(v.readAll(), "keep me");
  for (const QString& name : made) EXPECT_TRUE(readWav(folder.filePath(name))) << name.toStdString();
}

// Resizing the file while recording sets the size that stop reports. 1023 bytes gives 0 KB and
// 1048575 (1 MiB less one) gives 1023 KB, so the count never rounds up.
TEST_F(RecorderTest, TheSavedMessageCountsWholeKilobytes) {
  Recorder& r = recorder();
  for (const auto& [bytes, text] : {std::pair{1023, "Saved 0 KB "}, std::pair{1048575, "Saved 1023 KB "}}) {
    SCOPED_TRACE(bytes);
    // A new second per row gives each recording its own file.
    wall.advance(1);
    r.start();
    ASSERT_TRUE(QFile::resize(path(), bytes));
    r.stop();
    EXPECT_TRUE(r.statusMessage().startsWith(text)) << r.statusMessage().toStdString();
  }
}

TEST_F(RecorderTest, AWriteThatFailsShowsAnEncodeErrorOnceWhileTheRecordingGoesOn) {
  Recorder& r = recorder();
  r.start();
  feed(0.1);
  // The file may not grow any further.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit tight = old;
  // The soft limit is set to the file's current size, so any further growth fails.
  tight.rlim_cur = rlim_t(QFileInfo(path()).size());
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  feed(0.2);
  // Restored right after the feed, so the later writes in this test, and every other test, run
  // without the limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);

  QSignalSpy status(&r, &Recorder::statusChanged);
  // The error arrives through a signal, so the test waits for it instead of checking at once.
  ASSERT_TRUE(status.wait(2000));
  EXPECT_TRUE(r.statusMessage().startsWith("Encode error: ")) << r.statusMessage().toStdString();
  EXPECT_GT(r.statusMessage().size(), QString("Encode error: ").size());
  EXPECT_TRUE(r.isError());
  EXPECT_TRUE(r.isRecording());
  // Another 50 ms of event loop gives a second report the chance to appear, making the count below
  // meaningful.
  QTest::qWait(50);
  EXPECT_EQ(status.size(), 1) << "the error was reported more than once";

  // The recording goes on and what was written stays readable.
  feed(0.2);
  r.stop();
  EXPECT_TRUE(readWav(path()));
  // The failure stays marked as one under the size.
  EXPECT_TRUE(r.statusMessage().startsWith("Saved "));
  EXPECT_TRUE(r.isError());
}

TEST_F(RecorderTest, ARecorderDestroyedWhileRecordingStopsItsStreamAndLeavesAReadableFile) {
  recorder().start();
  feed(0.5);
  const QString file = path();
  // Destroying the recorder mid-recording must stop the stream, drop the tap and finish the file.
  recorder_.reset();
  EXPECT_EQ(audio.inputsStopped, 1);
  EXPECT_FALSE(audio.tap);
  const auto wav = readWav(file);
  ASSERT_TRUE(wav);
  // 0.5 s of input is about 11025 frames at 22.05 kHz; more than 10000 shows almost all of it
  // reached the file.
  EXPECT_GT(wav->info.frames, 10000);
}

TEST_F(RecorderTest, PlayBackSendsTheFileToTheDefaultOutput) {
  Recorder& r = recorder();
  // play with no recording starts no output and changes nothing.
  r.play();  // nothing recorded: nothing plays
  EXPECT_EQ(audio.outputsStarted, 0);

  r.start();
  feed(1.0);
  r.stop();
  r.play();
  ASSERT_EQ(audio.outputsStarted, 1);
  EXPECT_TRUE(r.isPlaying());
  // Half a second goes ahead; the rest follows as it plays.
  EXPECT_EQ(audio.playQueue.size(), 11025u);
  const auto wav = readWav(path());
  EXPECT_TRUE(std::equal(audio.playQueue.begin(), audio.playQueue.end(), wav->samples.begin()));
  const std::size_t total = wav->samples.size();
  std::size_t played = 0;
  // The condition drains the queue the way an output consuming audio would, counting what it
  // takes. Playback must deliver every sample of the file, then stop its output once.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        played += audio.playQueue.size();
        audio.playQueue.clear();
        return !r.isPlaying();
      },
      5000));
  EXPECT_EQ(played, total);
  EXPECT_EQ(audio.outputsStopped, 1);

  // A file that can no longer be read plays nothing and says nothing.
  ASSERT_TRUE(QFile::remove(path()));
  // The status is saved before play so the test can show that a file which can't be read leaves
  // the message untouched.
  const auto message = r.status();
  r.play();
  EXPECT_EQ(audio.outputsStarted, 1);
  EXPECT_FALSE(r.isPlaying());
  EXPECT_EQ(r.status(), message);
}

// The upload against the loopback server: what is sent and what each answer shows.
TEST_F(RecorderTest, UploadSendsTheFileAndReportsEachAnswer) {
  Recorder& r = recorder();
  r.start();
  feed(0.3);
  r.stop();
  QFile file(path());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray bytes = file.readAll();

  const QByteArray longBody(200, 'x');
  // 179 letters and then an e with its combining accent: the cut keeps the two together.
  const QByteArray accented = QByteArray(179, 'a') + "e\xcc\x81" + "zzz";
  struct Row {
    const char* name;
    test::LoopbackHttpServer::Answer answer;
    QString message;
    bool isError;
  };
  const Row rows[] = {
      {"created with a voice id", test::LoopbackHttpServer::json(201, R"({"voice_id":"v-42","x":1})"),
       "Uploaded. voice_id: v-42", false},
      {"created, not JSON", {201, "done", {}}, "Uploaded.", false},
      {"created, voice id not a string", test::LoopbackHttpServer::json(201, R"({"voice_id":42})"), "Uploaded.", false},
      {"created, empty", {201, {}, {}}, "Uploaded.", false},
      {"200 is not success", {200, "ok", {}}, "Upload failed (200): ok", true},
      {"long body cut", {500, longBody, {}}, "Upload failed (500): " + QString(180, 'x'), true},
      {"cut between characters", {400, accented, {}},
       "Upload failed (400): " + QString(179, 'a') + QString::fromUtf8("e\xcc\x81"), true},
      {"body not UTF-8", {401, "bad \xff\xfe", {}}, "Upload failed (401): ?", true},
      {"connection dropped", {200, {}, {}, 0, true}, "Upload error: ", true},
  };
  // The default answer matches the dropped-connection row, so a request beyond the one enqueued
  // fails instead of waiting.
  server.setDefaultAnswer({200, {}, {}, 0, true});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.enqueue(row.answer);
    const std::size_t before = server.requests().size();
    QSignalSpy uploading(&r, &Recorder::isUploadingChanged);
    r.upload();
    EXPECT_TRUE(r.isUploading());
    EXPECT_EQ(r.statusMessage(), QString::fromUtf8("Uploading\u2026"));
    EXPECT_FALSE(r.isError());
    // The second call is ignored while one upload runs, so the spy records exactly two changes, on
    // and off, and only one request arrives.
    r.upload();  // ignored while one runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return !r.isUploading(); }, 10000));
    EXPECT_EQ(uploading.size(), 2);
    // For transport errors only the prefix is fixed, because the text after it comes from the
    // network layer; it must still add something.
    if (QString(row.message).endsWith(": ") && row.isError) {
      EXPECT_TRUE(r.statusMessage().startsWith(row.message)) << r.statusMessage().toStdString();
      EXPECT_GT(r.statusMessage().size(), row.message.size());
    } else {
      EXPECT_EQ(r.statusMessage(), row.message);
    }
    EXPECT_EQ(r.isError(), row.isError);
    ASSERT_GT(server.requests().size(), before);
    const auto& request = server.requests()[before];
    EXPECT_EQ(request.method, "POST");
    // The voice's name comes from the wall clock's date, with its spaces percent-encoded.
    EXPECT_EQ(request.target, "/api/voice-clone?name=My%20voice%202023-11-14");
    EXPECT_EQ(request.headers.value("content-type"), "audio/wav");
    EXPECT_EQ(request.headers.value("authorization"), "Bearer tok-1");
    EXPECT_EQ(request.body, bytes);
  }
  // Uploads allow two minutes before timing out.
  EXPECT_EQ(http.requests().back().timeoutMs, 120'000);
}

// Uploads that end before any request, and the address each backend setting gives.
TEST_F(RecorderTest, UploadChecksWhatItNeedsBeforeSending) {
  // With the scripted client, each request ends only when pending is called, so the states before
  // and after an answer can both be checked.
  ScriptedHttpClient scripted;
  auto r = std::make_unique<Recorder>(RecorderEnvironment{
      .audio = &audio, .settings = settings, .http = scripted, .wallClock = wall, .clock = clock, .folder = folder.path()});

  QSignalSpy changes(r.get(), &Recorder::statusChanged);
  // With nothing recorded, upload does nothing at all: no request, no status change.
  r->upload();  // nothing recorded: nothing happens
  EXPECT_EQ(changes.size(), 0);
  EXPECT_FALSE(r->isUploading());

  r->start();
  feed(0.1);
  r->stop();

  struct Row {
    const char* name;
    QString backend;
    QString token;
    QString message;  // empty: sent
    QString address = {};
  };
  // wss and ws map to https and http; any other scheme is kept with its path, and the API path is
  // appended. A token of only blanks counts as empty once trimmed.
  const Row rows[] = {
      {"wss becomes https", "wss://api.x.test", "t", {}, "https://api.x.test/api/voice-clone?name=My%20voice%202023-11-14"},
      {"ws becomes http", "ws://127.0.0.1:4000", "t", {}, "http://127.0.0.1:4000/api/voice-clone?name=My%20voice%202023-11-14"},
      {"other schemes unchanged", "https://api.x.test/base", "t", {},
       "https://api.x.test/base/api/voice-clone?name=My%20voice%202023-11-14"},
      {"token of blanks", "wss://api.x.test", " \n\t\r ", "Sign in from Settings \u2192 Account first."},
      {"empty token", "wss://api.x.test", "", "Sign in from Settings \u2192 Account first."},
      {"address that does not parse", "ws://bad host", "t", "Bad backend URL."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    settings.setBackendURL(row.backend);
    settings.setSessionToken(row.token);
    const std::size_t before = scripted.requests.size();
    r->upload();
    if (row.message.isEmpty()) {
      ASSERT_EQ(scripted.requests.size(), before + 1);
      EXPECT_EQ(scripted.requests.back().url.toString(QUrl::FullyEncoded), row.address);
      EXPECT_TRUE(r->isUploading());
      // Completing synchronously shows the answer is handled at once: status is set and uploading
      // is off on the next line.
      scripted.pending(HttpResult{201, {}, {}});
      EXPECT_EQ(r->statusMessage(), "Uploaded.");
    } else {
      EXPECT_EQ(scripted.requests.size(), before);
      EXPECT_EQ(r->statusMessage(), row.message);
      EXPECT_TRUE(r->isError());
    }
    EXPECT_FALSE(r->isUploading());
  }

  // An answer that is no HTTP response at all.
  settings.setBackendURL("wss://api.x.test");
  settings.setSessionToken("t");
  r->upload();
  // A default HttpResult has no HTTP status, and the recorder treats it as no response at all.
  scripted.pending(HttpResult{});
  EXPECT_EQ(r->statusMessage(), "No HTTP response.");
  EXPECT_TRUE(r->isError());

  // A recording that is gone.
  ASSERT_TRUE(QFile::remove(r->outputUrl().toLocalFile()));
  const std::size_t before = scripted.requests.size();
  r->upload();
  EXPECT_TRUE(r->statusMessage().startsWith("Couldn't read recording: ")) << r->statusMessage().toStdString();
  EXPECT_TRUE(r->isError());
  EXPECT_FALSE(r->isUploading());
  EXPECT_EQ(scripted.requests.size(), before);
}

TEST_F(RecorderTest, ARecordingMayStartWhileAnUploadRunsAndTheOutcomeIsShownWhenItEnds) {
  ScriptedHttpClient scripted;
  auto r = std::make_unique<Recorder>(RecorderEnvironment{
      .audio = &audio, .settings = settings, .http = scripted, .wallClock = wall, .clock = clock, .folder = folder.path()});
  r->start();
  feed(0.1);
  r->stop();
  r->upload();
  // A new second keeps the second recording from needing a suffix, so it can start while the first
  // file is being uploaded.
  wall.advance(1);
  r->start();
  ASSERT_TRUE(r->isRecording());
  // Starting clears the status line even with an upload in flight; the upload's outcome then
  // replaces it when it ends.
  EXPECT_FALSE(r->status());  // a new recording clears the line
  scripted.pending(HttpResult{500, "busy", {}});
  EXPECT_EQ(r->statusMessage(), "Upload failed (500): busy");
  EXPECT_TRUE(r->isRecording());
  EXPECT_FALSE(r->isUploading());
}

// The real audio server: its sine source is the microphone, its null sink the output.
class RecorderPulseTest : public ::testing::Test {
 protected:
  // The daemon must be running before the audio system connects to it; its log is printed if it is
  // not.
  void SetUp() override {
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    audio = std::make_unique<PulseAudioSystem>(PulseAudioSystem::Options{.server = daemon.server()});
    settings.setBackendURL(server.backendURL());
    settings.setSessionToken("tok");
    recorder = std::make_unique<Recorder>(RecorderEnvironment{
        .audio = audio.get(), .settings = settings, .http = http, .wallClock = wall, .clock = clock, .folder = folder.path()});
  }

  // The source runs at 48 kHz, so this path resamples from 48000 to 22050 Hz. Declared first, the
  // daemon is destroyed last, after the recorder and audio system that use it.
  test::PrivatePulseAudio daemon{{.sourceRate = 48000, .sourceFrequency = 440}};
  std::unique_ptr<PulseAudioSystem> audio;
  QTemporaryDir folder;
  MemoryDefaultsStore defaults;
  AppSettings settings{defaults};
  test::LoopbackHttpServer server;
  QtHttpClient http;
  // Real clocks here, so elapsed follows actual time and the wait below depends on the recorder's
  // timer.
  SystemClock wall;
  SteadyClock clock;
  std::unique_ptr<Recorder> recorder;
};

TEST_F(RecorderPulseTest, RecordsTheMicrophonePlaysItOnTheOutputAndUploadsIt) {
  Recorder& r = *recorder;
  r.start();
  ASSERT_TRUE(r.isRecording()) << r.statusMessage().toStdString();
  // Recording runs until the recorder itself reports 2 s, waiting at most 10 s.
  ASSERT_TRUE(QTest::qWaitFor([&] { return r.elapsed() >= 2.0; }, 10000));
  r.stop();
  const double seconds = r.elapsed();

  const auto wav = readWav(r.outputUrl().toLocalFile());
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->info.samplerate, 22050);
  EXPECT_EQ(wav->info.channels, 1);
  EXPECT_EQ(wav->info.format, kWav16);
  // As long as the clock ran, within one of the source's blocks: the sine source renders up to its
  // 2 s latency ahead of real time and posts in blocks, so the file may hold a block more than the
  // clock (or, at the stop, a little less); none of it is lost on the way.
  const double length = double(wav->info.frames) / 22050;
  EXPECT_LE(length, seconds + 2.0);
  EXPECT_GE(length, seconds - 0.5);
  const auto tail = std::span<const float>(wav->samples).last(11025);
  const double tone = test::amplitudeAt(tail, 22050, 440);
  EXPECT_GT(tone, 0.01);
  // The tone must be present and at least 20 times stronger than the 1 kHz level, i.e. clearly the
  // recorded sine and not noise.
  EXPECT_GT(tone, 20 * test::amplitudeAt(tail, 22050, 1000));

  // Play-back as the output's monitor hears it.
  PulseAudioSystem listener{{.server = daemon.server(), .applicationId = "test.listener", .applicationName = "Listener"}};
  auto monitor = listener.makeInput();
  ASSERT_TRUE(monitor->setDevice("zv_test_out.monitor").ok());
  const std::uint32_t channels = monitor->format().channels;
  std::mutex heardLock;
  // Only the first channel of each interleaved frame is kept; the loop below steps by the
  // monitor's channel count.
  std::vector<float> heard;  // first channel
  ASSERT_TRUE(monitor
                  ->start(480,
                          [&](std::span<const float> s) {
                            // The callback runs on the audio thread while heardAt reads from the
                            // test thread, so both take the lock.
                            std::lock_guard l(heardLock);
                            for (std::size_t i = 0; i < s.size(); i += channels) heard.push_back(s[i]);
                          })
                  .ok());
  const auto heardAt = [&](double frequency) {
    std::lock_guard l(heardLock);
    // Uses the last 4800 samples, 0.1 s at 48 kHz; until that many have arrived it reports 0.
    return heard.size() < 4800 ? 0.0 : test::amplitudeAt(std::span<const float>(heard).last(4800), 48000, frequency);
  };
  r.play();
  ASSERT_TRUE(r.isPlaying());
  // Playback counts as heard once the monitor picks up at least half the recorded tone. After
  // playback ends the level must fall below a twentieth, showing the output stream was stopped.
  EXPECT_TRUE(QTest::qWaitFor([&] { return heardAt(440) > tone / 2; }, 5000)) << heardAt(440);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !r.isPlaying(); }, 10000)) << "the play-back did not end";
  EXPECT_TRUE(QTest::qWaitFor([&] { return heardAt(440) < tone / 20; }, 5000)) << "the output still plays";
  monitor->stop();

  server.enqueue(test::LoopbackHttpServer::json(201, R"({"voice_id":"v-1"})"));
  r.upload();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !r.isUploading(); }, 10000));
  EXPECT_EQ(r.statusMessage(), "Uploaded. voice_id: v-1");
  QFile file(r.outputUrl().toLocalFile());
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, file.readAll());
  // The body is the raw file, so it begins with the WAV container's RIFF tag.
  EXPECT_TRUE(server.requests()[0].body.startsWith("RIFF"));
}

TEST_F(RecorderPulseTest, ARecorderDestroyedWhileRecordingLeavesAReadableFile) {
  recorder->start();
  ASSERT_TRUE(recorder->isRecording()) << recorder->statusMessage().toStdString();
  const QString file = recorder->outputUrl().toLocalFile();
  // Waits for the file to pass 22050 bytes, about half a second of 16-bit mono audio, before
  // destroying the recorder.
  ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo(file).size() > 22050; }, 10000));
  recorder.reset();
  const auto wav = readWav(file);
  ASSERT_TRUE(wav);
  EXPECT_GT(wav->info.frames, 11025);
  // frames equal to samples read means one channel, and a header count that matches the data
  // actually there.
  EXPECT_EQ(std::size_t(wav->info.frames), wav->samples.size());
}

TEST_F(RecorderPulseTest, WithTheServerGoneARecordingCannotStart) {
  // With the server gone, start must fail and must leave no file in the folder.
  daemon.kill();
  recorder->start();
  EXPECT_FALSE(recorder->isRecording());
  EXPECT_TRUE(recorder->statusMessage().startsWith("Failed to start recording: ")) << recorder->statusMessage().toStdString();
  EXPECT_TRUE(recorder->isError());
  EXPECT_TRUE(QDir(folder.path()).isEmpty());
}

}  // namespace
}  // namespace zv
