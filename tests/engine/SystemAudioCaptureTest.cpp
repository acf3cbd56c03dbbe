#include "engine/SystemAudioCapture.h"

#include "platform/audio/PulseAudioSystem.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ToneAnalysis.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace zv {
namespace {

using test::FakeAudioSystem;

const AudioFormat kMono48k{48000, 1, SampleFormat::float32};

template <class T>
std::span<const std::byte> bytesOf(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

void drain() { QCoreApplication::processEvents(); }

// A capture whose chunks are collected as 16-bit samples.
struct Collected {
  explicit Collected(SystemAudioCapture& c) {
    c.onAudio = [this](QByteArray chunk) {
      ++chunks;
      sizes.push_back(std::size_t(chunk.size() / 2));
      const auto* p = reinterpret_cast<const std::int16_t*>(chunk.constData());
      samples.insert(samples.end(), p, p + chunk.size() / 2);
    };
  }
  int chunks = 0;
  std::vector<std::size_t> sizes;  // samples per chunk
  std::vector<std::int16_t> samples;
};

// Starts and returns the outcome.
AudioStatus startNow(SystemAudioCapture& capture) {
  std::optional<AudioStatus> outcome;
  capture.start([&](AudioStatus s) { outcome = s; });
  EXPECT_FALSE(outcome) << "start completes in a later main-thread task";
  if (!QTest::qWaitFor([&] { return outcome.has_value(); }, 10000)) return AudioStatus::failure("no outcome");
  return *outcome;
}

TEST(SystemAudioCapture, BuffersBecome16kMonoPcmThroughOneConverterPerFormat) {
  FakeAudioSystem fake;
  SystemAudioCapture capture(&fake);
  Collected got(capture);
  ASSERT_TRUE(startNow(capture).ok());

  // One second at 48 kHz float in 10 ms buffers, then one at 44.1 kHz int16.
  const auto tone = test::sine(1000, 0.5, 48000, 48000);
  for (std::size_t at = 0; at < tone.size(); at += 480) {
    fake.deliver(kMono48k, bytesOf(std::vector<float>(tone.begin() + long(at), tone.begin() + long(at + 480))));
  }
  drain();
  const std::size_t first = got.samples.size();
  EXPECT_NEAR(double(first), 16000, 200);
  // The same samples as one conversion of the whole second: history carried across buffers.
  auto whole = SampleRateConverter::create(kMono48k, {16000, 1, SampleFormat::int16});
  std::vector<std::int16_t> expected;
  whole->convertBuffer(bytesOf(tone), expected);
  EXPECT_EQ(got.samples, expected);

  std::vector<std::int16_t> pcm;
  for (float s : test::sine(1000, 0.5, 44100, 44100)) pcm.push_back(std::int16_t(std::lrint(s * 32767)));
  for (std::size_t at = 0; at < pcm.size(); at += 441) {
    fake.deliver({44100, 1, SampleFormat::int16},
                 bytesOf(std::vector<std::int16_t>(pcm.begin() + long(at), pcm.begin() + long(at + 441))));
  }
  drain();
  const auto second = test::toFloat(std::span(got.samples).subspan(first + 4000));
  EXPECT_NEAR(double(got.samples.size() - first), 16000, 300);  // a new converter: its delay again
  EXPECT_NEAR(test::amplitudeAt(second, 16000, 1000), 0.5, 0.01);
}

TEST(SystemAudioCapture, BuffersItCannotReadAreDroppedSilently) {
  struct Row {
    const char* name;
    AudioFormat format;
    std::size_t bytes;
  };
  const Row rows[] = {
      {"stereo", {48000, 2, SampleFormat::float32}, 3840},
      {"24-bit or other samples", {48000, 1, SampleFormat::other}, 3840},
      {"no rate", {0, 1, SampleFormat::float32}, 3840},
      {"no frames", kMono48k, 0},
      {"less than a frame", kMono48k, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeAudioSystem fake;
    SystemAudioCapture capture(&fake);
    Collected got(capture);
    ASSERT_TRUE(startNow(capture).ok());
    test::LogCapture log;
    fake.deliver(row.format, std::vector<std::byte>(row.bytes, std::byte{0x3f}));
    drain();
    EXPECT_EQ(got.chunks, 0);
    EXPECT_TRUE(log.lines().empty()) << log.text().toStdString();
    // The capture goes on with good buffers.
    fake.deliver(kMono48k, bytesOf(std::vector<float>(4800, 0.25f)));
    drain();
    EXPECT_EQ(got.chunks, 1);
  }
}

TEST(SystemAudioCapture, StartsOnceAndJoinsAPendingStart) {
  FakeAudioSystem fake;
  fake.completeStartsAtOnce = false;
  SystemAudioCapture capture(&fake);
  std::vector<AudioStatus> outcomes;
  capture.start([&](AudioStatus s) { outcomes.push_back(s); });
  capture.start([&](AudioStatus s) { outcomes.push_back(s); });
  EXPECT_EQ(fake.capturesMade, 1);
  fake.completePendingStart();
  ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, 1000));
  EXPECT_TRUE(outcomes[0].ok() && outcomes[1].ok());
  EXPECT_TRUE(capture.isRunning());

  EXPECT_TRUE(startNow(capture).ok());
  EXPECT_EQ(fake.capturesMade, 1);
}

TEST(SystemAudioCapture, AFailedStartPassesTheErrorOnAndTheNextStartTriesAgain) {
  FakeAudioSystem fake;
  fake.captureStartError = "No output device available";
  SystemAudioCapture capture(&fake);
  test::LogCapture log;
  EXPECT_EQ(startNow(capture).error, "No output device available");
  EXPECT_FALSE(capture.isRunning());
  EXPECT_TRUE(log.lines().empty());
  fake.captureStartError.reset();
  EXPECT_TRUE(startNow(capture).ok());
  EXPECT_EQ(fake.capturesMade, 2);

  SystemAudioCapture without(nullptr);
  EXPECT_FALSE(startNow(without).ok());
}

TEST(SystemAudioCapture, StopEndsEverythingEvenWhenThePlatformFailsToStop) {
  FakeAudioSystem fake;
  SystemAudioCapture capture(&fake);
  Collected got(capture);
  ASSERT_TRUE(startNow(capture).ok());
  // Captured before the stop, converted after it: not delivered.
  fake.deliver(kMono48k, bytesOf(std::vector<float>(4800, 0.25f)));
  fake.captureStopError = "device busy";
  test::LogCapture log;
  capture.stop();
  drain();
  EXPECT_EQ(got.chunks, 0);
  EXPECT_FALSE(capture.isRunning());
  EXPECT_TRUE(log.contains("stop capture: device busy", "dev.kelmor.zorvane.SysAudio"));
  capture.stop();
  EXPECT_EQ(fake.capturesStopped, 1);
}

TEST(SystemAudioCapture, AStopWhileStartingCancelsTheStart) {
  FakeAudioSystem fake;
  fake.completeStartsAtOnce = false;
  SystemAudioCapture capture(&fake);
  std::optional<AudioStatus> outcome;
  capture.start([&](AudioStatus s) { outcome = s; });
  capture.stop();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->ok());
  fake.completePendingStart();  // too late: nothing starts
  drain();
  EXPECT_FALSE(capture.isRunning());
}

