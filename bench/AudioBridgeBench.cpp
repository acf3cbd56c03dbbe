// The ring writer's 10 ms tick in steady state (480 queued frames taken from the queue's front and
// written into the ring at the device's leading edge), against a plain memcpy of the same 480
// samples into the same ring positions, measured in one run.
// Counters: tick_ns and copy_ns per tick, and ratio = tick / copy.

#include "engine/AudioBridge.h"
#include "shared/HostClock.h"

#include <QLoggingCategory>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kFramesPerTick = 480;
constexpr std::uint64_t kTickNs = 10'000'000;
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
    using Clock = std::chrono::steady_clock;
    Clock::duration tickTime{};
    Clock::duration copyTime{};
    std::uint64_t position = zv::AudioBridge::kLeadFrames;
    for (auto _ : state) {
      state.PauseTiming();
      bridge.push(block);
      state.ResumeTiming();
      const auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        hostNow += kTickNs;
        bridge.writerTick();
      }
      const auto t1 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        const std::uint64_t at = position % zv::ring::kCapacityFrames;
        const std::uint64_t first = std::min(kFramesPerTick, zv::ring::kCapacityFrames - at);
        std::memcpy(ring + at, block.data(), first * sizeof(float));
        std::memcpy(ring, block.data() + first, (kFramesPerTick - first) * sizeof(float));
        benchmark::ClobberMemory();
        position += kFramesPerTick;
      }
      const auto t2 = Clock::now();
      tickTime += t1 - t0;
      copyTime += t2 - t1;
    }
    const double ticks = double(state.iterations()) * kBatch;
    const double tickNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(tickTime).count());
    const double copyNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(copyTime).count());
    state.counters["tick_ns"] = tickNs / ticks;
    state.counters["copy_ns"] = copyNs / ticks;
    state.counters["ratio"] = copyNs > 0 ? tickNs / copyNs : 0;
    ::munmap(map, zv::ring::kObjectBytes);
  }
  ::shm_unlink(name.c_str());
}
BENCHMARK(BM_WriterTickAgainstCopy);

}  // namespace

BENCHMARK_MAIN();
