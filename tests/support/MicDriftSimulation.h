#pragma once

#include "engine/AudioBridge.h"
#include "engine/RealMicPassthrough.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/ScopedRing.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace zv::test {

// The real microphone feeding the ring writer on two clocks, in simulated time: the microphone
// hands over 1024-frame buffers at 48 kHz × (1 + drift) as measured on the device's clock, and
// the writer ticks every 10 ms of the device's clock, positioned by an anchor published at the
// start. The buffers go through the passthrough (real mode, a fake audio layer), or, with
// `corrected` false, straight into the writer's queue as they arrive. Needs a QCoreApplication:
// the passthrough's main-thread tasks run after each buffer.
class MicDriftSimulation {
 public:
  struct Figures {
    double meanQueueMs = 0;       // queued beyond the ring's 200 ms lead, after settling
    double maxQueueMs = 0;
    double endQueueMs = 0;
    std::uint64_t silentFrames = 0;  // zeros the writer wrote after settling (the queue ran dry)
  };

  MicDriftSimulation(double drift, bool corrected) : drift_(drift), corrected_(corrected) {
    mic_.bind({[] { return MicMode::real; }, [](QObject*, std::function<void()>) {}},
              {[] { return false; }, [](QObject*, std::function<void()>) {}},
              {[] { return false; }, [](QObject*, std::function<void()>) {}});
    QCoreApplication::processEvents();
    ring_.publishAnchor(hostNow_, 0);
    bridge_.writerTick();
  }

  // Runs `seconds` of device time; figures count from `settleSeconds` on.
  Figures run(double seconds, double settleSeconds) {
    constexpr std::uint64_t kTickNs = 10'000'000;
    const double micPeriodNs = 1e9 * 1024.0 / (48000.0 * (1.0 + drift_));
    const std::uint64_t start = hostNow_;
    double nextMicNs = micPeriodNs;
    std::uint64_t nextTickNs = kTickNs;
    std::uint64_t written = AudioBridge::kLeadFrames;  // the first tick filled the lead
    std::vector<float> buffer(1024);
    // A 375 Hz tone: exactly 128 samples a period, so one period serves the whole run.
    std::vector<float> period(128);
    for (std::size_t k = 0; k < period.size(); ++k) period[k] = float(0.25 * std::sin(2 * M_PI * double(k) / 128.0));
    const float* ring = ring::samples(ring_.map());
    Figures f;
    double queueSum = 0;
    std::uint64_t samples = 0;
    while (double(nextTickNs) < seconds * 1e9) {
      if (nextMicNs < double(nextTickNs)) {
        hostNow_ = start + std::uint64_t(nextMicNs);
        for (float& s : buffer) s = period[micFrames_++ % period.size()];
        if (corrected_) {
          fake_.tap(buffer);
          QCoreApplication::processEvents();
        } else {
          bridge_.push(buffer);
        }
        nextMicNs += micPeriodNs;
        continue;
      }
      hostNow_ = start + nextTickNs;
      bridge_.writerTick();
      const std::uint64_t edge = nextTickNs * 48 / 1'000'000 + AudioBridge::kLeadFrames;
      if (double(nextTickNs) >= settleSeconds * 1e9) {
        for (std::uint64_t t = written; t < edge; ++t) f.silentFrames += ring[t % ring::kCapacityFrames] == 0.0f;
        const double queueMs = double(bridge_.queuedSamples()) / 48.0;
        queueSum += queueMs;
        ++samples;
        f.maxQueueMs = std::max(f.maxQueueMs, queueMs);
        f.endQueueMs = queueMs;
      }
      written = edge;
      nextTickNs += kTickNs;
    }
    f.meanQueueMs = samples ? queueSum / double(samples) : 0;
    return f;
  }

 private:
  const double drift_;
  const bool corrected_;
  std::uint64_t hostNow_ = 1'000'000'000;
  std::uint64_t micFrames_ = 0;
  ScopedRing ring_;
  FakeAudioSystem fake_;
  AudioBridge bridge_{AudioBridge::Options{.ringName = ring_.name(), .hostClock = [this] { return hostNow_; },
                                           .startWriter = false}};
  RealMicPassthrough mic_{&fake_, &bridge_};
};

}  // namespace zv::test