TEST(SystemAudioCapture, WhenThePlatformStopsTheStreamItLogsAndCanStartAgain) {
  FakeAudioSystem fake;
  SystemAudioCapture capture(&fake);
  ASSERT_TRUE(startNow(capture).ok());
  test::LogCapture log;
  fake.handlers.onStopped("Connection terminated");
  drain();
  EXPECT_FALSE(capture.isRunning());
  EXPECT_TRUE(log.contains("stream stopped: Connection terminated", "dev.kelmor.zorvane.SysAudio"));
  EXPECT_TRUE(startNow(capture).ok());
  EXPECT_EQ(fake.capturesMade, 2);
}

TEST(SystemAudioCapture, QueuedBuffersFindNoOwnerOnceItIsGone) {
  FakeAudioSystem fake;
  int chunks = 0;
  {
    SystemAudioCapture capture(&fake);
    capture.onAudio = [&](QByteArray) { ++chunks; };
    ASSERT_TRUE(startNow(capture).ok());
    fake.deliver(kMono48k, bytesOf(std::vector<float>(4800, 0.25f)));
  }
  drain();
  EXPECT_EQ(chunks, 0);
}

// Against a real sound server: another client's tone arrives, the application's own does not.
TEST(SystemAudioCaptureOnPulseAudio, CapturesOtherClientsButNotTheApplication) {
  test::PrivatePulseAudio daemon;
  ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
  PulseAudioSystem audio({.server = daemon.server()});

  // The application plays 1 kHz for the whole test.
  auto own = audio.makeOutput(kMono48k);
  ASSERT_TRUE(own->start(480, {}).ok());
  own->schedule(test::sine(1000, 0.5, 48000, 48000 * 10));

  SystemAudioCapture capture(&audio);
  Collected got(capture);
  ASSERT_TRUE(startNow(capture).ok());
  auto pacat = daemon.playTone(440, 0.5, 3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.samples.size() >= 16000 * 2; }, 10000));
  own->stop();
  capture.stop();

  // Whole chunks of 10-40 ms (160-640 samples), each its own message to the service; the first may
  // be shorter by what the converter holds back, but never a few samples.
  const auto [fewest, most] = std::minmax_element(got.sizes.begin() + 1, got.sizes.end());
  std::printf("chunks: %.1f per second, %.1f ms on average, first %.1f ms, the others %.1f-%.1f ms\n",
              double(got.chunks) / (double(got.samples.size()) / 16000), double(got.samples.size()) / 16 / got.chunks,
              double(got.sizes.front()) / 16, double(*fewest) / 16, double(*most) / 16);
  EXPECT_GE(got.sizes.front(), 80u);
  EXPECT_GE(*fewest, 160u);
  EXPECT_LE(*most, 640u);

  // The second half: the tone has settled in.
  const auto pcm = test::toFloat(std::span(got.samples).subspan(got.samples.size() / 2));
  EXPECT_NEAR(test::amplitudeAt(pcm, 16000, 440), 0.5, 0.03);
  EXPECT_LT(test::amplitudeAt(pcm, 16000, 1000), 0.01);
  pacat->kill();
  pacat->waitForFinished(1000);
}

