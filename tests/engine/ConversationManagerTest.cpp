#include "engine/ConversationManager.h"

#include "engine/AudioBridge.h"
#include "platform/tasks/Scheduler.h"
#include "shared/HostClock.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedRing.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/VoiceProxyPeer.h"

#include <QCoreApplication>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace zv {
namespace {

using Mode = AppState::MicMode;
using Status = ConversationManager::Status;
using test::FakeAudioSystem;

void drain() { QCoreApplication::processEvents(); }

// Output samples the agent's resampler keeps back at the end of what it was given (2.9 ms at
// 48 kHz); they come out with the next chunk.
constexpr double kResamplerHold = 138;

using test::pcmTone;

voiceevent::Audio audioEvent(const QByteArray& pcm, std::int64_t id = 1) {
  return {QString::fromLatin1(pcm.toBase64()), id, pcm};
}

// The whole application state against a fake audio layer and a loopback voice-proxy peer, signed
// in, with the built-in profiles.
struct Rig {
  test::VoiceProxyPeer peer;
  FakeAudioSystem fake;
  test::TestEnvironment e;
  std::unique_ptr<AppState> state;

  explicit Rig(QString token = QStringLiteral("tok")) {
    e.defaults.setString(AppSettings::keyBackendURL, peer.backendURL());
    e.defaults.setString(AppSettings::keySessionToken, token);
    AppEnvironment env = e.env();
    env.audio = &fake;
    state = std::make_unique<AppState>(env);
    drain();
  }

  ConversationManager& conversation() const { return state->conversation(); }
  AudioBridge& bridge() const { return state->audioBridge(); }
  const Status& status() const { return conversation().status(); }

