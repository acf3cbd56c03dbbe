// The self-test against a private PulseAudio daemon: its sine source is the microphone, a second
// source named like the virtual microphone is the default input, and its null sink is the output.

#include "engine/SelfTest.h"

#include "model/AppSettings.h"
#include "model/ProfilesStore.h"
#include "platform/audio/PulseAudioSystem.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/http/HttpClient.h"
#include "platform/tasks/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OutputListener.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/VoiceProxyPeer.h"

#include <QJsonObject>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>

namespace zv {
namespace {

using Status = SelfTest::Status;

// The stand-in for the virtual microphone: the default input, at another frequency than the
// real microphone's 440 Hz.
constexpr double kVirtualMicFrequency = 1000;

// The self-test never asks for voices here.
class NoHttpClient final : public HttpClient {
 public:
  void send(const HttpRequest&, QObject*, Done) override { ADD_FAILURE() << "unexpected request"; }
};

// A wall clock that only the test moves, safe to read from the microphone's tap thread.
class SharedManualClock final : public Clock {
 public:
  double now() const override { return now_.load(); }
  void advance(double seconds) { now_.store(now_.load() + seconds); }

 private:
  std::atomic<double> now_{1'700'000'000.0};
};

class SelfTestPulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    ASSERT_TRUE(daemon.addDefaultSource("Zorvane", kVirtualMicFrequency));
    audio = std::make_unique<PulseAudioSystem>(PulseAudioSystem::Options{.server = daemon.server()});
    settings.setBackendURL(peer.backendURL());
    settings.setSessionToken("tok");
    selfTest = std::make_unique<SelfTest>(settings, profiles, http, audio.get(), clock);
  }

  void activate() {
    selfTest->start();
    ASSERT_TRUE(peer.waitForConnection());
    ASSERT_TRUE(peer.waitForMessages(1));
    peer.sendMetadata(QStringLiteral("conv-1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest->status() == Status::active(); }, 5000));
    ASSERT_TRUE(selfTest->micRunning());
  }

  // The user-audio chunks the peer has received, as samples.
  std::vector<std::vector<std::int16_t>> chunks() const {
    std::vector<std::vector<std::int16_t>> out;
    for (const QJsonObject& m : peer.messages()) {
      if (!m.contains("user_audio_chunk")) continue;
      const QByteArray bytes = QByteArray::fromBase64(m["user_audio_chunk"].toString().toLatin1());
      std::vector<std::int16_t> samples(std::size_t(bytes.size() / 2));
      for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
      out.push_back(std::move(samples));
    }
    return out;
  }
  bool waitForChunks(std::size_t count, int timeoutMs = 10000) {
    return QTest::qWaitFor([&] { return chunks().size() >= count; }, timeoutMs);
  }

  test::LogCapture log;
  MemoryDefaultsStore defaults;
  NoHttpClient http;
  test::PrivatePulseAudio daemon{{.sourceRate = 48000, .sourceFrequency = 440}};
  std::unique_ptr<PulseAudioSystem> audio;
  test::VoiceProxyPeer peer;
  AppSettings settings{defaults};
  ProfilesStore profiles{defaults};
  SharedManualClock clock;
  std::unique_ptr<SelfTest> selfTest;
};

TEST_F(SelfTestPulseTest, TheRealMicrophoneReachesThePeerInWholeTenMillisecondFrames) {
  activate();
  EXPECT_TRUE(log.contains("self-test forced input device id=")) << log.text().toStdString();
  EXPECT_TRUE(log.contains("self-test mic input fmt sr=48000.000000 ch=1"));
  EXPECT_TRUE(selfTest->hasEchoCanceller());
  ASSERT_TRUE(waitForChunks(40));

  // 20 ms buffers at 48 kHz are 320 samples at 16 kHz: what goes out is cut to whole 160-sample
  // frames, the rest carried to the next chunk, so each message carries 10-30 ms.
  std::vector<float> sent;
  const auto all = chunks();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& chunk = all[i];
    EXPECT_EQ(chunk.size() % SelfTest::kFrameSamples, 0u) << chunk.size();
    if (i > 0) {  // the first may be shorter by the resampler's delay
      EXPECT_GE(chunk.size(), 160u);
      EXPECT_LE(chunk.size(), 480u);
    }
    const auto f = test::toFloat(chunk);
    sent.insert(sent.end(), f.begin(), f.end());
  }
  // The sine source, not the default input (the stand-in for the virtual microphone at 1000 Hz).
  const auto tail = std::span<const float>(sent).last(8000);
  const double real = test::amplitudeAt(tail, 16000, 440);
  const double virtualMic = test::amplitudeAt(tail, 16000, kVirtualMicFrequency);
  EXPECT_GT(real, 0.01);
  EXPECT_GT(real, 20 * virtualMic) << real << " " << virtualMic;
}

TEST_F(SelfTestPulseTest, TheAgentPlaysOnTheDefaultOutputAndHoldsTheMicrophoneBack) {
  // Another program's view of the output: our capture, under another application id, records the
  // self-test's playback stream like any other.
  test::OutputListener listener(daemon.server());
  const AudioStatus listening = listener.start();
  ASSERT_TRUE(listening.ok()) << listening.error;

  activate();
  ASSERT_TRUE(waitForChunks(2));

  // 0.4 s of a 700 Hz tone from the agent; the test's clock stands still meanwhile.
  peer.sendAudio(test::pcmTone(700, 0.5, 6400), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("agent audio chunk bytes=12800 seconds=0.400"); }, 5000));
  // The gate is shut from here on, but chunks sent before it may still be on their way to the peer
  // (20 ms chunks, several in flight in a slow build): count once they have all arrived.
  std::size_t held = chunks().size();
  for (int quiet = 0, tries = 0; quiet < 4 && tries < 100; ++tries) {
    QTest::qWait(50);
    const std::size_t now = chunks().size();
    quiet = now == held ? quiet + 1 : 0;
    held = now;
  }

  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.heardAt(700) > 0.3; }, 5000)) << "the tone was not played";
  ASSERT_TRUE(QTest::qWaitFor([&] { return listener.heardAt(700) < 0.01; }, 5000)) << "the tone did not end";
  // The microphone ran all along, but nothing went out while the agent spoke, nor after it
  // within the speaker hold.
  EXPECT_EQ(chunks().size(), held);

  // The exact hold is checked against a fake audio layer; here the clock moves on until chunks go
  // out again (in a slow build, playback-tap buffers of the tone may still be on their way to the
  // main thread, each restarting the hold).
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        clock.advance(0.1);
        return chunks().size() > held;
      },
      20000));
  listener.stop();
}

}  // namespace
}  // namespace zv
