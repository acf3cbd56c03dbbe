// "Zorvane" once the application is gone: a meeting that records from the source keeps it, and
// hears silence. The built host serving the built plug-in on a private PulseAudio daemon, started
// by the application's supervisor (the state in this process, or the built application in a child
// process), and parec recording as a meeting application would.

#include "core/AppState.h"
#include "platform/defaults/JsonFileDefaultsStore.h"
#include "shared/AudioHostLock.h"
#include "tests/audiohost/HostEnvironment.h"
#include "tests/audiohost/SoundServerRig.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ToneAnalysis.h"

#include <QProcess>
#include <QTcpServer>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

namespace zv {
namespace {

constexpr double kToneHz = 1000;

class MicrophoneOutlivesTheAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    host.emplace(daemon.server(), ring.name(), ZV_DRIVER_BUNDLE_DIR);
  }
  void TearDown() override {
    recorder.reset();
    state.reset();
    host.reset();  // ends the host, which outlives its supervisor by design
  }

  void startRecording() {
    ASSERT_TRUE(QTest::qWaitFor([&] { return test::serverListsSource(daemon.server(), "Zorvane"); }, 10000));
    recorder = std::make_unique<test::Recorder>(daemon.server(), "Zorvane");
    ASSERT_TRUE(QTest::qWaitFor([&] { return recorder->samples().size() >= 4800; }, 10000));
  }

  // The source is listed, the recording still runs on it, and it goes on recording.
  void expectTheMeetingKeepsTheSource() {
    EXPECT_TRUE(test::serverListsSource(daemon.server(), "Zorvane"));
    EXPECT_TRUE(test::serverHasRecordingFrom(daemon.server(), "Zorvane")) << "the recording was moved";
    const std::size_t before = recorder->samples().size();
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder->samples().size() >= before + 24000; }, 5000));
    EXPECT_TRUE(recorder->running());
  }

  test::PrivatePulseAudio daemon;
  test::ScopedRing ring;
  std::optional<test::HostEnvironment> host;
  test::TestEnvironment e;
  std::unique_ptr<AppState> state;
  std::unique_ptr<test::Recorder> recorder;
};

TEST_F(MicrophoneOutlivesTheAppTest, AfterQuitTheMeetingKeepsTheSourceAndHearsSilence) {
  AppEnvironment env = e.env();
  env.ringName = ring.name();
  env.audioHost = {.program = ZV_AUDIO_HOST,
                   .plugInFolder = host->path("plugins"),
                   .lockPath = audioHostLockPath(),
                   .managedBySystemd = [] { return false; }};
  state = std::make_unique<AppState>(env);
  state->audioHost().start();
  ASSERT_NE(state->audioHost().hostPid(), 0);
  startRecording();

  // The agent speaks; the user quits in the middle of it.
  const std::vector<float> tone = test::sine(kToneHz, 0.5, 48000, 5 * 48000);
  state->audioBridge().push(tone);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return test::amplitudeAt(std::span(recorder->samples()).last(4800), 48000, kToneHz) > 0.4; }, 10000));
  state.reset();

  ASSERT_TRUE(QTest::qWaitFor([&] { return test::rms(std::span(recorder->samples()).last(4800)) == 0; }, 5000));
  expectTheMeetingKeepsTheSource();
  // Silence from then on: the last second is not heard again.
  QTest::qWait(1500);
  EXPECT_EQ(test::rms(std::span(recorder->samples()).last(48000)), 0);
}

// The built application, killed: its host goes on serving.
TEST_F(MicrophoneOutlivesTheAppTest, AfterTheApplicationIsKilledTheMeetingKeepsTheSourceUntilTheUserStopsTheHost) {
  // Nothing the application sends leaves the machine: its addresses are a closed loopback port.
  QTcpServer probe;
  ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
  const QString closed = QStringLiteral("127.0.0.1:%1").arg(probe.serverPort());
  probe.close();
  JsonFileDefaultsStore(host->path("config/zorvane/defaults.json"))
      .setString(AppSettings::keyBackendURL, "ws://" + closed);

  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.remove("DISPLAY");
  env.remove("WAYLAND_DISPLAY");
  env.insert("XDG_CONFIG_HOME", host->path("config"));
  env.insert("ZV_AUDIO_PLUGIN_DIR", host->path("plugins"));
  env.insert("ZV_UPDATE_FEED_URL", "http://" + closed + "/appcast.xml");
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::ForwardedChannels);
  app.start(ZV_APP_PATH, {});
  ASSERT_TRUE(app.waitForStarted(10000));
  startRecording();

  ::kill(pid_t(app.processId()), SIGKILL);
  ASSERT_TRUE(app.waitForFinished(10000));
  QTest::qWait(500);
  expectTheMeetingKeepsTheSource();

  // The way the user removes the microphone, twice: the second finds nothing to stop.
  for (const char* says : {"stopped the audio host", "no audio host runs for this user"}) {
    QProcess stop;
    stop.start(ZV_AUDIO_HOST, {"--stop"});
    ASSERT_TRUE(stop.waitForFinished(10000));
    EXPECT_EQ(stop.exitCode(), 0);
    EXPECT_TRUE(stop.readAllStandardOutput().contains(says)) << says;
  }
  EXPECT_EQ(runningAudioHostPid(audioHostLockPath()), 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !test::serverListsSource(daemon.server(), "Zorvane"); }, 5000));
}

}  // namespace
}  // namespace zv
