#include "engine/SelfTest.h"

#include "model/AppSettings.h"
#include "model/ProfilesStore.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScriptedHttpClient.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/http/HttpClient.h"
#include "platform/tasks/Clock.h"
#include "tests/support/VoiceProxyPeer.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>


namespace zv {
namespace {

using Status = SelfTest::Status;
using Speaker = SelfTest::Turn::Speaker;
using test::FakeAudioSystem;
// Scripted answers rather than the real HTTP stack, which would bring in Qt's network thread:
// this binary also runs under ThreadSanitizer.
using test::ScriptedHttpClient;

const QString kCategory = QStringLiteral("dev.kelmor.zorvane.SelfTest");

void drain() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// 16-bit little-endian PCM of `samples` samples at `value`.
QByteArray pcm(std::size_t samples, std::int16_t value = 8000) {
  QByteArray bytes(qsizetype(samples * 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < samples; ++i) qToLittleEndian<qint16>(value, bytes.data() + 2 * i);
  return bytes;
}

// The self-test against a loopback voice-proxy peer and a fake audio layer whose taps the test
// calls itself (standing in for the tap threads), on a manual clock. The microphone is 16 kHz mono
// float, so a tap buffer of n frames becomes a chunk of exactly n samples.
class SelfTestTest : public ::testing::Test {
 protected:
  SelfTestTest() {
    settings.setBackendURL(peer.backendURL());
    settings.setSessionToken("tok");
    fake.inputFormat = {16000, 1, SampleFormat::float32};
    fake.deviceList = {
        {.index = 7, .name = "alsa_input.usb", .description = "USB Mic", .isInput = true, .isDefault = false,
         .format = {16000, 1, SampleFormat::float32}},
    };
  }

  // Starts a test and lets the peer confirm it: the microphone runs.
  void activate() {
    const int connections = peer.connectionCount();
    selfTest.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == connections + 1; }, 5000));
    ASSERT_TRUE(peer.waitForMessages(1));  // the initiation message
    peer.sendMetadata(QStringLiteral("conv-1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.status() == Status::active(); }, 5000));
    ASSERT_TRUE(selfTest.micRunning());
  }

  // One microphone buffer of `frames` frames at `level` through the running input's tap, and the
  // tasks it starts.
  void speak(std::size_t frames, float level = 0.25f) {
    ASSERT_TRUE(fake.tap);
    fake.tap(std::vector<float>(frames, level));
    drain();
  }

  // The sizes, in samples, of the user-audio chunks the peer has received so far.
  std::vector<qsizetype> chunkSizes() {
    std::vector<qsizetype> sizes;
    for (const QJsonObject& m : peer.messages()) {
      if (m.contains("user_audio_chunk")) {
        sizes.push_back(QByteArray::fromBase64(m["user_audio_chunk"].toString().toLatin1()).size() / 2);
      }
    }
    return sizes;
  }
  // Waits until the peer has `count` chunks; after a chunk that must not be sent, a following one
  // that is sent proves by its arrival that nothing came in between.
  bool waitForChunks(std::size_t count) {
    return QTest::qWaitFor([&] { return chunkSizes().size() >= count; }, 5000) && chunkSizes().size() == count;
  }

  // The agent speaks: audio from the peer, received and handled.
  void agentSays(std::size_t samples, std::int64_t eventID = 1) {
    const auto lines = log.lines().size();
    peer.sendAudio(pcm(samples), eventID);
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.lines().size() > lines && log.contains("agent audio chunk"); }, 5000));
  }

  test::LogCapture log;
  MemoryDefaultsStore defaults;
  ManualClock clock;
  ScriptedHttpClient http;
  test::VoiceProxyPeer peer;
  AppSettings settings{defaults};
  ProfilesStore profiles{defaults};
  FakeAudioSystem fake;
  // Whether the echo canceller fails to start, as it may where the processor can't be built.
  bool echoCancellerFails = false;
  SelfTest selfTest{settings, profiles, http, &fake, clock, nullptr, [this](std::int32_t rate, std::int32_t channels) {
                      return echoCancellerFails ? nullptr : apm_create(rate, channels);
                    }};
};

