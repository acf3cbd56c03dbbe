/*
 * Tests the voice-clone recorder view against the onboarding fixture's fake audio input, fake
 * clock and loopback server. The view builds its own Recorder, which the fixture pulls out of the
 * root. Tests then move the fake clock and call `tick()` themselves, and hold or release server
 * answers to freeze the view in each stage.
 */
#include "tests/ui/onboarding/OnboardingFixture.h"
#include "tests/ui/QmlView.h"
#include "ui/common/Palette.h"
#include "core/Recorder.h"

#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

class VoiceCloneRecorderTest : public ::testing::Test {
 protected:
  test::OnboardingFixture f;
  std::unique_ptr<test::QmlView> view;
  Recorder* recorder = nullptr;

  void SetUp() override {
    // The input format is set in SetUp, so it is in place before any test presses Record.
    f.audio.inputFormat = {44100, 1, SampleFormat::float32};
    view = std::make_unique<test::QmlView>("common/VoiceCloneRecorder.qml",
                                           QVariantMap{{"appState", QVariant::fromValue(f.state.get())}},
                                           QSize(560, 240));
    // Reaching the view's own Recorder lets tests call `tick()` and read `isRecording()` and
    // `isUploading()` directly.
    recorder = view->root()->property("recorder").value<Recorder*>();
    ASSERT_TRUE(recorder);
  }

  QVariant property(const char* item, const char* name) const {
    const QQuickItem* it = view->item(item);
    // A missing item yields an empty QVariant instead of a crash, so a wrong name shows up as a
    // failed comparison.
    return it ? it->property(name) : QVariant();
  }
  QString text(const char* item) const { return property(item, "text").toString(); }
  // As the view draws it: eight bits a channel.
  QRgb color(const char* item, const char* name = "color") const { return property(item, name).value<QColor>().rgba(); }
};

TEST_F(VoiceCloneRecorderTest, TheClockShowsWholeSecondsAndTurnsBlueAtThirty) {
  EXPECT_EQ(text("recorderPrompt"), voiceClonePrompt());
  EXPECT_EQ(text("recorderClock"), "0:00");

  struct Row {
    double at;  // seconds since Record
    const char* clock;
    bool blue;
  };
  const Row rows[] = {
      {0.2, "0:00", false}, {29.99, "0:29", false}, {30.0, "0:30", true},
      {65.9, "1:05", true}, {119.9, "1:59", true},  {120.0, "2:00", true},
  };
  view->click("recordButton");
  ASSERT_TRUE(recorder->isRecording());
  // The fake clock moves only by the gap to each row, so the total elapsed time equals `row.at`.
  // For example, 29.99 then 30.0 advances by 0.01.
  double now = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.clock);
    f.elapsed.advance(row.at - now);
    now = row.at;
    recorder->tick();
    // The clock shows whole seconds only: 29.99 s reads 0:29 and 65.9 s reads 1:05.
    EXPECT_EQ(text("recorderClock"), row.clock);
    EXPECT_EQ(color("recorderClock"), row.blue ? ui::Palette::accentBlue().rgba() : ui::Palette::inkMuted().rgba());
  }
  // The cap ended the recording; the clock keeps its last value.
  EXPECT_EQ(text("recordButton"), "Record");
  EXPECT_EQ(text("recorderClock"), "2:00");
  EXPECT_TRUE(text("recorderStatus").startsWith("Saved "));
}

TEST_F(VoiceCloneRecorderTest, TheControlsFollowTheRecordersSituation) {
  f.state->settings().setSessionToken("tok");
  // A held answer keeps the upload pending until `releaseHeld()`, so the uploading stage stays
  // visible long enough to check.
  f.e.server.setDefaultAnswer({.status = 201, .body = R"({"voice_id":"v1"})", .headers = {}, .delayMs = test::LoopbackHttpServer::kHeld});

  // Nothing recorded.
  EXPECT_EQ(text("recordButton"), "Record");
  EXPECT_EQ(color("recordButton", "tint"), ui::Palette::accentBlue().rgba());
  EXPECT_FALSE(view->isShown("playButton"));
  EXPECT_FALSE(view->isShown("uploadButton"));
  EXPECT_FALSE(view->isShown("recorderStatus"));

  // Recording: Stop in red, nothing to play or upload yet.
  view->click("recordButton");
  EXPECT_EQ(text("recordButton"), "Stop");
  EXPECT_EQ(color("recordButton", "tint"), ui::Palette::alertRed().rgba());
  EXPECT_FALSE(view->isShown("playButton"));
  EXPECT_FALSE(view->isShown("uploadButton"));

  // Recorded: both shown, the saved size in the muted colour.
  view->click("recordButton");
  EXPECT_EQ(text("recordButton"), "Record");
  EXPECT_TRUE(view->isShown("playButton"));
  EXPECT_TRUE(view->isShown("uploadButton"));
  EXPECT_TRUE(property("uploadButton", "enabled").toBool());
  EXPECT_EQ(text("recorderStatus"), "Saved 0 KB recording. Play it back to check quality before uploading.");
  EXPECT_EQ(color("recorderStatus"), ui::Palette::inkMuted().rgba());

  // Uploading: Upload disabled until the answer; Record stays available.
  view->click("uploadButton");
  EXPECT_FALSE(property("uploadButton", "enabled").toBool());
  EXPECT_TRUE(property("recordButton", "enabled").toBool());
  EXPECT_EQ(text("recorderStatus"), "Uploading…");
  // Releasing before the request arrives would leave nothing to release.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.e.server.requests().empty(); }, 5000));
  f.e.server.releaseHeld();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder->isUploading(); }, 5000));
  EXPECT_TRUE(property("uploadButton", "enabled").toBool());
  EXPECT_EQ(text("recorderStatus"), "Uploaded. voice_id: v1");

  // A failure shows in red.
  f.state->settings().setSessionToken("  ");
  view->click("uploadButton");
  EXPECT_EQ(text("recorderStatus"), "Sign in from Settings → Account first.");
  EXPECT_EQ(color("recorderStatus"), ui::Palette::alertRed().rgba());

  // A new recording clears the line and hides the buttons until it stops.
  view->click("recordButton");
  EXPECT_FALSE(view->isShown("recorderStatus"));
  EXPECT_FALSE(view->isShown("playButton"));
  view->click("recordButton");
}

TEST_F(VoiceCloneRecorderTest, ARecordingThatCannotStartSaysSoInRed) {
  // Starting the input fails with this error, so Record never turns into Stop.
  f.audio.inputStartError = "device busy";
  view->click("recordButton");
  EXPECT_EQ(text("recordButton"), "Record");
  EXPECT_TRUE(text("recorderStatus").startsWith("Failed to start recording: "));
  EXPECT_EQ(color("recorderStatus"), ui::Palette::alertRed().rgba());
  EXPECT_FALSE(view->isShown("playButton"));
}

}  // namespace
}  // namespace zv
