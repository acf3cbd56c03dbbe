// The self-test window over the real engine on a private PulseAudio daemon (its sine source is the
// microphone, its null sink the speakers) and a loopback voice-proxy peer: what the user does in
// the window reaches the audio server and the service.

#include "core/AppState.h"
#include "platform/audio/PulseAudioSystem.h"
#include "tests/support/OutputListener.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/selftest/SelfTestRig.h"
#include "ui/common/Palette.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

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
  test::OutputListener listener(daemon.server());
  const AudioStatus listening = listener.start();
  ASSERT_TRUE(listening.ok()) << listening.error;

  test::QmlView view("selftest/SelfTestView.qml", {{"appState", QVariant::fromValue(&state)},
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
  EXPECT_TRUE(QTest::qWaitFor([&] { return listener.heardAt(700) > 0.3; }, 5000)) << "the tone was not played";

  view.click("closeButton");
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(rig.engine->status(), SelfTest::Status::idle());
  EXPECT_FALSE(rig.engine->micRunning());
  EXPECT_TRUE(rig.peer.waitForDisconnect());
  listener.stop();
}

}  // namespace
}  // namespace zv
