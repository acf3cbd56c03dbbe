/*
 * Turns 16-bit little-endian PCM into float samples scaled by 1/32767; the vector overload sizes
 * its output to the whole samples and fills it through the span overload.
 */
#include "engine/Pcm.h"

#include <QtEndian>

#include <algorithm>

namespace zv {

void pcm16ToFloat(const QByteArray& pcm, std::span<float> out, std::size_t frames) {
  // Clamping to all three limits keeps reads inside the bytes and writes inside the span.
  frames = std::min({frames, std::size_t(pcm.size()) / 2, out.size()});
  const auto* bytes = reinterpret_cast<const uchar*>(pcm.constData());
  for (std::size_t i = 0; i < frames; ++i) {
    out[i] = float(qFromLittleEndian<qint16>(bytes + 2 * i)) * (1.0f / 32767.0f);
  }
}

std::vector<float> pcm16ToFloat(const QByteArray& pcm) {
  std::vector<float> out(std::size_t(pcm.size()) / 2);
  pcm16ToFloat(pcm, out, out.size());
  return out;
}

}  // namespace zv