TEST_F(SelfTestTest, StartNeedsATokenAndAStoppedTest) {
  settings.setSessionToken("");
  selfTest.start();
  EXPECT_EQ(selfTest.status(), Status::error("Sign in first."));
  drain();
  EXPECT_EQ(peer.connectionCount(), 0);

  // In error, start does nothing at all, even with a token now.
  settings.setSessionToken("  ");
  selfTest.start();
  EXPECT_EQ(selfTest.status(), Status::error("Sign in first."));

  // Stopped, the same call connects; a token of white space passes the check.
  selfTest.stop();
  EXPECT_EQ(selfTest.status(), Status::idle());
  selfTest.start();
  EXPECT_EQ(selfTest.status(), Status::connecting());
  EXPECT_TRUE(peer.waitForConnection());
}

TEST_F(SelfTestTest, TheConnectionCarriesTheVoiceAndTheProfile) {
  struct Row {
    const char* name;
    std::optional<QString> selected;
    bool withProfile;
    QString prompt;
    QList<std::pair<QString, QString>> query;  // after the token
  };
  const Row rows[] = {
      {"selection wins", QString("v-sel"), true, "Be brief.",
       {{"voice_id", "v-sel"}, {"system_prompt", "Be brief."}, {"profile", "Demo"}}},
      {"empty selection: the profile's voice; empty prompt left out", QString(""), true, "",
       {{"voice_id", "v-prof"}, {"profile", "Demo"}}},
      {"no profile, no selection: nothing but the token", std::nullopt, false, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const Profile& p : std::vector<Profile>(profiles.profiles())) profiles.remove(p.id);
    if (row.withProfile) {
      Profile p;
      p.id = QUuid::createUuid();
      p.name = "Demo";
      p.systemPrompt = row.prompt;
      p.voiceID = "v-prof";
      profiles.add(p);
    }
    selfTest.setSelectedVoiceID(row.selected);
    drain();  // a change while idle restarts nothing
    const int before = peer.connectionCount();
    selfTest.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == before + 1; }, 5000));
    auto query = peer.queryItems();
    ASSERT_FALSE(query.isEmpty());
    EXPECT_EQ(query.takeFirst(), std::make_pair(QString("token"), QString("tok")));
    EXPECT_EQ(query, row.query);
    selfTest.stop();
    ASSERT_TRUE(peer.waitForDisconnect());
  }
}

TEST_F(SelfTestTest, ClientStatesDriveTheStatusAndTheMicrophone) {
  activate();
  EXPECT_EQ(fake.inputsStarted, 1);
  EXPECT_EQ(fake.tapFrames, 320u) << "20 ms at the input's 16 kHz";
  EXPECT_TRUE(selfTest.hasEchoCanceller());
  EXPECT_TRUE(log.contains("self-test mic auth=3", kCategory));
  EXPECT_TRUE(log.contains("WebRTC APM initialized (AEC3 + NS + AGC)", kCategory));
  EXPECT_TRUE(log.contains("self-test mic input fmt sr=16000.000000 ch=1", kCategory));

  // The peer dying is the client's error: the status carries its text, the microphone stops.
  peer.die();
  ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.status().kind == Status::Kind::error; }, 5000));
  EXPECT_FALSE(selfTest.status().message.isEmpty());
  EXPECT_FALSE(selfTest.micRunning());
  EXPECT_FALSE(selfTest.hasEchoCanceller());
  EXPECT_EQ(fake.inputsStopped, 1);

  // A test in error needs a stop; the next start runs a new microphone.
  selfTest.stop();
  activate();
  EXPECT_EQ(fake.inputsStarted, 2);
  selfTest.stop();
  EXPECT_EQ(selfTest.status(), Status::idle());
  EXPECT_FALSE(selfTest.micRunning());
  ASSERT_TRUE(peer.waitForDisconnect());
  EXPECT_EQ(peer.clientCloseCode(), 1001);
}

