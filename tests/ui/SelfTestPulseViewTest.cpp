// The self-test window over the real engine on a private PulseAudio daemon (its sine source is the
// microphone, its null sink the speakers) and a loopback voice-proxy peer: what the user does in
// the window reaches the audio server and the service.

#include "core/AppState.h"
#include "platform/audio/PulseAudioSystem.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/SelfTestRig.h"
#include "ui/common/Palette.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace zv {
namespace {

TEST(SelfTestPulseViewTest, StartTalkAndCloseOnARealAudioServer) {
  test::PrivatePulseAudio daemon{{.sourceRate = 48000, .sourceFrequency = 440}};
  ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
  PulseAudioSystem audio{{.server = daemon.server()}};
  SystemClock clock;
  test::SelfTestRig rig(&audio, &clock);
  test::TestEnvironment e;
  AppState state(e.env());

  // Another program's view of the default output.
  PulseAudioSystem listener{{.server = daemon.server(), .applicationId = "test.listener", .applicationName = "Listener"}};
  std::mutex heardLock;
  std::vector<float> heard;
  auto capture = listener.makeSystemOutputCapture();
  AudioStatus captureStatus = AudioStatus::failure("not started");
  capture->start({[&](CapturedBuffer b) {
                    const auto* f = reinterpret_cast<const float*>(b.bytes.data());
                    std::lock_guard l(heardLock);
                    heard.insert(heard.end(), f, f + b.frames());
                  },
                  {}},
                 [&](AudioStatus s) { captureStatus = s; });
  ASSERT_TRUE(captureStatus.ok()) << captureStatus.error;
  const auto heardAt = [&](double frequency) {
    std::lock_guard l(heardLock);
    return heard.size() < 4800 ? 0.0 : test::amplitudeAt(std::span<const float>(heard).last(4800), 48000, frequency);
  };

  test::QmlView view("menubar/SelfTestView.qml", {{"appState", QVariant::fromValue(&state)},
                                                  {"test", QVariant::fromValue(rig.test())}});
  QSignalSpy closed(view.root(), SIGNAL(close()));
  view.click("startButton");
  ASSERT_TRUE(rig.waitConnecting());
  ASSERT_TRUE(rig.confirm());
  EXPECT_EQ(view.item("badge")->property("text"), "LIVE");
  ASSERT_TRUE(rig.engine->micRunning());
  // The daemon's sine source moves the meter.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return view.item("meterBar")->property("color").value<QColor>() == ui::Palette::accentBlue(); }, 10000));

  ASSERT_TRUE(rig.say(SelfTest::Turn::Speaker::agent, "Hello from your double."));
  EXPECT_EQ(view.item("transcript")->property("count"), 1);
  EXPECT_FALSE(view.isShown("emptyState"));

  // The agent's voice, a 700 Hz tone, is heard on the default output.
  rig.peer.sendAudio(test::pcmTone(700, 0.5, 6400), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return heardAt(700) > 0.3; }, 5000)) << "the tone was not played";

  view.click("closeButton");
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(rig.engine->status(), SelfTest::Status::idle());
  EXPECT_FALSE(rig.engine->micRunning());
  EXPECT_TRUE(rig.peer.waitForDisconnect());
  capture->stop();
}

}  // namespace
}  // namespace zv
