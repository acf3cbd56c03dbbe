#include "engine/apm/apm.h"
#include "engine/apm/apm_processor.h"

#include <webrtc/modules/interface/module_common_types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace zv {
namespace {

// Lets unique_ptr own a handle, so each test destroys it on every exit path, including an early
// return from ASSERT.
struct ApmDeleter {
  void operator()(apm_handle* h) const { apm_destroy(h); }
};
using Apm = std::unique_ptr<apm_handle, ApmDeleter>;

using Samples = std::vector<int16_t>;

// Clamps to ±32767 rather than down to -32768, keeping the range symmetric, then truncates toward
// zero.
int16_t clip(double v) { return static_cast<int16_t>(std::clamp(v, -32767.0, 32767.0)); }

// Far-end talk: low-passed noise in 250 ms syllables with a pause every 1.5 s, so the canceller
// sees a broadband signal that is not stationary.
Samples talk(int rate, double seconds, double amplitude) {
  // A fixed seed makes the signal, and so every measured level, the same on every run.
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0.0, 1.0);
  Samples out(static_cast<size_t>(rate * seconds));
  double lowPassed = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    // One-pole low-pass with coefficient 0.3: each sample moves 30% of the way toward a fresh
    // noise value, which damps the upper part of the spectrum.
    lowPassed += 0.3 * (noise(rng) - lowPassed);
    const double t = static_cast<double>(i) / rate;
    // In each 1.5 s cycle, the first 1.2 s carry a half-sine bump every 0.25 s (t*4 wraps four
    // times a second) and the rest is silent. For example, at t = 1.3 s the envelope is 0, and at
    // t = 0.125 s it peaks at 1.
    const double envelope = std::fmod(t, 1.5) < 1.2 ? std::sin(std::numbers::pi * std::fmod(t * 4, 1.0)) : 0.0;
    // Scales the shaped noise to the requested fraction of full scale; clip bounds the noise peaks
    // that would overflow int16.
    out[i] = clip(amplitude * 32767 * 2 * lowPassed * envelope);
  }
  return out;
}

// Near-end talk: a voiced harmonic series on a gliding pitch, in syllables with pauses, so that
// noise suppression takes it for speech.
Samples voice(int rate, double seconds, double amplitude) {
  Samples out(static_cast<size_t>(rate * seconds));
  double phase = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase accumulates the instantaneous frequency, 140 Hz plus a 30 Hz swing at 0.7 Hz, so
    // the pitch glides without jumps. The top of the glide is 170 Hz.
    phase += 2 * std::numbers::pi * (140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t)) / rate;
    double s = 0;
    // Twelve harmonics with 1/k amplitudes form a sawtooth-like voiced wave. At the 170 Hz peak
    // pitch the twelfth harmonic sits at 2040 Hz.
    for (int k = 1; k <= 12; ++k) s += std::sin(k * phase) / k;
    // Syllables last a third of a second: 1.67 s of each 2 s cycle is voiced and the rest is
    // silent.
    const double envelope = std::fmod(t, 2.0) < 1.67 ? std::sin(std::numbers::pi * std::fmod(t * 3, 1.0)) : 0.0;
    out[i] = clip(amplitude * 32767 * 0.5 * s * envelope);
  }
  return out;
}

// Energy of the last `seconds` of v, in dB.
double tailDb(const Samples& v, int rate, double seconds) {
  // Index where the tail starts; for example, 3 s at 16 kHz is the last 48000 samples.
  const size_t from = v.size() - static_cast<size_t>(rate * seconds);
  // The tiny floor keeps log10 finite when the tail is all zeros.
  double sum = 1e-9;
  for (size_t i = from; i < v.size(); ++i) sum += static_cast<double>(v[i]) * v[i];
  // Mean power per sample in dB relative to one sample unit squared, not dBFS. The tests compare
  // only differences between two such values, so the reference cancels out.
  return 10 * std::log10(sum / static_cast<double>(v.size() - from));
}