  void setMode(Mode mode) {
    state->setMicMode(mode);
    drain();
  }
  bool waitFor(const Status& s) {
    return QTest::qWaitFor([&] { return status() == s; }, 5000);
  }
  // Agent mode with the service's confirmation, and the capture running.
  bool activate() {
    const int before = peer.connectionCount();
    setMode(Mode::agent);
    if (!QTest::qWaitFor([&] { return peer.connectionCount() > before; }, 5000)) return false;
    peer.sendMetadata(QStringLiteral("conv-1"));
    return waitFor(Status::active(QStringLiteral("conv-1"))) && peer.waitForMessages(1) &&
           QTest::qWaitFor([&] { return conversation().isCapturing(); }, 5000);
  }
  // 100 ms of captured audio, as the capture's thread would hand it over (48 kHz float); enough
  // to come out of the capture's resampler.
  void capture(float value = 0.25f) {
    const std::vector<float> buffer(4800, value);
    fake.deliver({48000, 1, SampleFormat::float32}, std::as_bytes(std::span(buffer)));
    drain();
  }
  std::optional<QString> query(const QString& name) const {
    for (const auto& [k, v] : peer.queryItems()) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
  int liveCaptures() const { return fake.capturesMade - fake.capturesStopped; }
};

TEST(ConversationManagerStart, IsRefusedWithoutATokenOrAProfile) {
  struct Row {
    const char* name;
    QString token;
    bool profiles;
    Status expected;
    Status afterSignIn;  // once a session token is stored in agent mode
  };
  const Row rows[] = {
      {"no token", "", true, Status::noToken(), Status::connecting()},
      {"neither token nor profile", "", false, Status::noToken(), Status::noProfile()},
      {"no profile", "tok", false, Status::noProfile(), Status::noProfile()},
      {"a token of blanks passes", "  ", true, Status::connecting(), Status::connecting()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.token);
    if (!row.profiles) {
      while (!rig.state->profiles().profiles().empty()) {
        const QUuid id = rig.state->profiles().profiles().front().id;  // remove() reads it after erasing
        rig.state->profiles().remove(id);
      }
    }
    rig.setMode(Mode::agent);
    EXPECT_EQ(rig.status(), row.expected);
    if (row.expected.kind == Status::Kind::connecting) {
      EXPECT_TRUE(rig.peer.waitForConnection());
      continue;
    }
    EXPECT_EQ(rig.fake.capturesMade, 0);
    EXPECT_EQ(rig.conversation().client().state(), VoiceProxyClient::State::ended()) << "only the launch stop";

    // Choosing agent mode again changes nothing; a sign-in completed in agent mode starts the
    // conversation that was refused for want of it.
    rig.setMode(Mode::agent);
    rig.conversation().start();
    EXPECT_EQ(rig.status(), row.expected);
    EXPECT_EQ(rig.fake.capturesMade, 0);
    rig.state->settings().setSessionToken("tok");
    drain();
    EXPECT_EQ(rig.status(), row.afterSignIn);
    if (row.afterSignIn.kind == Status::Kind::connecting) {
      ASSERT_TRUE(rig.peer.waitForConnection());
      EXPECT_EQ(rig.query("token"), "tok");
      ASSERT_TRUE(QTest::qWaitFor([&] { return rig.conversation().isCapturing(); }, 5000));
      EXPECT_EQ(rig.liveCaptures(), 1);
    }
    // Leaving agent mode clears the refusal.
    rig.setMode(Mode::silence);
    EXPECT_EQ(rig.status(), Status::idle());
  }

  // Signed in while in another mode, nothing starts; a refresh of a live session's token
  // restarts nothing.
  Rig rig(QString{});
  rig.state->settings().setSessionToken("tok");
  drain();
  EXPECT_EQ(rig.status(), Status::idle());
  ASSERT_TRUE(rig.activate());
  rig.state->settings().setSessionToken("tok-2");
  drain();
  QTest::qWait(50);
  EXPECT_EQ(rig.peer.connectionCount(), 1);
  EXPECT_EQ(rig.status(), Status::active(QStringLiteral("conv-1")));
}

TEST(ConversationManagerStart, OpensTheConversationWithTheProfileAndVoiceAndFollowsTheClient) {
  Rig rig;
  test::LogCapture log;
  const Profile profile = *rig.state->profiles().active();
  rig.setMode(Mode::agent);
  EXPECT_EQ(rig.status(), Status::connecting());
  ASSERT_TRUE(rig.peer.waitForConnection());
  EXPECT_EQ(rig.query("token"), "tok");
  EXPECT_EQ(rig.query("profile"), profile.name);
  EXPECT_EQ(rig.query("system_prompt"), profile.systemPrompt);
  EXPECT_EQ(rig.query("voice_id"), profile.voiceID);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.conversation().isCapturing(); }, 5000));

  rig.peer.sendMetadata(QStringLiteral("conv-1"));
  ASSERT_TRUE(rig.waitFor(Status::active(QStringLiteral("conv-1"))));
  EXPECT_TRUE(log.contains("conversation conv-1", "dev.kelmor.zorvane.Conversation"));

  // Meeting audio goes out as chunks; transcripts come back.
  rig.capture();
  ASSERT_TRUE(rig.peer.waitForMessages(2));
  EXPECT_TRUE(rig.peer.messages()[1].contains("user_audio_chunk"));
  rig.peer.sendUserTranscript(QStringLiteral("hello there"));
  rig.peer.sendAgentResponse(QStringLiteral("hi"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.conversation().lastAgentResponse() == "hi"; }, 5000));
  EXPECT_EQ(rig.conversation().lastTranscript(), "hello there");

  // Leaving agent mode ends both and empties the ring writer's queue; the texts stay.
  rig.bridge().push(std::vector<float>(100, 0.5f));
  rig.setMode(Mode::real);
  EXPECT_EQ(rig.status(), Status::idle());
  EXPECT_FALSE(rig.conversation().isCapturing());
  EXPECT_EQ(rig.bridge().queuedSamples(), 0u);
  ASSERT_TRUE(rig.peer.waitForDisconnect());
  EXPECT_EQ(rig.peer.clientCloseCode(), 1001);
  EXPECT_EQ(rig.conversation().lastTranscript(), "hello there");

  // The meeting voice goes before the profile's.
  rig.state->settings().setMeetingVoiceID(QStringLiteral("voice-9"));
  rig.setMode(Mode::agent);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connectionCount() == 2; }, 5000));
  EXPECT_EQ(rig.query("voice_id"), "voice-9");
}

TEST(ConversationManagerStart, ConnectionFailuresShowTheClientsText) {
  struct Row {
    const char* name;
    QString backend;
  };
  const Row rows[] = {{"bad address", "not an address"}, {"refused", "ws://127.0.0.1:1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.state->settings().setBackendURL(row.backend);
    rig.setMode(Mode::agent);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.status().kind == Status::Kind::error; }, 5000));
    EXPECT_EQ(rig.status().message, rig.conversation().client().state().message);
    EXPECT_FALSE(rig.status().message.isEmpty());
    EXPECT_EQ(rig.fake.capturesMade, 0) << "no conversation, no capture";
  }
}