// A player that starts while the capture runs, with the large buffer most players keep: its tone
// reaches the agent in one piece, each sample following from the two before it (a sine's
// x[n] = 2 cos(w) x[n-1] - x[n-2]) from the tone's start to its end, with no gap of silence and no
// jump. (The first moment of a new stream is mixed by the server before the capture can attach
// to the stream, so the tone may start a little into the player's.)
TEST(SystemAudioCaptureOnPulseAudio, AStreamArrivesWithoutGaps) {
  constexpr double kFrequency = 440;
  test::PrivatePulseAudio daemon;
  ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
  PulseAudioSystem audio({.server = daemon.server()});
  SystemAudioCapture capture(&audio);
  Collected got(capture);
  ASSERT_TRUE(startNow(capture).ok());
  // The output runs at the capture's pace before the player comes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.samples.size() >= 1600; }, 10000));
  const std::size_t before = got.samples.size();
  auto player = daemon.playTone(kFrequency, 0.5, 2);

  const auto audible = [](std::int16_t s) { return std::abs(s) > 300; };
  const auto toneStart = [&] {
    return std::size_t(std::find_if(got.samples.begin() + long(before), got.samples.end(), audible) -
                       got.samples.begin());
  };
  // The whole tone and a tenth of a second of what follows it.
  ASSERT_TRUE(QTest::qWaitFor([&] { return got.samples.size() >= toneStart() + 16000 * 21 / 10; }, 10000));
  capture.stop();

  const std::size_t start = toneStart();
  const std::size_t end = std::size_t(std::find_if(got.samples.rbegin(), got.samples.rend(), audible).base() -
                                      got.samples.begin());
  ASSERT_GE(end - start, 16000u * 19 / 10) << "the tone is cut short";
  // Its first and last 10 ms ring through the converter's filter.
  const auto tone = test::toFloat(std::span(got.samples).subspan(start + 160, end - start - 320));
  const double c = 2 * std::cos(2 * M_PI * kFrequency / 16000);
  std::vector<double> jumps;  // seconds into the tone
  for (std::size_t n = 2; n < tone.size(); ++n) {
    if (std::abs(tone[n] - (c * tone[n - 1] - tone[n - 2])) > 0.01) jumps.push_back(double(n + 160) / 16000);
  }
  EXPECT_TRUE(jumps.empty()) << jumps.size() << " samples off the tone, the first at " << jumps.front() << " s";
}