// Feeds the handle as the self-test does: every 10 ms the frame being played as render, then the
// microphone frame of the same moment as capture. Returns the cleaned microphone audio.
Samples run(apm_handle* apm, int rate, const Samples& played, const Samples& heard) {
  // One 10 ms frame: 160, 320 or 480 samples at the three supported rates.
  const auto frame = static_cast<size_t>(rate / 100);
  Samples out(heard.size());
  // A trailing partial frame would stay unprocessed and zero in the output. The durations used
  // here are whole numbers of frames, so none arises.
  for (size_t at = 0; at + frame <= heard.size(); at += frame) {
    // Render goes before capture at each step, so the processor has the played frame before it
    // sees that frame's echo.
    EXPECT_EQ(apm_process_render(apm, played.data() + at, static_cast<int32_t>(frame)), 0) << "at " << at;
    EXPECT_EQ(apm_process_capture(apm, heard.data() + at, out.data() + at, static_cast<int32_t>(frame)), 0) << "at " << at;
    // Stops at the first failed call, so one fault does not produce a failure for every remaining
    // frame.
    if (::testing::Test::HasFailure()) break;
  }
  return out;
}

// Ten seconds, so the last three seconds come well after the start of the signal.
constexpr double kSeconds = 10;
constexpr double kTailSeconds = 3;  // measured after the canceller has converged

// Parameterised by sample rate; GetParam gives one of the three rates instantiated below.
class ApmRateTest : public ::testing::TestWithParam<int> {};

