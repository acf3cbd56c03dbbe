// Decoding the service's audio events (JSON with base64 PCM inside) against a plain base64 decode of
// the same bytes, by chunk length. The two take turns within each iteration, so that drift of the
// machine's speed moves both alike. Counters: seconds of 16 kHz 16-bit mono audio decoded per
// second of CPU for each, and "cpu_vs_base64": the event decode's CPU per second of audio as a
// multiple of the plain decode's.

#include "engine/VoiceProxyProtocol.h"

#include "bench/Alternate.h"
#include "bench/CpuTime.h"

#include <benchmark/benchmark.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using zv::bench::threadCpuSeconds;

constexpr int kSampleRate = 16'000;

// Speech-like audio: a 120 Hz voice with falling harmonics, its loudness following syllables at
// about 4 Hz, with a little noise.
QByteArray speechPcm(int ms) {
  const int frames = kSampleRate * ms / 1000;
  QByteArray pcm(frames * 2, '\0');
  std::uint32_t noise = 12345;
  for (int i = 0; i < frames; ++i) {
    const double t = double(i) / kSampleRate;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(2 * M_PI * 120 * h * t) / h;
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
    noise = noise * 1664525u + 1013904223u;
    v = v * envelope * 0.25 + (double(noise >> 16) / 65536.0 - 0.5) * 0.02;
    const auto s = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
    pcm[2 * i] = char(s & 0xff);
    pcm[2 * i + 1] = char((s >> 8) & 0xff);
  }
  return pcm;
}

QByteArray audioMessage(const QByteArray& pcm) {
  const QJsonObject message{
      {QStringLiteral("type"), QStringLiteral("audio")},
      {QStringLiteral("audio_event"),
       QJsonObject{{QStringLiteral("audio_base_64"), QString::fromLatin1(pcm.toBase64())},
                   {QStringLiteral("event_id"), 42}}}};
  return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

constexpr int kBatch = 16;  // decodes of each kind per turn

void BM_DecodeAudioEventAgainstBase64(benchmark::State& state) {
  const int ms = int(state.range(0));
  const QByteArray pcm = speechPcm(ms);
  const QByteArray base64 = pcm.toBase64();
  const QByteArray frame = audioMessage(pcm);
  const auto plain = [&] {
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
      benchmark::DoNotOptimize(decoded.decoded.data());
    }
    return threadCpuSeconds() - t0;
  };
  const auto event = [&] {
    const double t0 = threadCpuSeconds();
    for (int i = 0; i < kBatch; ++i) {
      auto inbound = zv::decodeVoiceProxyMessage(frame);
      if (!inbound) state.SkipWithError("the audio message did not decode");
      benchmark::DoNotOptimize(inbound);
    }
    return threadCpuSeconds() - t0;
  };
  zv::bench::Alternation turns;
  turns.run(state, plain, event);
  const double plainCpu = turns.measured;
  const double eventCpu = turns.baseline;
  const double audioSeconds = ms / 1000.0 * double(state.iterations()) * kBatch;
  state.counters["event_audio_s_per_cpu_s"] = eventCpu > 0 ? audioSeconds / eventCpu : 0;
  state.counters["base64_audio_s_per_cpu_s"] = plainCpu > 0 ? audioSeconds / plainCpu : 0;
  state.counters["cpu_vs_base64"] = plainCpu > 0 ? eventCpu / plainCpu : 0;
}

// Chunk lengths from 20 ms to 1 s.
BENCHMARK(BM_DecodeAudioEventAgainstBase64)->Arg(20)->Arg(100)->Arg(250)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