// The default output changes during capture, because the user picked another one or because the
// one in use went away: the capture moves to the new default output, still without the
// application's own playback, and goes on without reporting a stop.
TEST(SystemAudioCaptureOnPulseAudio, FollowsTheDefaultOutput) {
  constexpr double kOld = 300;   // on the first output
  constexpr double kNew = 440;   // on the new default output
  constexpr double kOwn = 1000;  // the application's playback, on the new default output
  struct Row {
    const char* name;
    bool removeFirst;
  };
  for (const Row& row : {Row{"another output picked", false}, Row{"the output in use removed", true}}) {
    SCOPED_TRACE(row.name);
    test::PrivatePulseAudio daemon;
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    ASSERT_TRUE(daemon.addSink("zv_test_phones"));
    PulseAudioSystem audio({.server = daemon.server()});
    SystemAudioCapture capture(&audio);
    Collected got(capture);
    std::optional<QString> stopped;
    capture.onStopped = [&](const QString& reason) { stopped = reason; };
    ASSERT_TRUE(startNow(capture).ok());

    // Heard at about full amplitude over the last quarter second.
    const auto hearing = [&](double frequency) {
      if (got.samples.size() < 4000) return false;
      return test::amplitudeAt(test::toFloat(std::span(got.samples).last(4000)), 16000, frequency) > 0.4;
    };
    auto first = daemon.playTone(kOld, 0.5, 30);
    ASSERT_TRUE(QTest::qWaitFor([&] { return hearing(kOld); }, 10000));
    first->kill();
    first->waitForFinished(1000);

    ASSERT_TRUE(row.removeFirst ? daemon.removeSink("zv_test_out") : daemon.setDefaultSink("zv_test_phones"));
    auto own = audio.makeOutput(kMono48k);
    ASSERT_TRUE(own->start(480, {}).ok());
    own->schedule(test::sine(kOwn, 0.5, 48000, 48000 * 30));
    auto next = daemon.playTone(kNew, 0.5, 30);
    // What still plays on the old output is no longer heard.
    auto left = row.removeFirst ? nullptr : daemon.playTone(kOld, 0.5, 30, "zv_test_out");
    ASSERT_TRUE(QTest::qWaitFor([&] { return hearing(kNew); }, 10000)) << daemon.log().toStdString();
    const std::size_t settled = got.samples.size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.samples.size() >= settled + 8000; }, 5000));

    const auto pcm = test::toFloat(std::span(got.samples).last(8000));
    EXPECT_NEAR(test::amplitudeAt(pcm, 16000, kNew), 0.5, 0.03);
    EXPECT_LT(test::amplitudeAt(pcm, 16000, kOwn), 0.01);
    EXPECT_LT(test::amplitudeAt(pcm, 16000, kOld), 0.01);
    EXPECT_TRUE(capture.isRunning());
    EXPECT_FALSE(stopped) << stopped->toStdString();
    capture.stop();
    own->stop();
  }
}

// With nothing left to capture (the server gone, or its last output removed) the capture ends
// and says why, and a new start fails.
TEST(SystemAudioCaptureOnPulseAudio, LosingTheServerOrTheLastOutputEndsCaptureWithAnError) {
  struct Row {
    const char* name;
    std::function<void(test::PrivatePulseAudio&)> lose;
  };
  const Row rows[] = {
      {"server gone", [](test::PrivatePulseAudio& d) { d.kill(); }},
      {"last output removed", [](test::PrivatePulseAudio& d) { ASSERT_TRUE(d.removeSink("zv_test_out")); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::PrivatePulseAudio daemon;
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    PulseAudioSystem audio({.server = daemon.server(), .timeoutMs = 1000});
    SystemAudioCapture capture(&audio);
    Collected got(capture);
    ASSERT_TRUE(startNow(capture).ok());
    ASSERT_TRUE(QTest::qWaitFor([&] { return got.chunks > 0; }, 5000));

    test::LogCapture log;
    row.lose(daemon);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !capture.isRunning(); }, 5000));
    EXPECT_TRUE(log.contains("stream stopped: ", "dev.kelmor.zorvane.SysAudio")) << log.text().toStdString();
    EXPECT_FALSE(startNow(capture).ok());
  }
}

}  // namespace
}  // namespace zv