// Every rate also checks that a render frame may come first: 0.3 would refuse it at any rate
// other than the one the processor was initialised at.
TEST_P(ApmRateTest, EchoFadesAndNearEndTalkKeepsItsLevel) {
  const int rate = GetParam();

  // The microphone hears what was played 120 ms earlier, 8 dB down.
  const Samples played = talk(rate, kSeconds, 0.25);
  Samples echo(played.size(), 0);
  // 120 ms in samples: 1920 at 16 kHz, 3840 at 32 kHz, 5760 at 48 kHz.
  const auto delay = static_cast<size_t>(rate * 120 / 1000);
  // 20·log10(0.4) ≈ -7.96 dB. The first delay samples of the echo stay silent.
  for (size_t i = delay; i < played.size(); ++i) echo[i] = static_cast<int16_t>(played[i - delay] * 0.4);

  Apm apm(apm_create(rate, 1));
  ASSERT_TRUE(apm);
  const Samples cleaned = run(apm.get(), rate, played, echo);
  // Over the last three seconds, the cleaned signal must be at least 10 dB below the raw echo.
  EXPECT_LE(tailDb(cleaned, rate, kTailSeconds), tailDb(echo, rate, kTailSeconds) - 10);

  const Samples near = voice(rate, kSeconds, 0.25);
  // A second, fresh handle, so state adapted during the echo run cannot affect the near-end check.
  Apm fresh(apm_create(rate, 1));
  ASSERT_TRUE(fresh);
  // Near-end talk with silent render: there is nothing to cancel, so the speech level must come
  // out within 3 dB of the input.
  const Samples kept = run(fresh.get(), rate, Samples(near.size(), 0), near);
  EXPECT_NEAR(tailDb(kept, rate, kTailSeconds), tailDb(near, rate, kTailSeconds), 3.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ApmRateTest, ::testing::Values(16000, 32000, 48000));

// The adaptive digital gain controller lifts quiet talk (about -50 dBFS). 0.3's experimental
// analogue controller, if left on, would take it over and lift it by only about 3 dB.
TEST(ApmTest, QuietTalkIsRaisedByTheAdaptiveDigitalGain) {
  constexpr int kRate = 16000;
  // Amplitude 0.01 of full scale gives the quiet talk named above.
  const Samples near = voice(kRate, kSeconds, 0.01);
  Apm apm(apm_create(kRate, 1));
  ASSERT_TRUE(apm);
  const Samples raised = run(apm.get(), kRate, Samples(near.size(), 0), near);
  // The tail, measured after the gain has had seven seconds to adapt, must be at least 6 dB louder
  // than the input.
  EXPECT_GE(tailDb(raised, kRate, kTailSeconds), tailDb(near, kRate, kTailSeconds) + 6);
}

// Only mono at 16000, 32000 or 48000 Hz gives a handle. 44100, 8000, zero and negative rates give
// null, as does any channel count other than 1.
TEST(ApmTest, CreateAcceptsMonoAtTheThreeRatesOnly) {
  struct Row {
    int32_t rate, channels;
    bool created;
  };
  for (const Row& row : {Row{16000, 1, true}, Row{32000, 1, true}, Row{48000, 1, true}, Row{44100, 1, false},
                         Row{8000, 1, false}, Row{0, 1, false}, Row{-16000, 1, false}, Row{16000, 2, false},
                         Row{16000, 0, false}, Row{48000, -1, false}}) {
    SCOPED_TRACE(testing::Message() << row.rate << " Hz, " << row.channels << " channels");
    Apm apm(apm_create(row.rate, row.channels));
    EXPECT_EQ(apm != nullptr, row.created);
  }
  // The test calls this directly, so destroying a null handle must not crash.
  apm_destroy(nullptr);
}

// The frame count must be exactly rate/100, and a null pointer is reported ahead of a bad count:
// the row with a null handle and 7 frames expects APM_ERR_NULL.
TEST(ApmTest, FrameCallsRefuseBadArguments) {
  enum class Side { Render, Capture };
  struct Row {
    const char* name;
    Side side;
    int32_t rate;
    int32_t frames;
    bool nullHandle = false, nullSrc = false, nullDest = false;
    int32_t result;
  };
  const Row rows[] = {
      {"render 160 at 16 kHz", Side::Render, 16000, 160, false, false, false, 0},
      {"render 320 at 32 kHz", Side::Render, 32000, 320, false, false, false, 0},
      {"render 480 at 48 kHz", Side::Render, 48000, 480, false, false, false, 0},
      {"render 159", Side::Render, 16000, 159, false, false, false, APM_ERR_FRAME_COUNT},
      {"render 161", Side::Render, 16000, 161, false, false, false, APM_ERR_FRAME_COUNT},
      {"render 0", Side::Render, 16000, 0, false, false, false, APM_ERR_FRAME_COUNT},
      {"render -160", Side::Render, 16000, -160, false, false, false, APM_ERR_FRAME_COUNT},
      {"render 480 at 16 kHz", Side::Render, 16000, 480, false, false, false, APM_ERR_FRAME_COUNT},
      {"render 481 at 48 kHz", Side::Render, 48000, 481, false, false, false, APM_ERR_FRAME_COUNT},
      {"render null handle", Side::Render, 16000, 160, true, false, false, APM_ERR_NULL},
      {"render null samples", Side::Render, 16000, 160, false, true, false, APM_ERR_NULL},
      {"render null handle, bad count", Side::Render, 16000, 7, true, false, false, APM_ERR_NULL},
      {"capture 160 at 16 kHz", Side::Capture, 16000, 160, false, false, false, 0},
      {"capture 480 at 48 kHz", Side::Capture, 48000, 480, false, false, false, 0},
      {"capture 159", Side::Capture, 16000, 159, false, false, false, APM_ERR_FRAME_COUNT},
      {"capture 161", Side::Capture, 16000, 161, false, false, false, APM_ERR_FRAME_COUNT},
      {"capture 320 at 16 kHz", Side::Capture, 16000, 320, false, false, false, APM_ERR_FRAME_COUNT},
      {"capture -1", Side::Capture, 16000, -1, false, false, false, APM_ERR_FRAME_COUNT},
      {"capture null handle", Side::Capture, 16000, 160, true, false, false, APM_ERR_NULL},
      {"capture null input", Side::Capture, 16000, 160, false, true, false, APM_ERR_NULL},
      {"capture null output", Side::Capture, 16000, 160, false, false, true, APM_ERR_NULL},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a handle at its own rate, so counts are judged against that rate. For example,
    // 480 is accepted at 48 kHz but refused at 16 kHz.
    Apm apm(apm_create(row.rate, 1));
    ASSERT_TRUE(apm);
    // Larger than any frame, so that a call that reads or writes past the frame count is caught.
    Samples src(1024, 1000);
    // -7 is a sentinel: a refused capture must leave it in all 1024 slots.
    Samples dest(1024, -7);
    apm_handle* handle = row.nullHandle ? nullptr : apm.get();
    const int16_t* in = row.nullSrc ? nullptr : src.data();
    if (row.side == Side::Render) {
      EXPECT_EQ(apm_process_render(handle, in, row.frames), row.result);
    } else {
      EXPECT_EQ(apm_process_capture(handle, in, row.nullDest ? nullptr : dest.data(), row.frames), row.result);
      if (row.result != 0) {
        EXPECT_EQ(dest, Samples(1024, -7)) << "a refused frame leaves the output alone";
      }
    }
    EXPECT_EQ(src, Samples(1024, 1000)) << "the input is never written";
  }
}

// Two handles get identical input. One uses separate buffers through run, the other passes the
// same pointer as input and output. The results must match sample for sample, so aliasing the
// buffers changes nothing.
TEST(ApmTest, CaptureMayCleanInPlace) {
  constexpr int kRate = 16000;
  const Samples near = voice(kRate, 1, 0.25);
  Apm a(apm_create(kRate, 1)), b(apm_create(kRate, 1));
  ASSERT_TRUE(a && b);
  const Samples separate = run(a.get(), kRate, Samples(near.size(), 0), near);
  Samples inPlace = near;
  // One 10 ms frame of silence at 16 kHz for the render side, matching what run feeds the first
  // handle.
  const Samples silence(160, 0);
  for (size_t at = 0; at + 160 <= inPlace.size(); at += 160) {
    ASSERT_EQ(apm_process_render(b.get(), silence.data(), 160), 0);
    ASSERT_EQ(apm_process_capture(b.get(), inPlace.data() + at, inPlace.data() + at, 160), 0);
  }
  EXPECT_EQ(inPlace, separate);
}

// A processor that the test drives; 0.3's processor fails in place, leaving the frame it was
// given in whatever state it reached.
class FakeProcessor : public webrtc::AudioProcessing {
 public:
  using Layout = webrtc::AudioProcessing::ChannelLayout;
  // The interface methods are mocked so the class can be instantiated. Only the AudioFrame
  // overloads of ProcessStream and ProcessReverseStream are given behaviour, through expectations
  // below.
  MOCK_METHOD(int, Initialize, (), (override));
  MOCK_METHOD(int, Initialize, (const webrtc::ProcessingConfig&), (override));
  MOCK_METHOD(int, Initialize, (int, int, int, Layout, Layout, Layout), (override));
  MOCK_METHOD(void, SetExtraOptions, (const webrtc::Config&), (override));
  MOCK_METHOD(int, proc_sample_rate_hz, (), (const, override));
  MOCK_METHOD(int, proc_split_sample_rate_hz, (), (const, override));
  MOCK_METHOD(int, num_input_channels, (), (const, override));
  MOCK_METHOD(int, num_output_channels, (), (const, override));
  MOCK_METHOD(int, num_reverse_channels, (), (const, override));
  MOCK_METHOD(void, set_output_will_be_muted, (bool), (override));
  MOCK_METHOD(int, ProcessStream, (webrtc::AudioFrame*), (override));
  MOCK_METHOD(int, ProcessStream, (const float* const*, size_t, int, Layout, int, Layout, float* const*), (override));
  MOCK_METHOD(int, ProcessStream,
              (const float* const*, const webrtc::StreamConfig&, const webrtc::StreamConfig&, float* const*),
              (override));
  MOCK_METHOD(int, AnalyzeReverseStream, (webrtc::AudioFrame*), (override));
  MOCK_METHOD(int, ProcessReverseStream, (webrtc::AudioFrame*), (override));
  MOCK_METHOD(int, AnalyzeReverseStream, (const float* const*, size_t, int, Layout), (override));
  MOCK_METHOD(int, ProcessReverseStream,
              (const float* const*, const webrtc::StreamConfig&, const webrtc::StreamConfig&, float* const*),
              (override));
  MOCK_METHOD(int, set_stream_delay_ms, (int), (override));
  MOCK_METHOD(int, stream_delay_ms, (), (const, override));
  MOCK_METHOD(bool, was_stream_delay_set, (), (const, override));
  MOCK_METHOD(void, set_stream_key_pressed, (bool), (override));
  MOCK_METHOD(void, set_delay_offset_ms, (int), (override));
  MOCK_METHOD(int, delay_offset_ms, (), (const, override));
  MOCK_METHOD(int, StartDebugRecording, (const char*), (override));
  MOCK_METHOD(int, StartDebugRecording, (FILE*), (override));
  MOCK_METHOD(int, StopDebugRecording, (), (override));
  MOCK_METHOD(void, UpdateHistogramsOnCallEnd, (), (override));
  MOCK_METHOD(webrtc::EchoCancellation*, echo_cancellation, (), (const, override));
  MOCK_METHOD(webrtc::EchoControlMobile*, echo_control_mobile, (), (const, override));
  MOCK_METHOD(webrtc::GainControl*, gain_control, (), (const, override));
  MOCK_METHOD(webrtc::HighPassFilter*, high_pass_filter, (), (const, override));
  MOCK_METHOD(webrtc::LevelEstimator*, level_estimator, (), (const, override));
  MOCK_METHOD(webrtc::NoiseSuppression*, noise_suppression, (), (const, override));
  MOCK_METHOD(webrtc::VoiceDetection*, voice_detection, (), (const, override));
};

TEST(ApmTest, AFailingProcessorPassesTheInputThrough) {
  // NiceMock lets calls without expectations return defaults silently. Ownership moves into the
  // handle, so fake is a plain reference for setting expectations and stays valid only while apm
  // lives.
  auto processor = std::make_unique<testing::NiceMock<FakeProcessor>>();
  FakeProcessor& fake = *processor;
  // At 16000 Hz a frame is 160 samples, which the first expectation checks on the frame it
  // receives.
  Apm apm(apm::wrapProcessor(std::move(processor), 16000));
  ASSERT_TRUE(apm);

  Samples src(160), dest(160, -7);
  // A ramp of i*100, up to 15900, gives each sample a known value.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(i * 100);

  // Success: what the processor made of the frame is the output.
  EXPECT_CALL(fake, ProcessStream(testing::An<webrtc::AudioFrame*>())).WillOnce([](webrtc::AudioFrame* frame) {
    EXPECT_EQ(frame->samples_per_channel_, 160u);
    EXPECT_EQ(frame->sample_rate_hz_, 16000);
    EXPECT_EQ(frame->num_channels_, 1);
    for (size_t i = 0; i < 160; ++i) frame->data_[i] = static_cast<int16_t>(frame->data_[i] / 2);
    return 0;
  });
  EXPECT_EQ(apm_process_capture(apm.get(), src.data(), dest.data(), 160), 0);
  // Sample 10 is 1000 on input, and the processor halved it to 500.
  EXPECT_EQ(dest[10], 500);

  // Failure after clearing the frame: the caller gets the input, not the cleared frame.
  EXPECT_CALL(fake, ProcessStream(testing::An<webrtc::AudioFrame*>())).WillOnce([](webrtc::AudioFrame* frame) {
    // Mute zeroes the frame, so dest equals src only if the caller gets the input rather than the
    // processor's frame.
    frame->Mute();
    return webrtc::AudioProcessing::kStreamParameterNotSetError;
  });
  EXPECT_EQ(apm_process_capture(apm.get(), src.data(), dest.data(), 160),
            webrtc::AudioProcessing::kStreamParameterNotSetError);
  EXPECT_EQ(dest, src);

  // The same in place.
  Samples inPlace = src;
  EXPECT_CALL(fake, ProcessStream(testing::An<webrtc::AudioFrame*>())).WillOnce([](webrtc::AudioFrame* frame) {
    frame->Mute();
    return webrtc::AudioProcessing::kUnspecifiedError;
  });
  // Input and output are one buffer here. The test passes only if a failed call leaves that buffer
  // exactly as it was.
  EXPECT_EQ(apm_process_capture(apm.get(), inPlace.data(), inPlace.data(), 160),
            webrtc::AudioProcessing::kUnspecifiedError);
  EXPECT_EQ(inPlace, src);

  // The render side passes the processor's code on and leaves the played audio alone.
  EXPECT_CALL(fake, ProcessReverseStream(testing::An<webrtc::AudioFrame*>())).WillOnce([](webrtc::AudioFrame* frame) {
    // The render side is muted and fails too. The error code must come back unchanged, and the
    // caller's samples must not change.
    frame->Mute();
    return webrtc::AudioProcessing::kBadSampleRateError;
  });
  const Samples before = src;
  EXPECT_EQ(apm_process_render(apm.get(), src.data(), 160), webrtc::AudioProcessing::kBadSampleRateError);
  EXPECT_EQ(src, before);
}

}  // namespace
}  // namespace zv