TEST(ConversationManagerStart, CaptureStartsOnlyOnceTheInitiationHasGoneOut) {
  Rig rig;
  rig.peer.neverAnswerHandshake();
  rig.setMode(Mode::agent);
  QTest::qWait(100);
  EXPECT_EQ(rig.status(), Status::connecting());
  EXPECT_EQ(rig.fake.capturesMade, 0) << "nothing is captured while the handshake is held back";

  // Handshake answered: the initiation is the first message, and the capture follows it.
  rig.peer.answerHandshake();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.conversation().isCapturing(); }, 5000));
  ASSERT_TRUE(rig.peer.waitForMessages(1));
  EXPECT_EQ(rig.peer.messages()[0]["type"], "conversation_initiation_client_data");
  rig.capture();
  ASSERT_TRUE(rig.peer.waitForMessages(2));
  EXPECT_TRUE(rig.peer.messages()[1].contains("user_audio_chunk"));

  // Leaving agent mode during a held handshake does not wait for its time-out: the connection
  // ends at once and no capture ever starts.
  rig.setMode(Mode::silence);
  rig.peer.neverAnswerHandshake();
  rig.setMode(Mode::agent);
  QTest::qWait(50);
  rig.setMode(Mode::silence);
  EXPECT_EQ(rig.status(), Status::idle());
  EXPECT_EQ(rig.fake.capturesMade, 1);
  EXPECT_EQ(rig.liveCaptures(), 0);
}

TEST(ConversationManagerStart, ACaptureThatFailsEndsTheConnectionBeforeTheErrorIsShown) {
  Rig rig;
  rig.fake.completeStartsAtOnce = false;
  rig.fake.captureStartError = "Screen capture denied";
  test::LogCapture log;
  rig.setMode(Mode::agent);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.fake.capturesMade == 1; }, 5000));
  std::vector<Status> seen;
  QObject::connect(&rig.conversation(), &ConversationManager::statusChanged, &rig.conversation(),
                   [&] { seen.push_back(rig.status()); });
  rig.fake.completePendingStart();
  drain();

  const Status error = Status::error(QString::fromLatin1(ConversationManager::kCaptureFailedMessage));
  ASSERT_EQ(rig.status(), error);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Status::idle()) << "the disconnect comes first";
  EXPECT_TRUE(log.contains("system audio start failed: Screen capture denied", "dev.kelmor.zorvane.Conversation"));
  EXPECT_TRUE(rig.peer.waitForDisconnect());
  rig.peer.sendMetadata(QStringLiteral("late"));
  QTest::qWait(50);
  EXPECT_EQ(rig.status(), error);

  // The next attempt starts from scratch.
  rig.fake.captureStartError.reset();
  rig.fake.completeStartsAtOnce = true;
  rig.setMode(Mode::silence);
  ASSERT_TRUE(rig.activate());
  EXPECT_TRUE(rig.conversation().isCapturing());
}

TEST(ConversationManagerStart, ACaptureThatThePlatformEndsEndsTheConversation) {
  Rig rig;
  ASSERT_TRUE(rig.activate());
  rig.fake.handlers.onStopped("Connection terminated");
  drain();
  EXPECT_EQ(rig.status(), Status::error("System audio capture stopped: Connection terminated"));
  EXPECT_TRUE(rig.peer.waitForDisconnect());
  EXPECT_EQ(rig.liveCaptures(), 0);
}

TEST(ConversationManagerStart, AConversationThatTheServiceEndsStopsTheCaptureAtOnceAndShowsWhy) {
  struct Row {
    const char* name;
    std::function<void(test::VoiceProxyPeer&)> end;
  };
  const Row rows[] = {
      {"closed", [](test::VoiceProxyPeer& p) { p.close(1011, QStringLiteral("server going away")); }},
      {"connection dropped", [](test::VoiceProxyPeer& p) { p.die(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    ASSERT_TRUE(rig.activate());
    row.end(rig.peer);
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.status().kind == Status::Kind::error; }, 5000));
    const Status ended = rig.status();
    EXPECT_FALSE(ended.message.isEmpty());
    EXPECT_FALSE(rig.conversation().isCapturing()) << "nothing of the desktop is recorded without a conversation";
    EXPECT_EQ(rig.liveCaptures(), 0);
    EXPECT_EQ(rig.status(), ended);

    // Agent mode again, through silence, opens a new conversation with a capture of its own.
    rig.setMode(Mode::silence);
    ASSERT_TRUE(rig.activate());
    EXPECT_EQ(rig.peer.connectionCount(), 2);
    EXPECT_EQ(rig.liveCaptures(), 1);
  }
}