TEST_F(SelfTestTest, AMicrophoneThatCannotStartLeavesTheConnectionOpen) {
  struct Row {
    const char* name;
    AudioFormat format;
    std::optional<std::string> startError;
    QString status;
    QString logLine;
  };
  const Row rows[] = {
      {"no input format", {0, 0, SampleFormat::float32}, std::nullopt, "No input device. Plug in a mic and retry.",
       "self-test mic input fmt sr=0.000000 ch=0"},
      {"engine start fails", {48000, 2, SampleFormat::float32}, "device busy", "Mic permission required for self-test.",
       "self-test engine start: device busy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake.deviceList.clear();
    fake.inputFormat = row.format;
    fake.inputStartError = row.startError;
    const int connections = peer.connectionCount();
    selfTest.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == connections + 1; }, 5000));
    ASSERT_TRUE(peer.waitForMessages(1));
    peer.sendMetadata(QStringLiteral("c"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.status() == Status::error(row.status); }, 5000));
    EXPECT_TRUE(log.contains(row.logLine, kCategory)) << log.text().toStdString();
    EXPECT_FALSE(selfTest.micRunning());
    // The agent can still be heard: the connection stays open until the test is stopped.
    EXPECT_FALSE(peer.waitForDisconnect(100));
    selfTest.stop();
    ASSERT_TRUE(peer.waitForDisconnect());
  }
}

