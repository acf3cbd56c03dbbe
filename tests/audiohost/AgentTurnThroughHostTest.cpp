// One agent turn through the whole product: the application's state in agent mode against a
// loopback voice-proxy peer, the audio host that the application's supervisor starts (the built
// host serving the built plug-in), and parec recording the reply from the "Zorvane" source of a
// private PulseAudio daemon, as a meeting application would.

#include "core/AppState.h"
#include "core/AudioHostSupervisor.h"
#include "engine/ConversationManager.h"
#include "platform/audio/PulseAudioSystem.h"
#include "shared/AudioHostLock.h"
#include "tests/audiohost/HostEnvironment.h"
#include "tests/audiohost/SoundServerRig.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/VoiceProxyPeer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace zv {
namespace {

constexpr double kAgentHz = 1000;

class AgentTurnThroughHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    host.emplace(daemon.server(), ring.name(), ZV_DRIVER_BUNDLE_DIR);

    e.defaults.setString(AppSettings::keyBackendURL, peer.backendURL());
    e.defaults.setString(AppSettings::keySessionToken, "tok");
    AppEnvironment env = e.env();
    env.audio = &audio;
    env.ringName = ring.name();
    state = std::make_unique<AppState>(env);

    supervisor = std::make_unique<AudioHostSupervisor>(AudioHostSupervisor::Options{
        .program = ZV_AUDIO_HOST,
        .plugInFolder = host->path("plugins"),
        .lockPath = audioHostLockPath(),
        .managedBySystemd = [] { return false; }});
    supervisor->start();
    ASSERT_NE(supervisor->hostPid(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::serverListsSource(daemon.server(), "Zorvane"); }, 10000));
  }
  void TearDown() override {
    recorder.reset();
    supervisor.reset();
    state.reset();
    host.reset();  // ends the host, which outlives its supervisor by design
  }

  double recordedAmplitude(double frequency, std::size_t frames = 4800) {
    const auto& s = recorder->samples();
    return s.size() < frames ? 0 : test::amplitudeAt(std::span(s).last(frames), 48000, frequency);
  }

  test::PrivatePulseAudio daemon;
  PulseAudioSystem audio{{.server = daemon.server()}};
  test::ScopedRing ring;
  std::optional<test::HostEnvironment> host;
  test::VoiceProxyPeer peer;
  test::TestEnvironment e;
  std::unique_ptr<AppState> state;
  std::unique_ptr<AudioHostSupervisor> supervisor;
  std::unique_ptr<test::Recorder> recorder;
};

TEST_F(AgentTurnThroughHostTest, TheAgentsReplyIsRecordedFromTheZorvaneSource) {
  // The meeting application picks the microphone: the device's IO starts.
  recorder = std::make_unique<test::Recorder>(daemon.server(), "Zorvane");
  ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->samples().size() >= 4800; }, 10000));

  ConversationManager& conversation = state->conversation();
  state->setMicMode(AppState::MicMode::agent);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == 1; }, 10000));
  peer.sendMetadata(QStringLiteral("conv-host"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return conversation.status() == ConversationManager::Status::active(QStringLiteral("conv-host")); },
      10000));
  EXPECT_LT(recordedAmplitude(kAgentHz), 0.01) << "silence before the reply";

  // Two seconds of the agent's voice, in quarter-second chunks as the service sends them.
  for (int i = 0; i < 8; ++i) peer.sendAudio(test::pcmTone(kAgentHz, 0.5, 4000), i + 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return recordedAmplitude(kAgentHz) > 0.45; }, 10000))
      << "recorded " << recorder->samples().size() << " frames";
  // Well inside the reply, the recording carries it whole: every 100 ms holds the tone at its level.
  QTest::qWait(500);
  const auto& s = recorder->samples();
  ASSERT_GE(s.size(), 4800u * 5);
  for (std::size_t end = s.size(); end > s.size() - 4800 * 5; end -= 4800) {
    EXPECT_NEAR(test::amplitudeAt(std::span(s).subspan(end - 4800, 4800), 48000, kAgentHz), 0.5, 0.02);
  }

  // The mode goes back to silence: the conversation ends and the source falls silent.
  state->setMicMode(AppState::MicMode::silence);
  ASSERT_TRUE(QTest::qWaitFor([&] { return conversation.status() == ConversationManager::Status::idle(); }, 10000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return test::rms(std::span(recorder->samples()).last(4800)) == 0; }, 5000));
}

}  // namespace
}  // namespace zv