TEST(ConversationManagerStart, ModeFlappingNeverRunsTwoCapturesNorEndsTheNewConversation) {
  Rig rig;
  rig.fake.completeStartsAtOnce = false;
  // Each change handled before the next, the first start still waiting for its handshake: the
  // stop ends that connection instead of waiting, and the second start opens its own.
  rig.setMode(Mode::agent);
  rig.setMode(Mode::silence);
  rig.setMode(Mode::agent);
  EXPECT_EQ(rig.fake.capturesMade, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.fake.capturesMade == 1; }, 5000));

  // Again while that start waits for its capture: the stop waits for it, then the next start.
  rig.setMode(Mode::silence);
  rig.setMode(Mode::agent);
  EXPECT_EQ(rig.fake.capturesMade, 1) << "the second start waits for the stop, which waits for the first";
  rig.fake.completePendingStart();
  drain();
  EXPECT_EQ(rig.liveCaptures(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.fake.capturesMade == 2; }, 5000));
  EXPECT_EQ(rig.liveCaptures(), 1);
  rig.fake.completePendingStart();
  drain();
  EXPECT_TRUE(rig.conversation().isCapturing());
  rig.peer.sendMetadata(QStringLiteral("conv-2"));
  ASSERT_TRUE(rig.waitFor(Status::active(QStringLiteral("conv-2"))));

  // All three before any is handled: the conversation that runs goes on untouched.
  const int connections = rig.peer.connectionCount();
  rig.state->setMicMode(Mode::silence);
  rig.state->setMicMode(Mode::agent);
  drain();
  QTest::qWait(50);
  EXPECT_EQ(rig.status(), Status::active(QStringLiteral("conv-2")));
  EXPECT_EQ(rig.peer.connectionCount(), connections);
  EXPECT_EQ(rig.fake.capturesMade, 2);
}

TEST(ConversationManagerStart, AVoiceOrProfileChangeRestartsOnlyInAgentMode) {
  Rig rig;
  ProfilesStore& profiles = rig.state->profiles();
  AppSettings& settings = rig.state->settings();

  settings.setMeetingVoiceID(QStringLiteral("voice-1"));
  profiles.setActive(profiles.profiles()[1].id);
  drain();
  EXPECT_EQ(rig.peer.connectionCount(), 0);

  ASSERT_TRUE(rig.activate());
  rig.peer.sendUserTranscript(QStringLiteral("question"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !rig.conversation().lastTranscript().isEmpty(); }, 5000));
  rig.conversation().handleServerEvent(audioEvent(pcmTone(300, 0.5, 1600)));
  ASSERT_TRUE(rig.conversation().agentSpeakingUntil());

  settings.setMeetingVoiceID(QStringLiteral("voice-2"));
  drain();
  EXPECT_EQ(rig.status(), Status::connecting());
  EXPECT_TRUE(rig.conversation().lastTranscript().isEmpty());
  EXPECT_FALSE(rig.conversation().agentSpeakingUntil());
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connectionCount() == 2; }, 5000));
  EXPECT_EQ(rig.query("voice_id"), "voice-2");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.conversation().isCapturing(); }, 5000));
  EXPECT_EQ(rig.liveCaptures(), 1);

  // Editing the active profile restarts nothing; choosing another one does.
  Profile edited = *profiles.active();
  edited.name = QStringLiteral("Renamed");
  profiles.update(edited);
  settings.setMeetingVoiceID(QStringLiteral("voice-2"));  // the same value again
  drain();
  QTest::qWait(50);
  EXPECT_EQ(rig.peer.connectionCount(), 2);

  settings.setMeetingVoiceID(std::nullopt);
  drain();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connectionCount() == 3; }, 5000));
  const Profile other = profiles.profiles()[0];
  profiles.setActive(other.id);
  drain();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connectionCount() == 4; }, 5000));
  EXPECT_EQ(rig.query("profile"), other.name);
  EXPECT_EQ(rig.query("system_prompt"), other.systemPrompt);
  EXPECT_EQ(rig.query("voice_id"), other.voiceID);
}

// ---- Agent audio

class AgentAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.activate()); }

  ConversationManager& conv() { return rig.conversation(); }
  double now() const { return rig.e.clock.now(); }

  // Sends a captured chunk of distinct content; whether it reached the peer.
  bool chunkReachesPeer() {
    const QByteArray chunk = QByteArray::number(++chunkNo_).rightJustified(8, '0');
    const int before = int(rig.peer.messages().size());
    conv().sendUserAudio(chunk);
    const QJsonObject expected = voiceProxyAudioChunkMessage(chunk);
    // A later chunk that does get through shows that this one did not.
    conv().client().send(QJsonObject{{"marker", chunkNo_}});
    if (!rig.peer.waitForMessages(before + 1)) return false;
    return rig.peer.messages()[before] == expected;
  }

  Rig rig;
  int chunkNo_ = 0;
};

