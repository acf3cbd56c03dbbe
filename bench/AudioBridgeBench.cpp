// The ring writer's 10 ms tick in steady state (480 queued frames taken from the queue's front and
// written into the ring at the device's leading edge, a device publishing its anchors), against a
// plain memcpy of the same 480 frames of the pushed block into the same ring positions, measured
// in one run.
// Counters: tick_ns and copy_ns per tick (CPU time of this thread, so that time the machine gives
// to other work is not counted), and ratio = tick / copy.

#include "bench/CpuTime.h"
#include "engine/AudioBridge.h"
#include "shared/HostClock.h"

#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kFramesPerTick = 480;
constexpr std::uint64_t kTickNs = 10'000'000;
constexpr std::uint64_t kAnchorPeriodNs = 341'333'333;  // 16384 frames
constexpr int kBatch = 256;

void BM_WriterTickAgainstCopy(benchmark::State& state) {
  // The push log lines would be measured too; the tick itself logs once every 200 ticks.
  QLoggingCategory::setFilterRules(QStringLiteral("dev.kelmor.zorvane.*=false"));
  const std::string name = "/zv.bench.tick." + std::to_string(::getpid());
  std::uint64_t hostNow = 1'000'000'000;
  {
    zv::AudioBridge bridge({.ringName = name, .hostClock = [&] { return hostNow; }, .startWriter = false});
    if (!bridge.isMapped()) {
      state.SkipWithError("cannot map the ring");
      ::shm_unlink(name.c_str());
      return;
    }
    // The bench plays the plug-in: it publishes the device's clock anchor through a mapping of
    // its own.
    const int fd = ::shm_open(name.c_str(), O_RDWR, 0);
    void* map = ::mmap(nullptr, zv::ring::kObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    auto* header = static_cast<zv::ring::RingHeader*>(map);
    zv::ring::storeRelease(header->anchorHostTime, hostNow);
    zv::ring::storeRelease(header->anchorSampleTime, 0);
    float* ring = zv::ring::samples(header);
    bridge.writerTick();  // fills the 200 ms lead once; every later tick writes 480 frames

    const std::vector<float> block(kFramesPerTick * kBatch, 0.25f);
    double tickNs = 0;
    double copyNs = 0;
    std::uint64_t position = zv::AudioBridge::kLeadFrames;
    // A running device publishes an anchor every 16384 frames; the writer follows it.
    std::uint64_t anchorHost = hostNow;
    std::uint64_t anchorSample = 0;
    const auto ticks = [&] {
      const double t0 = zv::bench::threadCpuMicros();
      for (int i = 0; i < kBatch; ++i) {
        hostNow += kTickNs;
        if (hostNow - anchorHost >= kAnchorPeriodNs) {
          anchorHost += kAnchorPeriodNs;
          anchorSample += 16384;
          zv::ring::storeRelease(header->anchorHostTime, anchorHost);
          zv::ring::storeRelease(header->anchorSampleTime, anchorSample);
        }
        bridge.writerTick();
      }
      tickNs += (zv::bench::threadCpuMicros() - t0) * 1000;
    };
    const auto copies = [&] {
      const double t0 = zv::bench::threadCpuMicros();
      for (int i = 0; i < kBatch; ++i) {
        const std::uint64_t at = position % zv::ring::kCapacityFrames;
        const std::uint64_t first = std::min(kFramesPerTick, zv::ring::kCapacityFrames - at);
        const float* frames = block.data() + std::size_t(i) * kFramesPerTick;  // the frames this tick takes
        std::memcpy(ring + at, frames, first * sizeof(float));
        std::memcpy(ring, frames + first, (kFramesPerTick - first) * sizeof(float));
        benchmark::ClobberMemory();
        position += kFramesPerTick;
      }
      copyNs += (zv::bench::threadCpuMicros() - t0) * 1000;
    };
    bool ticksFirst = true;
    for (auto _ : state) {
      state.PauseTiming();
      bridge.push(block);
      state.ResumeTiming();
      // Taking turns at going first, so that a warm cache favours neither.
      if (ticksFirst) {
        ticks();
        copies();
      } else {
        copies();
        ticks();
      }
      ticksFirst = !ticksFirst;
    }
    const double n = double(state.iterations()) * kBatch;
    state.counters["tick_ns"] = tickNs / n;
    state.counters["copy_ns"] = copyNs / n;
    state.counters["ratio"] = copyNs > 0 ? tickNs / copyNs : 0;
    ::munmap(map, zv::ring::kObjectBytes);
  }
  ::shm_unlink(name.c_str());
}
BENCHMARK(BM_WriterTickAgainstCopy);

}  // namespace

BENCHMARK_MAIN();