TEST(FindRealInputDevice, SkipsTheVirtualMicrophoneByName) {
  const auto dev = [](std::uint32_t index, std::string name, std::string description, bool input, bool isDefault) {
    return AudioDevice{index, std::move(name), std::move(description), input, isDefault, {}};
  };
  struct Row {
    const char* name;
    std::vector<AudioDevice> devices;
    std::optional<std::uint32_t> chosen;
  };
  const Row rows[] = {
      {"a real default input is used",
       {dev(1, "out", "Speakers", false, true), dev(2, "usb", "USB", true, false), dev(3, "mic", "Mic", true, true)},
       3},
      {"a default virtual microphone (any case) gives the first other input in list order",
       {dev(1, "out", "Speakers", false, true), dev(2, "zorvane", "ZORVANE", true, true),
        dev(3, "usb", "USB", true, false), dev(4, "mic", "Mic", true, false)},
       3},
      {"the word in the description alone counts",
       {dev(2, "pipe", "Zorvane mic", true, true), dev(3, "usb", "USB", true, false)}, 3},
      {"outputs are never chosen", {dev(1, "speakers", "Speakers", false, true), dev(2, "zv", "Zorvane", true, true)},
       std::nullopt},
      {"a default without a description is used", {dev(5, "mic", "", true, true)}, 5},
      {"nothing listed", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto chosen = findRealInputDevice(row.devices, "Zorvane");
    EXPECT_EQ(chosen ? std::optional(chosen->index) : std::nullopt, row.chosen);
  }
}

TEST_F(SelfTestTest, TheMicrophoneRecordsFromTheRealDeviceNotTheVirtualOne) {
  fake.deviceList = {
      {.index = 3, .name = "zorvane", .description = "Zorvane", .isInput = true, .isDefault = true, .format = {}},
      {.index = 9, .name = "usb", .description = "USB Mic", .isInput = true, .isDefault = false,
       .format = {44100, 2, SampleFormat::float32}},
  };
  activate();
  EXPECT_EQ(fake.inputDevice, "usb");
  EXPECT_TRUE(log.contains("self-test forced input device id=9", kCategory));
  EXPECT_TRUE(log.contains("self-test mic input fmt sr=44100.000000 ch=2", kCategory));
  selfTest.stop();

  // A device that can't be selected leaves the default input in place.
  fake.unselectableDevices = {"usb"};
  activate();
  EXPECT_EQ(fake.inputDevice, "");
  EXPECT_TRUE(log.contains("setDeviceID failed: cannot select usb", kCategory));
}

TEST_F(SelfTestTest, ChunksGoOutInWholeTenMillisecondFramesWithTheRestCarried) {
  activate();
  speak(1365);
  ASSERT_TRUE(waitForChunks(1));
  speak(1365);
  ASSERT_TRUE(waitForChunks(2));
  // 1280 samples (8 frames) carry 85; 85 + 1365 give 1440 (9 frames) and carry 10.
  EXPECT_EQ(chunkSizes(), (std::vector<qsizetype>{1280, 1440}));

  // Less than a frame with the carry sends nothing; the next chunk takes it along.
  speak(100);  // 110 waiting
  speak(100);  // 210: one frame out, 50 carried
  ASSERT_TRUE(waitForChunks(3));
  EXPECT_EQ(chunkSizes().back(), 160);

  // Muted, a chunk never reaches the canceller: the carry does not move.
  selfTest.setMicMuted(true);
  speak(1100);
  selfTest.setMicMuted(false);
  speak(270);  // 50 + 270; had the muted chunk counted, 30 + 270 would give one frame only
  ASSERT_TRUE(waitForChunks(4));
  EXPECT_EQ(chunkSizes().back(), 320);

  // A new run starts with an empty carry.
  speak(100);
  selfTest.stop();
  activate();
  speak(220);  // with the old 100 carried it would be 320
  ASSERT_TRUE(waitForChunks(1));
  EXPECT_EQ(chunkSizes(), (std::vector<qsizetype>{160}));
}

TEST_F(SelfTestTest, WithoutAnEchoCancellerTheUserIsStillHeardChunkByChunkUnchanged) {
  echoCancellerFails = true;
  activate();
  EXPECT_FALSE(selfTest.hasEchoCanceller());
  EXPECT_TRUE(log.contains("WebRTC APM init returned nil \u2014 running without AEC", kCategory));

  // Shorter than a canceller frame, and of any length: each chunk goes out whole, as converted.
  speak(100);
  ASSERT_TRUE(waitForChunks(1));
  speak(1365);
  ASSERT_TRUE(waitForChunks(2));
  EXPECT_EQ(chunkSizes(), (std::vector<qsizetype>{100, 1365}));
  const QByteArray sent = QByteArray::fromBase64(peer.messages().back()["user_audio_chunk"].toString().toLatin1());
  for (qsizetype i = 0; i < sent.size() / 2; ++i) {
    ASSERT_EQ(qFromLittleEndian<qint16>(sent.constData() + 2 * i), 8192) << i;  // 0.25 as 16-bit
  }

  // The speaker reference has nowhere to go and changes nothing.
  ASSERT_TRUE(fake.outputTap);
  fake.outputTap(std::vector<float>(SelfTest::kMonitorTapFrames, 0.0f));
  drain();
  speak(160);
  ASSERT_TRUE(waitForChunks(3));
  EXPECT_EQ(chunkSizes().back(), 160);
}

TEST_F(SelfTestTest, TheSquelchPassesQuietBuffersForOneSecondAfterALoudOne) {
  activate();
  speak(160, 0.0005f);  // below 0.001 RMS: a silent microphone sends nothing
  speak(160, 0.5f);     // loud at t
  ASSERT_TRUE(waitForChunks(1));
  clock.advance(0.999);
  speak(160, 0.0005f);  // quiet, within 1000 ms
  ASSERT_TRUE(waitForChunks(2));
  clock.advance(0.002);
  speak(160, 0.0005f);  // quiet, past t + 1000 ms
  speak(160, 0.5f);
  ASSERT_TRUE(waitForChunks(3));
  for (qsizetype n : chunkSizes()) EXPECT_EQ(n, 160);
}

TEST_F(SelfTestTest, ChunksAreHeldBackWhileTheAgentSpeaksAndAfterTheSpeakersWereActive) {
  activate();
  // One second of agent speech at t closes the gate until t + 1.7 s.
  agentSays(16000);
  speak(160);
  clock.advance(1.69);
  speak(160);
  clock.advance(0.02);
  speak(320);
  ASSERT_TRUE(waitForChunks(1));
  EXPECT_EQ(chunkSizes(), (std::vector<qsizetype>{320}));

  // What the speakers play (the playback tap) above 0.005 RMS at s holds chunks until s + 1.5 s;
  // quieter output does not count.
  ASSERT_TRUE(fake.outputTap);
  EXPECT_EQ(fake.outputTapFrames, SelfTest::kMonitorTapFrames);
  fake.outputTap(std::vector<float>(480, 0.004f));
  drain();
  speak(160);
  ASSERT_TRUE(waitForChunks(2));
  fake.outputTap(std::vector<float>(480, 0.1f));
  drain();
  clock.advance(1.49);
  speak(160);
  clock.advance(0.02);
  speak(480);
  ASSERT_TRUE(waitForChunks(3));
  EXPECT_EQ(chunkSizes().back(), 480);
}

TEST_F(SelfTestTest, AgentAudioPlaysUnlessMutedAndAnInterruptionCutsItOff) {
  activate();
  agentSays(5);
  EXPECT_TRUE(log.contains("agent audio chunk bytes=10 seconds=0.000", kCategory));
  ASSERT_EQ(fake.playQueue.size(), 5u);
  EXPECT_FLOAT_EQ(fake.playQueue[0], 8000.0f / 32767.0f);

  // An odd byte count plays (bytes - 1) / 2 samples.
  peer.sendAudio(pcm(3).left(5), 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.playQueue.size() == 7; }, 5000));

  // An interruption discards what is queued and opens the gate at once.
  const int stopped = fake.outputsStopped;
  peer.sendInterruption(3);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fake.outputsStopped == stopped + 1; }, 5000));
  EXPECT_TRUE(fake.playQueue.empty());
  EXPECT_TRUE(fake.outputTap);  // playing again
  speak(160);
  ASSERT_TRUE(waitForChunks(1));

  // Muted: logged, neither played nor closing the gate.
  selfTest.setMuted(true);
  EXPECT_FALSE(fake.outputTap);
  agentSays(16000, 4);
  EXPECT_TRUE(log.contains("agent audio chunk bytes=32000 seconds=1.000", kCategory));
  EXPECT_TRUE(fake.playQueue.empty());
  speak(160);
  ASSERT_TRUE(waitForChunks(2));
  selfTest.setMuted(false);
  EXPECT_TRUE(fake.outputTap);
}

