#pragma once

#include <QByteArray>
#include <QtEndian>

#include <cmath>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

namespace zv::test {

// Amplitude of the `frequency` component of `samples` (a pure sine of amplitude A gives about A
// when the window holds many periods).
inline double amplitudeAt(std::span<const float> samples, double rate, double frequency) {
  if (samples.empty()) return 0;
  std::complex<double> sum;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    sum += double(samples[i]) * std::polar(1.0, -2 * M_PI * frequency * double(i) / rate);
  }
  return 2 * std::abs(sum) / double(samples.size());
}

inline double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / double(samples.size()));
}

inline std::vector<float> toFloat(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = float(samples[i]) / 32768.0f;
  return out;
}

inline std::vector<float> sine(double frequency, double amplitude, double rate, std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = float(amplitude * std::sin(2 * M_PI * frequency * double(i) / rate));
  return out;
}

// 16 kHz 16-bit little-endian PCM of a sine, as the voice service sends it.
inline QByteArray pcmTone(double frequency, double amplitude, std::size_t frames) {
  QByteArray pcm(qsizetype(frames * 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto s = qint16(std::lrint(amplitude * 32767 * std::sin(2 * M_PI * frequency * double(i) / 16000)));
    qToLittleEndian(s, pcm.data() + 2 * i);
  }
  return pcm;
}

}  // namespace zv::test
