// One agent turn with real parts: a private PulseAudio daemon where another client plays the
// meeting's participant, the application's state with its conversation manager on that daemon,
// a loopback voice-proxy peer as the service, and the built plug-in loaded in this process,
// whose device is read cycle by cycle on the real host clock, as the audio server reads it.

#include "engine/AudioBridge.h"
#include "engine/ConversationManager.h"
#include "platform/audio/PulseAudioSystem.h"
#include "shared/HostClock.h"
#include "tests/support/PlugInHost.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ScopedRing.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/VoiceProxyPeer.h"

#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zv {
namespace {

using Status = ConversationManager::Status;

constexpr std::uint64_t kMs = 1'000'000;  // host ticks
constexpr double kParticipantHz = 440;
constexpr double kAgentHz = 1000;

using test::pcmTone;

class AgentTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    ::setenv("ZV_RING_NAME", ring.name().c_str(), 1);
    std::string error;
    host = test::PlugInHost::load(ZV_DRIVER_LIBRARY, &error);
    ASSERT_TRUE(host) << error;
    ASSERT_EQ(host->start(), kAudioHardwareNoError);
    ASSERT_EQ(host->startIO(), kAudioHardwareNoError);
    device = std::make_unique<test::LiveCapture>(*host);

    e.defaults.setString(AppSettings::keyBackendURL, peer.backendURL());
    e.defaults.setString(AppSettings::keySessionToken, "tok");
    AppEnvironment env = e.env();
    env.audio = &audio;
    env.ringName = ring.name();
    state = std::make_unique<AppState>(env);
  }
  void TearDown() override {
    state.reset();
    device.reset();
    host.reset();
    ::unsetenv("ZV_RING_NAME");
  }

  // Runs the application's event loop and reads the device until `done()` (or the time-out).
  template <class Done>
  bool run(Done done, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      device->poll();
      QTest::qWait(2);
    }
    return true;
  }
  void runFor(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    run([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
  }

  // The meeting audio the peer received, as float samples at 16 kHz.
  std::vector<float> meetingAudio() const {
    QByteArray pcm;
    for (const QJsonObject& m : peer.messages()) {
      pcm += QByteArray::fromBase64(m.value("user_audio_chunk").toString().toLatin1());
    }
    std::vector<std::int16_t> samples(std::size_t(pcm.size()) / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = qFromLittleEndian<qint16>(pcm.constData() + 2 * i);
    return test::toFloat(samples);
  }
  // The amplitude of `frequency` in the last `frames` the device delivered.
  double deviceAmplitude(double frequency, std::size_t frames = 4800) const {
    const auto& s = device->samples;
    if (s.size() < frames) return 0;
    return test::amplitudeAt(std::span(s).last(frames), 48000, frequency);
  }
  // Index of the last frame the device delivered that is not exactly zero, at or after `from`.
  // Exactly: a tone's sample at a zero crossing is tiny but still the tone.
  std::optional<std::size_t> lastSound(std::size_t from) const {
    for (std::size_t i = device->samples.size(); i > from; --i) {
      if (device->samples[i - 1] != 0.0f) return i - 1;
    }
    return std::nullopt;
  }
  void sendReply(double seconds, std::int64_t firstID) {
    // As the service sends it: quarter-second chunks, faster than they play.
    for (int i = 0; i < int(seconds * 4); ++i) peer.sendAudio(pcmTone(kAgentHz, 0.5, 4000), firstID + i);
  }

  test::PrivatePulseAudio daemon;
  PulseAudioSystem audio{{.server = daemon.server()}};
  test::ScopedRing ring;
  std::unique_ptr<test::PlugInHost> host;
  std::unique_ptr<test::LiveCapture> device;
  test::VoiceProxyPeer peer;
  test::TestEnvironment e;
  std::unique_ptr<AppState> state;
};

TEST_F(AgentTurnTest, TheParticipantReachesTheServiceAndTheAgentsReplyReachesTheVirtualMicrophone) {
  ConversationManager& conversation = state->conversation();
  state->setMicMode(AppState::MicMode::agent);
  ASSERT_TRUE(run([&] { return peer.connectionCount() == 1; }));
  peer.sendMetadata(QStringLiteral("conv-e2e"));
  ASSERT_TRUE(run([&] { return conversation.status() == Status::active(QStringLiteral("conv-e2e")); }));
  ASSERT_TRUE(run([&] { return conversation.isCapturing(); }));

  // The participant speaks: their tone reaches the service as meeting audio.
  auto participant = daemon.playTone(kParticipantHz, 0.5, 30);
  ASSERT_TRUE(run([&] {
    const auto heard = meetingAudio();
    return heard.size() >= 8000 && test::amplitudeAt(std::span(heard).last(8000), 16000, kParticipantHz) > 0.4;
  })) << "meeting audio received: " << meetingAudio().size() << " samples";

  // The agent answers; its voice comes out of the virtual microphone, and nothing of the
  // participant does.
  const std::size_t beforeReply = device->samples.size();
  peer.sendUserTranscript(QStringLiteral("How is the release going?"));
  peer.sendAgentResponse(QStringLiteral("On track for Friday."));
  sendReply(1, 1);
  ASSERT_TRUE(run([&] { return deviceAmplitude(kAgentHz) > 0.45; }));
  runFor(200);  // well inside the reply
  EXPECT_NEAR(deviceAmplitude(kAgentHz), 0.5, 0.02);
  EXPECT_LT(deviceAmplitude(kParticipantHz), 0.01);
  EXPECT_EQ(conversation.lastTranscript(), "How is the release going?");
  EXPECT_EQ(conversation.lastAgentResponse(), "On track for Friday.");
  EXPECT_GT(device->samples.size(), beforeReply);

  // While the agent speaks, the meeting's audio is held back (the window's clock is the test's).
  const auto chunksWhileSpeaking = peer.messages().size();
  runFor(200);
  EXPECT_EQ(peer.messages().size(), chunksWhileSpeaking);

  // A long reply, cut by the service: the device falls silent within the 200 ms lead, and the
  // meeting's audio flows again.
  sendReply(5, 10);
  ASSERT_TRUE(run([&] { return deviceAmplitude(kAgentHz) > 0.45; }));
  const std::size_t beforeCut = device->samples.size();
  peer.sendInterruption(29);
  ASSERT_TRUE(run([&] { return !conversation.agentSpeakingUntil(); }));
  const std::uint64_t cut = hostTimeNow();
  runFor(500);
  const auto last = lastSound(beforeCut);
  ASSERT_TRUE(last);
  EXPECT_LE(device->hostTimes[*last], cut + 200 * kMs + 2 * kMs);
  EXPECT_GE(device->samples.size() - *last, 250u * 48) << "and it stays silent";
  EXPECT_GT(peer.messages().size(), chunksWhileSpeaking);

  // Silence mode: the conversation ends and the device gives zeros.
  sendReply(5, 30);
  ASSERT_TRUE(run([&] { return deviceAmplitude(kAgentHz) > 0.45; }));
  const std::size_t beforeSilence = device->samples.size();
  state->setMicMode(AppState::MicMode::silence);
  ASSERT_TRUE(run([&] { return conversation.status() == Status::idle() && !conversation.isCapturing(); }));
  const std::uint64_t silenced = hostTimeNow();
  runFor(500);
  const auto lastAgent = lastSound(beforeSilence);
  ASSERT_TRUE(lastAgent);
  EXPECT_LE(device->hostTimes[*lastAgent], silenced + 200 * kMs + 2 * kMs);
  EXPECT_GE(device->samples.size() - *lastAgent, 250u * 48) << "and it stays silent";
  EXPECT_TRUE(peer.waitForDisconnect());

  participant->kill();
  participant->waitForFinished(1000);
}

}  // namespace
}  // namespace zv