TEST_F(AgentAudioTest, TheSpeakingWindowIsTheCurrentChunkPlusOneSecondAndHoldsBackMeetingAudio) {
  const double t = now();
  const QByteArray second = pcmTone(440, 0.5, 16000);  // 32,000 bytes
  conv().handleServerEvent(audioEvent(second, 1));
  conv().handleServerEvent(audioEvent(second, 2));
  ASSERT_EQ(conv().agentSpeakingUntil(), t + 2.0) << "two chunks at once do not add up";

  rig.e.clock.set(t + 1.999);
  EXPECT_FALSE(chunkReachesPeer());
  rig.e.clock.set(t + 2.0);
  EXPECT_TRUE(chunkReachesPeer()) << "a chunk exactly at the window's end is sent";

  // A shorter chunk later never moves the window backwards.
  rig.e.clock.set(t + 0.5);
  conv().handleServerEvent(audioEvent(pcmTone(440, 0.5, 160), 3));
  EXPECT_EQ(conv().agentSpeakingUntil(), t + 2.0);
}

TEST_F(AgentAudioTest, ChunksBecome48kFloatInTheRingWritersQueueAndOnTheMonitorWhenAskedFor) {
  struct Row {
    const char* name;
    QByteArray pcm;
    double window;         // seconds past now
    std::size_t monitored;  // samples scheduled on the monitor
  };
  QByteArray odd = pcmTone(440, 0.5, 1600);
  odd.append('\x7f');
  const Row rows[] = {
      {"a tenth of a second", pcmTone(440, 0.5, 1600), 1.1, 1600},
      {"an odd byte count: the last byte is ignored", odd, 1.1, 1600},
      {"an empty payload", QByteArray(), 1.0, 0},
  };
  rig.state->settings().setMonitorAgentVoice(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rig.bridge().clear();
    rig.fake.playQueue.clear();
    conv().handleServerEvent(audioEvent(row.pcm, 1));
    EXPECT_DOUBLE_EQ(*conv().agentSpeakingUntil(), now() + row.window);
    EXPECT_NEAR(double(rig.bridge().queuedSamples()), 3.0 * double(row.monitored), kResamplerHold);
    EXPECT_EQ(rig.fake.playQueue.size(), row.monitored);
    if (row.monitored) {
      EXPECT_NEAR(rig.fake.playQueue[4], std::sin(2 * M_PI * 440 * 4 / 16000) * 0.5, 1e-4);
    }
    rig.e.clock.advance(10);
  }
}

