#pragma once

// Sample conversions of the voice service's audio: 16-bit signed little-endian mono PCM.

#include <QByteArray>

#include <cstddef>
#include <span>
#include <vector>

namespace zv {

// Fills the first `frames` floats of `out` from 16-bit signed little-endian PCM: sample i becomes
// s_i / 32767 (so -32768 gives -1.0000305). `frames` is clamped to what both hold (a trailing odd
// byte is no sample); nothing happens when either is empty.
void pcm16ToFloat(const QByteArray& pcm, std::span<float> out, std::size_t frames);

// All of `pcm` as float samples (a trailing odd byte is no sample).
std::vector<float> pcm16ToFloat(const QByteArray& pcm);

}  // namespace zv
