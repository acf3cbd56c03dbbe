// The plug-in's read cycle of 512 frames, through its driver table as the audio host calls it,
// against a plain memcpy of the same 2 KiB from the same ring positions, measured in one run.
// Counters: read_ns and copy_ns per cycle, and ratio = read / copy.

#include "platform/audioserver/AudioServerPlugIn.h"
#include "shared/RingLayout.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr UInt32 kFrames = 512;
constexpr int kBatch = 256;  // cycles per timed batch, so that reading the clock costs nothing

OSStatus ignoreConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) { return 0; }
const AudioServerPlugInHostInterface kHost{.RequestDeviceConfigurationChange = ignoreConfigurationChange};

// A ring of its own, written as the application writes it, and the plug-in loaded, started and
// reading from it. The ring object is unlinked at exit.
struct Setup {
  std::string name = "/zv.bench." + std::to_string(::getpid());
  zv::ring::RingHeader* header = nullptr;
  AudioServerPlugInDriverRef driver = nullptr;
  std::string error;

  Setup() {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate(fd, off_t(zv::ring::kObjectBytes)) != 0) {
      error = "cannot create the ring";
      return;
    }
    void* map = ::mmap(nullptr, zv::ring::kObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      error = "cannot map the ring";
      return;
    }
    header = static_cast<zv::ring::RingHeader*>(map);
    zv::ring::initialiseHeader(header);
    for (std::size_t i = 0; i < zv::ring::kCapacityFrames; ++i) zv::ring::samples(header)[i] = float(i) * 1e-5f;
    ::setenv(zv::ring::kNameVariable, name.c_str(), 1);

    void* library = ::dlopen(ZV_DRIVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    auto factory = library ? reinterpret_cast<AudioServerPlugInFactory>(::dlsym(library, "ZorvaneDriver_Create"))
                           : nullptr;
    void* created = factory ? factory(nullptr, &kAudioServerPlugInTypeUUID) : nullptr;
    void* queried = nullptr;
    if (!created ||
        (*static_cast<AudioServerPlugInDriverRef>(created))
                ->QueryInterface(created, kAudioServerPlugInDriverInterfaceUUID, &queried) != S_OK) {
      error = "cannot load the plug-in";
      return;
    }
    driver = static_cast<AudioServerPlugInDriverRef>(queried);
    (*driver)->Initialize(driver, &kHost);
    (*driver)->StartIO(driver, 2, 0);
  }
  ~Setup() { ::shm_unlink(name.c_str()); }
};

void BM_ReadCycleAgainstCopy(benchmark::State& state) {
  static Setup setup;
  if (!setup.error.empty()) {
    state.SkipWithError(setup.error.c_str());
    return;
  }
  const auto& table = **setup.driver;
  const float* ring = zv::ring::samples(setup.header);
  std::vector<float> out(kFrames);
  AudioServerPlugInIOCycleInfo cycle{};
  cycle.mNominalIOBufferFrameSize = kFrames;
  // Positions that step through the ring without wrapping, the same for both.
  constexpr UInt64 kSpan = (zv::ring::kCapacityFrames / kFrames) * kFrames;
  UInt64 sampleTime = 0;

  using Clock = std::chrono::steady_clock;
  Clock::duration readTime{};
  Clock::duration copyTime{};
  const auto readBatch = [&](UInt64 from) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      cycle.mOutputTime.mSampleTime = Float64(from);
      table.DoIOOperation(setup.driver, 2, 3, 0, kAudioServerPlugInIOOperationReadInput, kFrames, &cycle, out.data(),
                          nullptr);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      from = (from + kFrames) % kSpan;
    }
    return Clock::now() - t0;
  };
  const auto copyBatch = [&](UInt64 from) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      std::memcpy(out.data(), ring + from, kFrames * sizeof(float));
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      from = (from + kFrames) % kSpan;
    }
    return Clock::now() - t0;
  };
  // The second batch over the same positions finds them in the cache: the two take turns going
  // first, so that neither gets that advantage.
  bool readFirst = true;
  for (auto _ : state) {
    if (readFirst) {
      readTime += readBatch(sampleTime);
      copyTime += copyBatch(sampleTime);
    } else {
      copyTime += copyBatch(sampleTime);
      readTime += readBatch(sampleTime);
    }
    readFirst = !readFirst;
    sampleTime = (sampleTime + kBatch * kFrames) % kSpan;
  }
  const double cycles = double(state.iterations()) * kBatch;
  const double readNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(readTime).count());
  const double copyNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(copyTime).count());
  state.counters["read_ns"] = readNs / cycles;
  state.counters["copy_ns"] = copyNs / cycles;
  state.counters["ratio"] = copyNs > 0 ? readNs / copyNs : 0;
}
BENCHMARK(BM_ReadCycleAgainstCopy);

}  // namespace

BENCHMARK_MAIN();