TEST_F(AgentAudioTest, AReplyReachesTheRingWholeWhenItEndsAndNothingOfItLeaksIntoTheNext) {
  const QByteArray part = pcmTone(440, 0.5, 1600);  // 100 ms: 4800 samples at 48 kHz
  const auto userSpeaks = [this] {
    conv().handleServerEvent(voiceevent::UserTranscript{QStringLiteral("and then?")});
  };
  struct Row {
    const char* name;
    std::function<void()> end;
    std::size_t ring;  // samples in the ring writer's queue after the end
  };
  const Row rows[] = {
      {"the user's next turn", userSpeaks, 9600},
      {"an interruption: the rest of the reply is dropped",
       [this] { conv().handleServerEvent(voiceevent::Interruption{100}); }, 0},
      {"the service ends the conversation",
       [this] {
         rig.peer.close(1000);
         ASSERT_TRUE(QTest::qWaitFor([&] { return rig.status().kind == Status::Kind::error; }, 5000));
       },
       9600},
      {"leaving agent mode", [this] { rig.setMode(Mode::silence); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto activeAndEmpty = [&] {
      if (rig.status().kind != Status::Kind::active) {
        rig.setMode(Mode::silence);
        ASSERT_TRUE(rig.activate());
      }
      rig.bridge().clear();
    };
    activeAndEmpty();
    conv().handleServerEvent(audioEvent(part, 1));
    conv().handleServerEvent(audioEvent(part, 2));
    EXPECT_LT(rig.bridge().queuedSamples(), 9600u) << "the end of the reply is held while it goes on";
    row.end();
    EXPECT_EQ(rig.bridge().queuedSamples(), row.ring);

    // The next reply (or the first of the next conversation) brings its own samples, whole, and
    // nothing of the last one.
    activeAndEmpty();
    conv().handleServerEvent(audioEvent(part, 3));
    userSpeaks();
    EXPECT_EQ(rig.bridge().queuedSamples(), 4800u);
  }
}

TEST_F(AgentAudioTest, AudioThatMustNotPlayChangesNothing) {
  rig.state->settings().setMonitorAgentVoice(true);
  // The user holds the floor with push-to-talk-only on.
  rig.state->setPushToTalkOnly(true);
  rig.state->setPttHeld(true);
  conv().handleServerEvent(audioEvent(pcmTone(440, 0.5, 1600)));
  // (Checked at once: releasing the combination empties the ring writer's queue anyway.)
  EXPECT_FALSE(conv().agentSpeakingUntil());
  EXPECT_EQ(rig.bridge().queuedSamples(), 0u);
  EXPECT_TRUE(rig.fake.playQueue.empty());
  rig.state->setPttHeld(false);
  // Base64 that does not decode, from the service.
  test::LogCapture log;
  rig.peer.send({{"type", "audio"}, {"audio_event", QJsonObject{{"audio_base_64", "@@not base64@@"}, {"event_id", 5}}}});
  rig.peer.sendAgentResponse(QStringLiteral("after"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return conv().lastAgentResponse() == "after"; }, 5000));

  EXPECT_FALSE(conv().agentSpeakingUntil());
  EXPECT_EQ(rig.bridge().queuedSamples(), 0u);
  EXPECT_TRUE(rig.fake.playQueue.empty());

  // Push-to-talk held without push-to-talk-only does not hold the agent back.
  rig.state->setPushToTalkOnly(false);
  rig.state->setPttHeld(true);
  conv().handleServerEvent(audioEvent(pcmTone(440, 0.5, 1600)));
  EXPECT_GT(rig.bridge().queuedSamples(), 0u);
}

TEST_F(AgentAudioTest, AnInterruptionEmptiesTheQueueAndTheMonitorAndEndsTheWindow) {
  rig.state->settings().setMonitorAgentVoice(true);
  rig.peer.sendUserTranscript(QStringLiteral("stop please"));
  rig.peer.sendAudio(pcmTone(440, 0.5, 16000), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.bridge().queuedSamples() > 0; }, 5000));
  ASSERT_FALSE(rig.fake.playQueue.empty());
  EXPECT_FALSE(chunkReachesPeer());

  test::LogCapture log;
  rig.peer.sendInterruption(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !conv().agentSpeakingUntil(); }, 5000));
  EXPECT_EQ(rig.bridge().queuedSamples(), 0u);
  EXPECT_TRUE(rig.fake.playQueue.empty());
  EXPECT_TRUE(log.contains("INTERRUPTION received — agent cut by server VAD", "dev.kelmor.zorvane.Conversation"));
  EXPECT_EQ(conv().lastTranscript(), "stop please");
  EXPECT_TRUE(chunkReachesPeer());

  // The monitor plays the next reply at once.
  rig.peer.sendAudio(pcmTone(440, 0.5, 1600), 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.fake.playQueue.size() == 1600; }, 5000));
}

TEST_F(AgentAudioTest, TurningTheMonitorOffSilencesItWhileTheRingStillGetsEveryChunk) {
  AppSettings& settings = rig.state->settings();
  settings.setMonitorAgentVoice(true);
  conv().handleServerEvent(audioEvent(pcmTone(440, 0.5, 16000)));
  ASSERT_EQ(rig.fake.playQueue.size(), 16000u);
  settings.setMonitorAgentVoice(false);
  drain();
  EXPECT_TRUE(rig.fake.playQueue.empty());
  const std::size_t queued = rig.bridge().queuedSamples();
  conv().handleServerEvent(audioEvent(pcmTone(440, 0.5, 16000)));
  EXPECT_TRUE(rig.fake.playQueue.empty());
  EXPECT_GT(rig.bridge().queuedSamples(), queued);

  // Turning it on again does nothing by itself; the next chunk plays.
  settings.setMonitorAgentVoice(true);
  drain();
  EXPECT_TRUE(rig.fake.playQueue.empty());
  conv().handleServerEvent(audioEvent(pcmTone(440, 0.5, 160)));
  EXPECT_EQ(rig.fake.playQueue.size(), 160u);
}

