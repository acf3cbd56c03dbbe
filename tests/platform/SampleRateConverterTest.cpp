#include "platform/audio/SampleRateConverter.h"

#include "tests/support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace zv {
namespace {

using test::amplitudeAt;
using test::sine;

template <class T>
std::span<const std::byte> bytesOf(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

std::vector<std::int16_t> toInt16(const std::vector<float>& v) {
  std::vector<std::int16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::int16_t(std::lrint(v[i] * 32767));
  return out;
}

// Interleaves a mono signal into `channels` identical channels.
template <class T>
std::vector<T> spread(const std::vector<T>& mono, std::uint32_t channels) {
  std::vector<T> out;
  for (T s : mono) out.insert(out.end(), channels, s);
  return out;
}

// Encodes a mono float signal in the converter's input format, converts it as one buffer and
// decodes the output to float.
std::optional<std::vector<float>> convertOnce(SampleRateConverter& conv, const std::vector<float>& mono) {
  const std::uint32_t channels = conv.inputFormat().channels;
  std::vector<std::byte> in;
  if (conv.inputFormat().sampleFormat == SampleFormat::int16) {
    const auto pcm = spread(toInt16(mono), channels);
    in.assign(bytesOf(pcm).begin(), bytesOf(pcm).end());
  } else {
    const auto pcm = spread(mono, channels);
    in.assign(bytesOf(pcm).begin(), bytesOf(pcm).end());
  }
  std::vector<float> out;
  if (conv.outputFormat().sampleFormat == SampleFormat::int16) {
    std::vector<std::int16_t> pcm;
    if (!conv.convertBuffer(in, pcm)) return std::nullopt;
    out = test::toFloat(pcm);
  } else if (!conv.convertBuffer(in, out)) {
    return std::nullopt;
  }
  return out;
}

TEST(SampleRateConverter, KeepsFrequencyAndLevelAcrossFormats) {
  struct Row {
    const char* name;
    AudioFormat in;
    AudioFormat out;
  };
  const Row rows[] = {
      {"48k float → 16k int16", {48000, 1, SampleFormat::float32}, {16000, 1, SampleFormat::int16}},
      {"16k int16 → 48k float", {16000, 1, SampleFormat::int16}, {48000, 1, SampleFormat::float32}},
      {"44.1k stereo int16 → 48k float", {44100, 2, SampleFormat::int16}, {48000, 1, SampleFormat::float32}},
      {"96k float → 16k int16", {96000, 1, SampleFormat::float32}, {16000, 1, SampleFormat::int16}},
      {"8k int16 → 48k float", {8000, 1, SampleFormat::int16}, {48000, 1, SampleFormat::float32}},
      {"48k stereo float → 48k float", {48000, 2, SampleFormat::float32}, {48000, 1, SampleFormat::float32}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto conv = SampleRateConverter::create(row.in, row.out);
    ASSERT_TRUE(conv);
    const auto mono = sine(1000, 0.5, row.in.sampleRate, std::size_t(row.in.sampleRate));  // 1 s
    const auto out = convertOnce(*conv, mono);
    ASSERT_TRUE(out);
    // All but the resampler's short delay comes out at the new rate.
    EXPECT_NEAR(double(out->size()), row.out.sampleRate, row.out.sampleRate * 0.02);
    const std::span<const float> steady = std::span<const float>(*out).subspan(out->size() / 4);
    EXPECT_NEAR(amplitudeAt(steady, row.out.sampleRate, 1000), 0.5, 0.01);
    EXPECT_LT(amplitudeAt(steady, row.out.sampleRate, 1500), 0.01);
  }
}

// The conversation's two directions, buffer by buffer as the engine feeds them: each holds back
// at most 5 ms after any buffer, gives what it holds at its own time (a click comes out where it
// went in), and keeps what the lower rate can't carry (aliases going down, images going up) 80 dB
// below the tone.
TEST(SampleRateConverter, The16kConversionsHoldLittleAndRejectWhatTheLowerRateCannotCarry) {
  struct Row {
    const char* name;
    double in;
    double out;
    double tone;
    double unwanted;  // where the tone would leak to
  };
  const Row rows[] = {
      {"48k → 16k: 9 kHz would fold to 7 kHz", 48000, 16000, 9000, 7000},
      {"48k → 16k: 20 kHz would fold to 4 kHz", 48000, 16000, 20000, 4000},
      {"16k → 48k: 7 kHz would image at 9 kHz", 16000, 48000, 7000, 9000},
      {"16k → 48k: 2 kHz would image at 14 kHz", 16000, 48000, 2000, 14000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const AudioFormat in{row.in, 1, SampleFormat::float32};
    const AudioFormat out{row.out, 1, SampleFormat::float32};
    const double ratio = row.out / row.in;
    const std::size_t buffer = std::size_t(row.in / 100);
    auto conv = SampleRateConverter::create(in, out);
    const auto signal = sine(row.tone, 0.9, row.in, std::size_t(row.in));  // 1 s
    std::vector<float> converted;
    double heldMostMs = 0;
    for (std::size_t at = 0; at < signal.size(); at += buffer) {
      ASSERT_TRUE(conv->convertBuffer(bytesOf(std::vector<float>(signal.begin() + std::ptrdiff_t(at),
                                                                   signal.begin() + std::ptrdiff_t(at + buffer))),
                                      converted));
      heldMostMs = std::max(heldMostMs, (double(at + buffer) * ratio - double(converted.size())) / row.out * 1000);
    }
    EXPECT_LE(heldMostMs, 5.0);
    // The last half second: whole periods of both frequencies.
    const auto steady = std::span<const float>(converted).last(std::size_t(row.out / 2));
    EXPECT_LT(amplitudeAt(steady, row.out, row.unwanted) / 0.9, 1e-4);  // -80 dB

    auto clickConv = SampleRateConverter::create(in, out);
    std::vector<float> click(std::size_t(row.in / 10), 0.0f);  // 100 ms, the click at 50 ms
    click[click.size() / 2] = 1.0f;
    std::vector<float> clicked;
    for (std::size_t at = 0; at < click.size(); at += buffer) {
      ASSERT_TRUE(clickConv->convertBuffer(
          bytesOf(std::vector<float>(click.begin() + std::ptrdiff_t(at), click.begin() + std::ptrdiff_t(at + buffer))),
          clicked));
    }
    ASSERT_TRUE(clickConv->drain(clicked));
    ASSERT_EQ(clicked.size(), std::size_t(row.out / 10));
    const auto peak = std::max_element(clicked.begin(), clicked.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
    EXPECT_EQ(peak - clicked.begin(), std::ptrdiff_t(row.out / 20));
  }
}

// History carries over: a signal fed in buffers comes out exactly as when fed at once, with no
// gap, click or restart at the buffer boundaries.
TEST(SampleRateConverter, BufferByBufferEqualsOneBuffer) {
  const AudioFormat in{48000, 1, SampleFormat::float32};
  const AudioFormat out{16000, 1, SampleFormat::int16};
  const auto signal = sine(440, 0.8, 48000, 48000);

  auto whole = SampleRateConverter::create(in, out);
  std::vector<std::int16_t> expected;
  ASSERT_TRUE(whole->convertBuffer(bytesOf(signal), expected));

  auto pieces = SampleRateConverter::create(in, out);
  std::vector<std::int16_t> got;
  for (std::size_t at = 0; at < signal.size(); at += 1000) {
    const std::size_t n = std::min<std::size_t>(1000, signal.size() - at);
    std::vector<float> piece(signal.begin() + std::ptrdiff_t(at), signal.begin() + std::ptrdiff_t(at + n));
    ASSERT_TRUE(pieces->convertBuffer(bytesOf(piece), got));
  }
  EXPECT_EQ(got, expected);
}

// The same holds sample for sample in float, both ways, for buffers of any length: a few frames
// (fewer outputs than one vector of the filter's kernel), one or a few vectors, and longer
// buffers ending partway through a group of vectors.
TEST(SampleRateConverter, AnySplitOfTheInputGivesTheSameFloats) {
  const std::size_t pieces[] = {1, 2, 5, 17, 48, 95, 160, 333, 480, 1000, 3};
  for (const auto& [inRate, outRate] : {std::pair{48000.0, 16000.0}, std::pair{16000.0, 48000.0}}) {
    SCOPED_TRACE(inRate);
    const AudioFormat in{inRate, 1, SampleFormat::float32};
    const AudioFormat out{outRate, 1, SampleFormat::float32};
    const auto signal = sine(1234, 0.8, inRate, std::size_t(inRate / 2));

    auto whole = SampleRateConverter::create(in, out);
    std::vector<float> expected;
    ASSERT_TRUE(whole->convertBuffer(bytesOf(signal), expected));

    auto split = SampleRateConverter::create(in, out);
    std::vector<float> got;
    for (std::size_t at = 0, k = 0; at < signal.size(); ++k) {
      const std::size_t n = std::min(pieces[k % std::size(pieces)], signal.size() - at);
      const std::vector<float> piece(signal.begin() + std::ptrdiff_t(at), signal.begin() + std::ptrdiff_t(at + n));
      ASSERT_TRUE(split->convertBuffer(bytesOf(piece), got));
      at += n;
    }
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << i;
  }
}

// The FIR's kernels for other instruction sets compute the same filter as the baseline one (the
// other tests run only the best one this processor has), in both of the conversation's
// directions and for buffers of every length: fewer outputs than a vector, single vectors, whole
// groups and a last group that overlaps the one before. They sum in the same order and differ only
// where a fused multiply-add rounds once instead of twice.
class SampleRateConverterKernel : public ::testing::TestWithParam<SampleRateConverter::Kernel> {};

TEST_P(SampleRateConverterKernel, GivesWhatTheBaselineKernelGives) {
  const SampleRateConverter::Kernel kernel = GetParam();
  if (!SampleRateConverter::canRun(kernel)) GTEST_SKIP() << "this processor can't run this kernel";
  const std::size_t pieces[] = {1, 2, 5, 17, 48, 95, 160, 333, 480, 1000, 3, 2400};
  for (const auto& [inRate, outRate] : {std::pair{48000.0, 16000.0}, std::pair{16000.0, 48000.0}}) {
    SCOPED_TRACE(inRate);
    const AudioFormat in{inRate, 1, SampleFormat::float32};
    const AudioFormat out{outRate, 1, SampleFormat::float32};
    // A tone in noise, so that every tap of every phase counts.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.4f, 0.4f);
    auto signal = sine(1234, 0.5, inRate, std::size_t(inRate / 2));
    for (float& s : signal) s += noise(random);

    auto baseline = SampleRateConverter::create(in, out, SampleRateConverter::Kernel::baseline);
    auto other = SampleRateConverter::create(in, out, kernel);
    ASSERT_TRUE(baseline && other);
    std::vector<float> expected, got;
    for (std::size_t at = 0, k = 0; at < signal.size(); ++k) {
      const std::size_t n = std::min(pieces[k % std::size(pieces)], signal.size() - at);
      const std::vector<float> piece(signal.begin() + std::ptrdiff_t(at), signal.begin() + std::ptrdiff_t(at + n));
      ASSERT_TRUE(baseline->convertBuffer(bytesOf(piece), expected));
      ASSERT_TRUE(other->convertBuffer(bytesOf(piece), got));
      at += n;
    }
    ASSERT_EQ(got.size(), expected.size());
    float worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - expected[i]));
    EXPECT_LT(worst, 1e-6f);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SampleRateConverterKernel,
                         ::testing::Values(SampleRateConverter::Kernel::avx2Fma, SampleRateConverter::Kernel::avx512),
                         [](const auto& row) {
                           return row.param == SampleRateConverter::Kernel::avx2Fma ? "Avx2Fma" : "Avx512";
                         });

TEST(SampleRateConverter, TheInputCallbackIsPulledUntilNoDataNow) {
  auto conv = SampleRateConverter::create({48000, 1, SampleFormat::float32}, {48000, 1, SampleFormat::float32});
  const std::vector<float> a{1, 2}, b{3};
  int calls = 0;
  std::vector<float> out;
  const auto made = conv->convert(
      [&]() -> SampleRateConverter::Input {
        ++calls;
        if (calls == 1) return {SampleRateConverter::InputStatus::haveData, bytesOf(a)};
        if (calls == 2) return {SampleRateConverter::InputStatus::haveData, bytesOf(b)};
        return {};
      },
      out);
  EXPECT_EQ(made, 3u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(calls, 3);
}

TEST(SampleRateConverter, DrainBringsOutWhatIsHeldAndTheNextStretchFollowsWithoutAGap) {
  const AudioFormat in16k{16000, 1, SampleFormat::float32};
  const AudioFormat out48k{48000, 1, SampleFormat::float32};
  auto conv = SampleRateConverter::create(in16k, out48k);
  const auto speech = sine(500, 0.5, 16000, 1600);  // 100 ms

  // Converted and drained, a stretch comes out whole: three output frames per input frame.
  auto first = *convertOnce(*conv, speech);
  EXPECT_LT(first.size(), 4800u) << "the resampler holds some back";
  ASSERT_TRUE(conv->drain(first));
  EXPECT_EQ(first.size(), 4800u);
  // The held frames are the end of the stretch, not silence.
  EXPECT_NEAR(amplitudeAt(std::span(first).last(480), 48000, 500), 0.5, 0.05);
  std::vector<float> nothing;
  EXPECT_EQ(conv->drain(nothing), 0u) << "nothing more is held";

  // The next stretch starts with its own first frames, as from a converter that never heard the
  // first one (both have silence behind them), and comes out whole too.
  auto fresh = SampleRateConverter::create(in16k, out48k);
  const auto expected = *convertOnce(*fresh, speech);
  auto second = *convertOnce(*conv, speech);
  ASSERT_EQ(second.size(), expected.size());
  for (std::size_t i = 0; i < second.size(); ++i) ASSERT_NEAR(second[i], expected[i], 1e-4) << i;
  ASSERT_TRUE(conv->drain(second));
  EXPECT_EQ(second.size(), 4800u);

  // Equal rates hold nothing.
  auto same = SampleRateConverter::create(out48k, out48k);
  std::vector<float> none;
  EXPECT_EQ(same->drain(none), 0u);
}

TEST(SampleRateConverter, RefusesFormatsItCannotConvert) {
  const AudioFormat ok{48000, 1, SampleFormat::float32};
  EXPECT_FALSE(SampleRateConverter::create({48000, 1, SampleFormat::other}, ok));
  EXPECT_FALSE(SampleRateConverter::create({0, 1, SampleFormat::float32}, ok));
  EXPECT_FALSE(SampleRateConverter::create({48000, 0, SampleFormat::float32}, ok));
  EXPECT_FALSE(SampleRateConverter::create(ok, {16000, 2, SampleFormat::int16}));
  // Output of the wrong element type is an error, not a reinterpretation.
  auto conv = SampleRateConverter::create(ok, {16000, 1, SampleFormat::int16});
  std::vector<float> wrong;
  EXPECT_FALSE(conv->convertBuffer(bytesOf(std::vector<float>{0.1f}), wrong));
}

}  // namespace
}  // namespace zv
