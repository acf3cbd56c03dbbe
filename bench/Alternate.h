#pragma once

#include <benchmark/benchmark.h>

namespace zv::bench {

// Runs the measured code and its baseline once each per iteration, taking turns at going first,
// so that drift of the machine's speed (and any advantage of going second, such as a warm cache)
// falls on both alike. Each callable returns the cost of its run (CPU seconds, say), summed here.
struct Alternation {
  double measured = 0;
  double baseline = 0;

  template <class Measured, class Baseline>
  void run(benchmark::State& state, Measured measure, Baseline base) {
    bool measuredFirst = true;
    for (auto _ : state) {
      if (measuredFirst) {
        measured += measure();
        baseline += base();
      } else {
        baseline += base();
        measured += measure();
      }
      measuredFirst = !measuredFirst;
    }
  }
  double ratio() const { return baseline > 0 ? measured / baseline : 0; }
};

}  // namespace zv::bench
