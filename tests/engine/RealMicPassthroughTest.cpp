#include "engine/RealMicPassthrough.h"

#include "engine/AudioBridge.h"
#include "platform/audio/PulseAudioSystem.h"
#include "platform/defaults/DefaultsStore.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Mode = AppState::MicMode;
using test::FakeAudioSystem;

void drain() { QCoreApplication::processEvents(); }

// A published value the test assigns.
template <class T>
class Subject {
 public:
  explicit Subject(T v) : value_(v) {}
  void set(T v) {
    value_ = v;
    for (auto& f : subscribers_) f();
  }
  Publisher<T> publisher() {
    return {[this] { return value_; }, [this](QObject*, std::function<void()> f) { subscribers_.push_back(f); }};
  }

 private:
  T value_;
  std::vector<std::function<void()>> subscribers_;
};

class RealMicPassthroughTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mic.bind(mode.publisher(), held.publisher(), pttOnly.publisher());
    drain();
  }
  void set(Mode m, bool only, bool h) {
    mode.set(m);
    pttOnly.set(only);
    held.set(h);
    drain();
  }
  // One tap buffer through the running input, as the tap thread would hand it over.
  void tapOnce(std::uint32_t frames = 1024) {
    ASSERT_TRUE(fake.tap);
    fake.tap(std::vector<float>(std::size_t(frames) * fake.inputFormat.channels, 0.25f));
    drain();
  }

  FakeAudioSystem fake;
  AudioBridge bridge{AudioBridge::Options{.ringName = {}, .hostClock = {}, .startWriter = false}};
  RealMicPassthrough mic{&fake, &bridge};
  Subject<Mode> mode{Mode::silence};
  Subject<bool> held{false};
  Subject<bool> pttOnly{true};
};

TEST_F(RealMicPassthroughTest, TheMicrophoneRunsAndTheGateOpensByModeAndPushToTalk) {
  struct Row {
    Mode mode;
    bool pttOnly;
    bool held;
    bool running;
    bool gate;
  };
  const Row rows[] = {
      {Mode::silence, true, true, false, false}, {Mode::agent, false, true, false, false},
      {Mode::agent, true, false, true, false},   {Mode::agent, true, true, true, true},
      {Mode::real, false, false, true, true},    {Mode::real, true, true, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << AppState::rawValue(r.mode).toStdString() << " pttOnly=" << r.pttOnly
                                    << " held=" << r.held);
    set(r.mode, r.pttOnly, r.held);
    EXPECT_EQ(mic.isRunning(), r.running);
    EXPECT_EQ(mic.tapAllowed(), r.gate);
    bridge.clear();
    if (r.running) tapOnce();
    EXPECT_EQ(bridge.queuedSamples() > 0, r.gate);
  }
}

TEST_F(RealMicPassthroughTest, ReleasingPushToTalkClosesTheGateAndClearsTheQueueAtOnce) {
  set(Mode::agent, true, true);
  tapOnce();
  ASSERT_GT(bridge.queuedSamples(), 0u);
  held.set(false);
  drain();
  EXPECT_EQ(bridge.queuedSamples(), 0u);
  EXPECT_TRUE(mic.isRunning());
  EXPECT_EQ(fake.inputsStarted, 1);
}

TEST_F(RealMicPassthroughTest, LeavingAModeClearsOnlyWhenSomethingStops) {
  set(Mode::real, true, false);
  tapOnce();
  set(Mode::silence, true, false);
  EXPECT_EQ(bridge.queuedSamples(), 0u);
  EXPECT_FALSE(mic.isRunning());
  EXPECT_EQ(fake.inputsStopped, 1);

  // Agent without push-to-talk-only runs nothing, so going silent clears nothing (the agent's
  // own speech stays queued).
  set(Mode::agent, false, false);
  bridge.push(std::vector<float>(100, 0.5f));
  set(Mode::silence, false, false);
  EXPECT_EQ(bridge.queuedSamples(), 100u);
}

TEST_F(RealMicPassthroughTest, TapBuffersAreConvertedTo48kMonoAndForwardedWhileTheGateIsOpen) {
  fake.inputFormat = {44100, 2, SampleFormat::float32};
  set(Mode::real, false, false);
  EXPECT_EQ(fake.tapFrames, 1024u);
  for (int i = 0; i < 10; ++i) tapOnce();
  // 10240 frames at 44.1 kHz are 11146 at 48 kHz, less the resampler's few milliseconds, after
  // the silence that starts the queue at its target. No ring drains the queue here, so the drift
  // corrector plays it up to 1 % faster.
  EXPECT_NEAR(double(bridge.queuedSamples()), 11146 * 0.99 + MicDriftCorrector::kTargetSamples, 300);
  EXPECT_EQ(mic.tapCount(), 10u);
}