TEST_F(SelfTestTest, LatencyIsLoggedOnTheFirstAudioOfAConnectionAndOfEachTurn) {
  activate();
  clock.advance(0.25);
  agentSays(160);
  EXPECT_TRUE(log.contains("LATENCY slow-start=250ms (.active \u2192 first audio)", kCategory));
  EXPECT_FALSE(log.contains("LATENCY TTFB"));

  // A user transcript of only spaces adds no turn but re-arms the measurement.
  peer.sendUserTranscript("   ");
  peer.sendAgentResponse("Sure.");
  ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.transcript().size() == 1; }, 5000));
  clock.advance(0.4);
  agentSays(160, 2);
  EXPECT_TRUE(log.contains("LATENCY TTFB=400ms (user_transcript \u2192 first audio)", kCategory));
  EXPECT_EQ(selfTest.transcript().size(), 1);
  agentSays(160, 3);
  int ttfb = 0;
  for (const auto& line : log.lines()) ttfb += line.message.startsWith("LATENCY TTFB") ? 1 : 0;
  EXPECT_EQ(ttfb, 1);
  int slowStart = 0;
  for (const auto& line : log.lines()) slowStart += line.message.startsWith("LATENCY slow-start") ? 1 : 0;
  EXPECT_EQ(slowStart, 1);
}

