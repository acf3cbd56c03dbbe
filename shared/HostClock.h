#pragma once

// The host clock both programs stamp the ring's anchors with: CLOCK_MONOTONIC in nanoseconds,
// so ticks per second is 1e9 (a timebase of 1/1). Plain C++, no Qt.

#include <cstdint>
#include <ctime>

namespace zv {

inline constexpr double kHostTicksPerSecond = 1e9;

inline std::uint64_t hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

}  // namespace zv