TEST(ConversationManagerMonitor, AStreamThatFailsToStartIsTriedAgainAtTheNextMonitoredChunk) {
  FakeAudioSystem fake;
  fake.outputStartError = "device busy";
  MemoryDefaultsStore defaults;
  AppSettings settings(defaults);
  settings.setMonitorAgentVoice(true);
  ManualClock clock;
  test::LogCapture log;
  ConversationManager conv({.audio = &fake, .settings = &settings, .clock = clock});
  EXPECT_TRUE(log.contains("monitor engine start: device busy", "dev.kelmor.zorvane.Conversation"));

  conv.handleServerEvent(audioEvent(pcmTone(440, 0.5, 160)));
  EXPECT_TRUE(log.contains("monitor lazy start failed: device busy"));
  EXPECT_TRUE(fake.playQueue.empty());

  fake.outputStartError.reset();
  conv.handleServerEvent(audioEvent(pcmTone(440, 0.5, 160)));
  EXPECT_TRUE(log.contains("monitor engine started lazily"));
  EXPECT_EQ(fake.playQueue.size(), 160u);
}

// ---- The end of a reply

// Two replies with a pause between them, through the manager and a ring writer that follows a
// running device, as the device hears them: each reply whole and at once (its last samples right
// after the rest, none of it after the pause, no silence where a chunk came a little late), and
// the second beginning with its own first sample. The writer ticks every 10 ms; the manager's
// timers run after a tick that falls in the same millisecond.
TEST(ConversationManagerReplyEnd, EachReplyIsHeardWholeAndTheNextBeginsWithItsOwnFirstSample) {
  const QByteArray first = pcmTone(440, 0.5, 9600);   // 600 ms
  const QByteArray second = pcmTone(660, 0.3, 4800);  // 300 ms
  // What the converter makes of each reply alone, its held samples drained.
  const auto converted = [](const QByteArray& pcm) {
    const auto converter = SampleRateConverter::create(ConversationManager::kAgentInputFormat,
                                                       ConversationManager::kAgentOutputFormat);
    std::vector<float> out;
    EXPECT_TRUE(converter->convertBuffer(std::as_bytes(std::span(pcm.constData(), std::size_t(pcm.size()))), out));
    EXPECT_TRUE(converter->drain(out));
    return out;
  };
  const std::vector<float> firstAlone = converted(first);
  const std::vector<float> secondAlone = converted(second);
  ASSERT_EQ(firstAlone.size(), 28800u);

  struct Row {
    const char* name;
    bool userSpeaksBetween;
  };
  const Row rows[] = {{"the user speaks in the pause", true}, {"the agent speaks again by itself", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScopedRing ring;
    const std::uint64_t start = 5'000'000'000;
    int ms = 0;
    AudioBridge bridge({.ringName = ring.name(), .hostClock = [&] { return start + std::uint64_t(ms) * 1'000'000; },
                        .startWriter = false});
    ManualClock clock;
    const double clockStart = clock.now();
    ManualScheduler scheduler;
    ManualMonotonicClock replyClock;
    ConversationManager conv({.bridge = &bridge, .scheduler = &scheduler, .replyClock = &replyClock, .clock = clock});

    // Reply 1 in three chunks of 200 ms: the third after the first two ran out of the writer's
    // queue (its tick at 890 ms wrote their end, due at about 1087 ms), before they have been heard.
    std::multimap<int, std::function<void()>> events;
    const auto agentSays = [&](int at, const QByteArray& pcm) {
      events.emplace(at, [&conv, pcm] { conv.handleServerEvent(audioEvent(pcm)); });
    };
    agentSays(500, first.mid(0, 6400));
    agentSays(520, first.mid(6400, 6400));
    agentSays(950, first.mid(12800));
    if (row.userSpeaksBetween) {
      events.emplace(2500, [&] { conv.handleServerEvent(voiceevent::UserTranscript{QStringLiteral("and then?")}); });
    }
    agentSays(4000, second.mid(0, 4800));
    agentSays(4030, second.mid(4800));

    // The device runs from sample 0 at `start`, publishes an anchor every 16384 frames, and reads
    // each sample once the clock has passed it.
    std::vector<float> heard;
    std::uint64_t anchors = 0;
    for (ms = 0; ms <= 5500; ++ms) {
      clock.set(clockStart + ms / 1000.0);
      const std::uint64_t present = std::uint64_t(ms) * 48;
      while (anchors * 16384 <= present) {
        ring.publishAnchor(start + std::uint64_t(std::llround(double(anchors) * 16384 / 48000 * kHostTicksPerSecond)),
                           anchors * 16384);
        ++anchors;
      }
      while (heard.size() < present) heard.push_back(ring.sampleAt(heard.size()));
      for (auto [at, end] = events.equal_range(ms); at != end; ++at) at->second();
      if (ms % 10 == 0) bridge.writerTick();
      scheduler.advance(1);
      replyClock.advance(0.001);
    }

    // Replies are placed by their first clearly audible sample (a converter that ran before gives
    // a few near-zeros where a fresh one gives zeros).
    const auto audible = [](float x) { return std::abs(x) > 1e-4f; };
    const auto onset = [&](std::size_t from) {
      return std::size_t(std::find_if(heard.begin() + std::ptrdiff_t(from), heard.end(), audible) - heard.begin());
    };
    const auto silentUntil = [&](const std::vector<float>& v) {
      return std::size_t(std::find_if(v.begin(), v.end(), audible) - v.begin());
    };
    const auto zerosBetween = [&](std::size_t from, std::size_t to) {
      const auto end = heard.begin() + std::ptrdiff_t(std::min(to, heard.size()));
      return std::all_of(heard.begin() + std::ptrdiff_t(from), end, [](float x) { return x == 0.0f; });
    };
    // "" when `reply` is heard whole from `at` on, else where it first differs.
    const auto differs = [&](std::size_t at, const std::vector<float>& reply) -> std::string {
      for (std::size_t i = 0; i < reply.size(); ++i) {
        const float got = at + i < heard.size() ? heard[at + i] : NAN;
        if (!(std::abs(got - reply[i]) <= 1e-6f)) {
          return "differs " + std::to_string(double(i) / 48) + " ms into it (of " +
                 std::to_string(double(reply.size()) / 48) + "): heard " + std::to_string(got) + ", expected " +
                 std::to_string(reply[i]);
        }
      }
      return "";
    };

    // Each reply starts as audio after silence does: a lead after the writer's last tick before
    // its first push (at 490 and 3990 ms). Reply 1 is heard whole, then nothing until reply 2,
    // which begins with its own first sample and is heard whole too.
    const std::size_t firstAt = onset(0) - silentUntil(firstAlone);
    EXPECT_NEAR(double(firstAt) / 48, 690, 0.1);
    EXPECT_EQ(differs(firstAt, firstAlone), "") << "reply 1";
    const std::size_t secondAt = onset(firstAt + firstAlone.size()) - silentUntil(secondAlone);
    EXPECT_NEAR(double(secondAt) / 48, 4190, 0.1);
    EXPECT_TRUE(zerosBetween(firstAt + firstAlone.size(), secondAt)) << "nothing between the replies";
    EXPECT_EQ(differs(secondAt, secondAlone), "") << "reply 2";
    EXPECT_TRUE(zerosBetween(secondAt + secondAlone.size(), heard.size())) << "nothing after reply 2";
  }
}

// ---- Conversion

TEST(ConversationManagerConversion, AgentSpeechBecomes48kWithHistoryCarriedFromChunkToChunk) {
  ManualClock clock;
  ConversationManager chunked({.clock = clock});
  ConversationManager whole({.clock = clock});
  const QByteArray tone = pcmTone(1000, 0.5, 16000);
  std::vector<float> pieces;
  for (qsizetype at = 0; at < tone.size(); at += 640) {
    const auto out = chunked.convertAgentAudio(tone.mid(at, 640));
    pieces.insert(pieces.end(), out.begin(), out.end());
  }
  const std::vector<float> all = whole.convertAgentAudio(tone);
  EXPECT_EQ(pieces, all);
  EXPECT_NEAR(double(all.size()), 48000 - kResamplerHold, 64);
  EXPECT_NEAR(test::amplitudeAt(std::span(all).subspan(4800), 48000, 1000), 0.5, 0.01);
  EXPECT_TRUE(chunked.convertAgentAudio(QByteArray("\x01", 1)).empty());
}

TEST(Pcm16ToFloat, ScalesBy1Over32767AndStaysInsideBothBuffers) {
  const QByteArray pcm("\xff\x7f\x00\x80\x00\x00\x01\x00", 8);  // 32767, -32768, 0, 1
  std::vector<float> out(4, 9.0f);
  pcm16ToFloat(pcm, out, 4);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], -1.0000305f);
  EXPECT_EQ(out[2], 0.0f);
  EXPECT_FLOAT_EQ(out[3], 1.0f / 32767);

  // A count beyond the bytes or the buffer is cut to what both hold.
  std::vector<float> small(2, 9.0f);
  pcm16ToFloat(pcm.left(3), small, 10);
  EXPECT_EQ(small, (std::vector<float>{1.0f, 9.0f}));
  pcm16ToFloat(QByteArray(), small, 2);
  EXPECT_EQ(small[1], 9.0f);
}

}  // namespace
}  // namespace zv