TEST_F(SelfTestTest, TheTranscriptDropsRepeatsAndKeepsTheLastFiftyTurns) {
  activate();
  peer.sendAgentResponse("  Hello  ");
  peer.sendAgentResponse("Hello");     // the same speaker and text: one turn
  peer.sendUserTranscript("Hello\n");  // the same text from the user: a turn of its own
  peer.sendAgentResponse("Hi");
  ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.transcript().size() == 3; }, 5000));
  const auto& t = selfTest.transcript();
  EXPECT_EQ(t[0].speaker, Speaker::agent);
  EXPECT_EQ(t[0].text, "Hello");
  EXPECT_EQ(t[1].speaker, Speaker::user);
  EXPECT_EQ(t[1].text, "Hello");
  EXPECT_NE(t[0].id, t[1].id);

  for (int i = 0; i < 60; ++i) peer.sendAgentResponse(QString::number(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.transcript().last().text == "59"; }, 5000));
  EXPECT_EQ(selfTest.transcript().size(), SelfTest::kMaxTurns);
  EXPECT_EQ(selfTest.transcript().first().text, "10");

  // Stop keeps the transcript on screen; start empties it.
  selfTest.stop();
  EXPECT_EQ(selfTest.transcript().size(), SelfTest::kMaxTurns);
  selfTest.start();
  EXPECT_TRUE(selfTest.transcript().isEmpty());
}

TEST_F(SelfTestTest, AnotherVoiceRestartsARunningTestWithIt) {
  activate();
  agentSays(16000);
  const int stopped = fake.outputsStopped;
  selfTest.setSelectedVoiceID(QString("v2"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == 2; }, 5000));
  EXPECT_TRUE(log.contains("voice picker changed \u2192 restarting WS", kCategory));
  EXPECT_EQ(peer.queryItems().value(1), std::make_pair(QString("voice_id"), QString("v2")));
  EXPECT_EQ(fake.outputsStopped, stopped + 1);  // the old voice's speech is discarded
  EXPECT_EQ(fake.inputsStopped, 1);
  EXPECT_EQ(selfTest.status(), Status::connecting());
}

TEST_F(SelfTestTest, VoicesComeFromTheVoiceList) {
  settings.setBackendURL("wss://backend.test:4000");
  settings.setSessionToken(" tok\n");
  http.answers.push_back({200, R"([{"voice_id":"a","name":"Ann"},{"voice_id":"b","name":"Bo"}])", {}});
  selfTest.loadVoices();
  ASSERT_TRUE(QTest::qWaitFor([&] { return selfTest.voices().size() == 2; }, 5000));
  EXPECT_EQ(selfTest.voices()[1], (SelfTest::VoiceClone{"b", "Bo"}));
  ASSERT_EQ(http.requests.size(), 1u);
  EXPECT_EQ(http.requests[0].url, QUrl("https://backend.test:4000/api/voice-clone"));
  EXPECT_EQ(http.requests[0].timeoutMs, 60000);
  EXPECT_EQ(http.requests[0].headers,
            (std::vector<std::pair<QByteArray, QByteArray>>{{"Authorization", "Bearer tok"}}));

  // A transport error keeps the list; any answer replaces it, an unusable one with nothing.
  selfTest.loadVoices();
  ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("loadVoices failed: Connection refused", kCategory); }, 5000));
  EXPECT_EQ(selfTest.voices().size(), 2);
  http.answers.push_back({500, R"({"error":"x"})", {}});
  QSignalSpy changed(&selfTest, &SelfTest::voicesChanged);
  selfTest.loadVoices();
  ASSERT_TRUE(changed.wait(5000));
  EXPECT_TRUE(selfTest.voices().isEmpty());

  // Without a session token nothing is asked.
  settings.setSessionToken("");
  selfTest.loadVoices();
  EXPECT_EQ(http.requests.size(), 3u);
}

}  // namespace
}  // namespace zv
