#pragma once

// The counting signal that the ring writer process pushes (sample k is (k + 1) / 2^20), read back
// from what a device or a recording client delivered: every frame says which pushed sample it is,
// so order, gaps and repeats can be read off.

#include "shared/RingLayout.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

namespace zv::test {

// The counting signal over the whole ring: index i holds (i + 1) / 2^20.
inline void writeCountingSignal(ring::RingHeader* header) {
  float* samples = ring::samples(header);
  for (std::size_t i = 0; i < ring::kCapacityFrames; ++i) samples[i] = float(i + 1) / 1048576.0f;
}

// Writes the counting signal again every 20 ms, as a writer keeps ahead of the device: the plug-in
// clears what it reads, and the whole ring when its IO starts, so only a frame read within 20 ms
// of a clear reads as silence (no index). Stops when the thread is destroyed.
inline std::jthread countingRingWriter(ring::RingHeader* header) {
  return std::jthread([header](std::stop_token stop) {
    while (!stop.stop_requested()) {
      writeCountingSignal(header);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

// The device's output read against the counting signal.
struct Walk {
  static constexpr std::size_t npos = std::size_t(-1);
  struct Gap {
    std::size_t frame;
    std::uint64_t expected;
    std::uint64_t heard;
  };

  std::uint64_t next = 0;              // the next index due: every index below it was heard, in order
  std::size_t firstToneFrame = npos;   // where index 0 was heard
  std::size_t lastToneFrame = npos;    // where the last in-order index was heard
  std::vector<Gap> gaps;               // an index later than the one due: pushed samples lost
  std::vector<std::size_t> stale;      // an index heard before (a repeat) or not the signal at all
  std::size_t fed = 0;

  Walk() = default;
  explicit Walk(const std::vector<float>& samples) { feed(samples); }

  // Reads the frames of `samples` not read yet.
  void feed(const std::vector<float>& samples) {
    for (; fed < samples.size(); ++fed) {
      const float value = samples[fed];
      if (value == 0.0f) continue;
      const double k = double(value) * 1048576.0 - 1.0;
      if (k < 0 || k != std::floor(k) || std::uint64_t(k) < next) {
        stale.push_back(fed);
        continue;
      }
      if (std::uint64_t(k) > next) gaps.push_back({fed, next, std::uint64_t(k)});
      if (k == 0) firstToneFrame = fed;
      next = std::uint64_t(k) + 1;
      lastToneFrame = fed;
    }
  }

  bool silentFrom(const std::vector<float>& samples, std::size_t frame) const {
    for (std::size_t i = frame; i < samples.size(); ++i) {
      if (samples[i] != 0.0f) return false;
    }
    return true;
  }
};

}  // namespace zv::test
