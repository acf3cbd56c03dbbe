#include "engine/ConversationManager.h"
#include "model/AppSettings.h"

#include "platform/audio/PulseAudioSystem.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/tasks/Clock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PrivatePulseAudio.h"
#include "tests/support/ToneAnalysis.h"

#include <QTest>

#include <gtest/gtest.h>

#include <mutex>

namespace zv {
namespace {

// Listens to an output of the private daemon through its monitor source, as a person would hear
// the speakers.
class Listener {
 public:
  Listener(const test::PrivatePulseAudio& daemon, const std::string& sink) : audio_({.server = daemon.server()}) {
    input_ = audio_.makeInput();
    ok_ = input_->setDevice(sink + ".monitor").ok() && input_->format().sampleRate == 48000 &&
          input_->start(480, [this, channels = input_->format().channels](std::span<const float> s) {
            std::lock_guard l(lock_);
            for (std::size_t i = 0; i < s.size(); i += channels) heard_.push_back(s[i]);  // the first channel
          }).ok();
  }
  ~Listener() { input_->stop(); }

  bool ok() const { return ok_; }
  // Whether a 440 Hz tone shows in what was heard within `ms`.
  bool hearsTone(int ms) {
    return QTest::qWaitFor(
        [&] {
          std::lock_guard l(lock_);
          for (std::size_t at = 0; at + 4800 <= heard_.size(); at += 2400) {
            if (test::amplitudeAt(std::span(heard_).subspan(at, 4800), 48000, 440) > 0.1) return true;
          }
          return false;
        },
        ms);
  }

 private:
  PulseAudioSystem audio_;
  std::unique_ptr<AudioInputStream> input_;
  bool ok_ = false;
  std::mutex lock_;
  std::vector<float> heard_;
};

// The agent's voice on the speakers survives the sound server going away and the output device
// being replaced: the playback stream the server ended is started again by the next chunk.
TEST(ConversationMonitorOnPulseAudio, AStreamTheServerEndedStartsAgainAtTheNextChunk) {
  struct Row {
    const char* name;
    bool restartServer;        // else the only output is replaced
    const char* sinkAfter;
  };
  const Row rows[] = {
      {"server restarted on the same socket", true, "zv_test_out"},
      {"only output replaced", false, "zv_test_other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::PrivatePulseAudio daemon;
    ASSERT_TRUE(daemon.running()) << daemon.log().toStdString();
    PulseAudioSystem audio({.server = daemon.server()});
    MemoryDefaultsStore defaults;
    AppSettings settings(defaults);
    settings.setMonitorAgentVoice(true);
    ManualClock clock;
    test::LogCapture log;
    ConversationManager conv({.audio = &audio, .settings = &settings, .clock = clock});
    const auto playChunk = [&](std::int64_t id) {
      const QByteArray pcm = test::pcmTone(440, 0.5, 8000);  // half a second
      conv.handleServerEvent(voiceevent::Audio{QString::fromLatin1(pcm.toBase64()), id, pcm});
    };
    {
      Listener speakers(daemon, "zv_test_out");
      ASSERT_TRUE(speakers.ok());
      playChunk(1);
      ASSERT_TRUE(speakers.hearsTone(5000));
    }

    if (row.restartServer) {
      ASSERT_TRUE(daemon.restart()) << daemon.log().toStdString();
    } else {
      ASSERT_TRUE(daemon.replaceOutput(QString::fromLatin1(row.sinkAfter))) << daemon.log().toStdString();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.contains("playback stream ended by the server"); }, 5000));

    Listener speakers(daemon, row.sinkAfter);
    ASSERT_TRUE(speakers.ok());
    playChunk(2);
    EXPECT_TRUE(log.contains("monitor engine started lazily", "dev.kelmor.zorvane.Conversation"));
    EXPECT_TRUE(speakers.hearsTone(5000));
  }
}

}  // namespace
}  // namespace zv
