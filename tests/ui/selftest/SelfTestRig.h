#pragma once

#include "model/AppSettings.h"
#include "model/ProfilesStore.h"
#include "engine/SelfTest.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/tasks/Clock.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/ScriptedHttpClient.h"
#include "tests/support/VoiceProxyPeer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <memory>
#include <vector>

namespace zv::test {

// A real self-test engine, signed in, against a loopback voice-proxy peer, scripted HTTP answers
// and a fake audio layer whose microphone (16 kHz mono float) the rig feeds itself. By default the
// audio layer is the fake; pass another (a PulseAudio system) to play for real.
//
// Main thread. The wait functions run the event loop and answer whether the state was reached.
struct SelfTestRig {
  MemoryDefaultsStore defaults;
  AppSettings settings{defaults};
  ProfilesStore profiles{defaults};
  ManualClock clock;
  ScriptedHttpClient http;
  VoiceProxyPeer peer;
  FakeAudioSystem fakeAudio;
  std::unique_ptr<SelfTest> engine;
  int connectionsSeen = 0;

  explicit SelfTestRig(AudioSystem* audio = nullptr, const Clock* wallClock = nullptr) {
    settings.setBackendURL(peer.backendURL());
    settings.setSessionToken(QStringLiteral("tok"));
    fakeAudio.inputFormat = {16000, 1, SampleFormat::float32};
    engine = std::make_unique<SelfTest>(settings, profiles, http, audio ? audio : &fakeAudio,
                                        wallClock ? *wallClock : clock);
  }

  QObject* test() const { return engine.get(); }

  // The next voice-list request is answered with these voices.
  void answerVoices(const QList<SelfTest::VoiceClone>& voices) {
    QJsonArray array;
    for (const auto& v : voices) array.append(QJsonObject{{"voice_id", v.id}, {"name", v.name}});
    http.answers.push_back({200, QJsonDocument(array).toJson(), {}});
  }

  // Until a new connection has reached the peer with its opening message and the engine is
  // connecting (the peer stays quiet).
  bool waitConnecting() {
    const bool connected = QTest::qWaitFor([&] { return peer.connectionCount() > connectionsSeen; }, 5000);
    connectionsSeen = peer.connectionCount();
    return connected && peer.waitForMessages(1) && engine->status() == SelfTest::Status::connecting();
  }
  // The peer confirms the conversation: until the engine is active.
  bool confirm() {
    peer.sendMetadata(QStringLiteral("conv-1"));
    return QTest::qWaitFor([&] { return engine->status().kind != SelfTest::Status::Kind::connecting; }, 5000) &&
           engine->status() == SelfTest::Status::active();
  }
  bool activate() {
    engine->start();
    return waitConnecting() && confirm();
  }

  // A turn from the peer, until the engine's transcript ends with it.
  bool say(SelfTest::Turn::Speaker speaker, const QString& text) {
    if (speaker == SelfTest::Turn::Speaker::agent) {
      peer.sendAgentResponse(text);
    } else {
      peer.sendUserTranscript(text);
    }
    return QTest::qWaitFor(
        [&] {
          const auto& t = engine->transcript();
          return !t.isEmpty() && t.last().text == text && t.last().speaker == speaker;
        },
        5000);
  }

  // Ten microphone buffers at a constant `level`, through the fake microphone's tap: the engine
  // measures every tenth.
  bool feedLevel(float level) {
    if (!fakeAudio.tap) return false;
    for (int i = 0; i < 10; ++i) fakeAudio.tap(std::vector<float>(1600, level));
    return QTest::qWaitFor([&] { return std::abs(engine->micLevel() - level) < 1e-3; }, 5000);
  }
};

}  // namespace zv::test