TEST_F(RealMicPassthroughTest, SamplesReachingTheMainThreadAfterTheGateClosedAreNotForwarded) {
  set(Mode::agent, true, true);
  held.set(false);                            // the release is on its way to the main thread
  fake.tap(std::vector<float>(1024, 0.25f));  // converted, and reaching the main thread after it
  drain();
  EXPECT_EQ(bridge.queuedSamples(), 0u);
}

TEST_F(RealMicPassthroughTest, TheTapLogCountsFromEachStart) {
  test::LogCapture log;
  set(Mode::real, false, false);
  for (int i = 0; i < 200; ++i) tapOnce();
  int lines = 0;
  for (const auto& l : log.lines()) lines += l.message.startsWith("real mic tap #");
  EXPECT_EQ(lines, 3);
  EXPECT_TRUE(log.contains("real mic tap #1 in=1024 out=1024"));
  EXPECT_TRUE(log.contains("real mic tap #200 in=1024 out=1024"));
  set(Mode::silence, false, false);
  set(Mode::real, false, false);
  tapOnce();
  EXPECT_EQ(mic.tapCount(), 1u);
}

TEST_F(RealMicPassthroughTest, AFailedStartIsRetriedOnlyWhenTheMicrophoneIsWantedAgain) {
  test::LogCapture log;
  fake.inputStartError = "device busy";
  set(Mode::real, false, false);
  EXPECT_FALSE(mic.isRunning());
  EXPECT_TRUE(log.contains("engine start FAILED: device busy", "dev.kelmor.zorvane.RealMic"));
  fake.inputStartError.reset();
  pttOnly.set(true);  // still wanted: nothing new happens
  drain();
  EXPECT_FALSE(mic.isRunning());
  set(Mode::silence, true, false);
  set(Mode::real, true, false);
  EXPECT_TRUE(mic.isRunning());

  // No input device: no converter can be made.
  set(Mode::silence, true, false);
  fake.inputFormat = {};
  set(Mode::real, true, false);
  EXPECT_FALSE(mic.isRunning());
  EXPECT_TRUE(log.contains("converter init failed"));
}

// The application's state drives the passthrough, and the default input of a real sound server
// reaches the ring writer's queue at 48 kHz.
TEST(RealMicPassthroughOnPulseAudio, TheSineSourceFollowsTheModeIntoTheRingWritersQueue) {
  test::PrivatePulseAudio daemon({.sourceRate = 44100, .sourceFrequency = 440});
  ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
  PulseAudioSystem audio({.server = daemon.server()});
  test::TestEnvironment e;
  AppEnvironment env = e.env();
  env.audio = &audio;
  AppState state(env);
  AudioBridge& bridge = state.audioBridge();
  // Nothing reads the ring, so the queue is dropped once it holds half a second: 100 ms show
  // that audio passes.
  const auto grows = [&] { return QTest::qWaitFor([&] { return bridge.queuedSamples() >= 4800; }, 10000); };
  const auto staysEmpty = [&] {
    QTest::qWait(100);
    return bridge.queuedSamples() == 0;
  };

  test::LogCapture log;
  state.setMicMode(AppState::MicMode::real);
  ASSERT_TRUE(grows());
  // Each 1024-frame tap buffer at 44.1 kHz becomes about 1115 samples at 48 kHz.
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.realMic().tapCount() >= 100; }, 10000));
  EXPECT_TRUE(log.contains("real mic tap #100 in=1024 out=111")) << log.text().toStdString();

  // Agent mode with push-to-talk-only: the microphone keeps running, audio passes while held.
  state.setMicMode(AppState::MicMode::agent);
  QCoreApplication::processEvents();
  EXPECT_TRUE(staysEmpty());
  EXPECT_TRUE(state.realMic().isRunning());
  state.setPttHeld(true);
  ASSERT_TRUE(grows());
  state.setPttHeld(false);
  QCoreApplication::processEvents();
  EXPECT_TRUE(staysEmpty());

  state.setMicMode(AppState::MicMode::real);
  ASSERT_TRUE(grows());
  state.setMicMode(AppState::MicMode::silence);
  QCoreApplication::processEvents();
  EXPECT_FALSE(state.realMic().isRunning());
  EXPECT_TRUE(staysEmpty());
}

}  // namespace
}  // namespace zv
