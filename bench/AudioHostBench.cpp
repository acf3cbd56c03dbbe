// The audio host's costs, each against a baseline measured in the same run.
//
// BM_HostCpuPerAudioSecond: the host's IO path (DeviceIO over the built plug-in, into a named pipe
// as the sound server's pipe source reads it) delivering one second of audio in 128-frame cycles
// on a simulated clock, against a plain memcpy of the same frames and against plain writes of
// them into the same pipe. Counters: host_us, copy_us and pipe_us per second of audio (thread CPU
// time), core_percent, ratio_vs_copy and ratio_vs_pipe.
//
// BM_DeviceToClientLatency: the built host process serving the built plug-in to a private
// PulseAudio daemon, and a recording client of that daemon reading 128-frame fragments. The ring
// holds a counting signal (index i holds (i + 1) / 2^20), so each recorded frame names its device
// sample time; its input time on the device's clock comes from the anchors the plug-in publishes.
// No ring writer runs, so this is what the host and the server add beyond the ring's 200 ms lead.
// Counters: median_ms, p95_ms and max_ms from the input time of each fragment's last frame to the
// client holding it (the earlier frames of a 128-frame cycle wait up to 2.7 ms longer), and
// host_core_percent, the whole host process's CPU over that run (utime + stime), with
// host_ratio_vs_copy against a memcpy of the seconds it delivered.

#include "audiohost/AudioHost.h"
#include "audiohost/DeviceIO.h"
#include "audiohost/PipeSink.h"
#include "shared/HostClock.h"
#include "shared/RingLayout.h"
#include "tests/support/CountingSignal.h"
#include "tests/support/PrivatePulseAudio.h"
#include "bench/CpuTime.h"
#include "bench/QtBenchMain.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <pulse/simple.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using zv::bench::threadCpuMicros;

constexpr std::size_t kCycle = zv::host::DeviceIO::kCycleFrames;
constexpr double kTicksPerFrame = zv::kHostTicksPerSecond / 48000.0;

// A ring of the benchmark's own, named in ZV_RING_NAME for the plug-in and unlinked at the end,
// holding a counting signal (index i holds (i + 1) / 2^20), written again every 20 ms as a
// writer keeps ahead of the device: the plug-in clears what it reads, and the whole ring when its IO
// starts. A cleared frame reads as no index.
struct CountingRing {
  std::string name;
  zv::ring::RingHeader* header = nullptr;
  std::jthread writer;

  explicit CountingRing(const char* tag) : name(std::string("/zv.bench.") + tag + "." + std::to_string(::getpid())) {
    const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) return;
    void* map = ::ftruncate(fd, off_t(zv::ring::kObjectBytes)) == 0
                    ? ::mmap(nullptr, zv::ring::kObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                    : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) return;
    header = static_cast<zv::ring::RingHeader*>(map);
    zv::ring::initialiseHeader(header);
    writer = zv::test::countingRingWriter(header);
    ::setenv(zv::ring::kNameVariable, name.c_str(), 1);
  }
  ~CountingRing() {
    writer = {};
    ::shm_unlink(name.c_str());
  }
};

void BM_HostCpuPerAudioSecond(benchmark::State& state) {
  CountingRing ring("cpu");
  QTemporaryDir dir;
  const std::string pipePath = dir.filePath("pipe").toStdString();
  std::string error;
  auto plugIn = ring.header && ::mkfifo(pipePath.c_str(), 0600) == 0
                    ? zv::host::HostedPlugIn::load({"bench", ZV_DRIVER_LIBRARY, "ZorvaneDriver_Create"}, &error)
                    : nullptr;
  zv::host::PipeSink sink(pipePath);
  if (!plugIn || plugIn->devices().empty() || !sink.open(zv::host::openModulePipe(pipePath, &error))) {
    state.SkipWithError(("can't set up the host: " + error).c_str());
    return;
  }
  plugIn->run({&sink}, /*startThreads=*/false);
  zv::host::DeviceIO& io = *plugIn->io(plugIn->devices().front().device);
  io.setRecording(true);
  // The server's side: the pipe is emptied after every cycle (not measured).
  const int reader = ::open(pipePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  std::vector<char> drained(64 * 1024);
  const auto drain = [&] {
    while (::read(reader, drained.data(), drained.size()) > 0) {
    }
  };

  std::vector<float> second(48000);
  std::memcpy(second.data(), zv::ring::samples(ring.header), second.size() * sizeof(float));
  std::vector<float> copy(second.size());
  double now = double(zv::hostTimeNow());
  io.pump(std::uint64_t(now));  // starts IO
  double hostUs = 0, copyUs = 0, pipeUs = 0;
  for (auto _ : state) {
    for (std::size_t c = 0; c < second.size() / kCycle; ++c) {
      now += double(kCycle) * kTicksPerFrame;
      const double t = threadCpuMicros();
      io.pump(std::uint64_t(now));
      hostUs += threadCpuMicros() - t;
      drain();
    }
    double t = threadCpuMicros();
    std::memcpy(copy.data(), second.data(), second.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    copyUs += threadCpuMicros() - t;
    for (std::size_t c = 0; c < second.size() / kCycle; ++c) {
      t = threadCpuMicros();
      sink.write(std::span(second).subspan(c * kCycle, kCycle));
      pipeUs += threadCpuMicros() - t;
      drain();
    }
  }
  ::close(reader);
  const auto counters = io.counters();
  if (counters.framesDelivered < std::uint64_t(state.iterations()) * 47000) state.SkipWithError("the host delivered too few frames");
  plugIn->stop();
  const double n = double(state.iterations());
  state.counters["host_us"] = hostUs / n;
  state.counters["copy_us"] = copyUs / n;
  state.counters["pipe_us"] = pipeUs / n;
  state.counters["core_percent"] = hostUs / n / 1e6 * 100;
  state.counters["ratio_vs_copy"] = copyUs > 0 ? hostUs / copyUs : 0;
  state.counters["ratio_vs_pipe"] = pipeUs > 0 ? hostUs / pipeUs : 0;
}
BENCHMARK(BM_HostCpuPerAudioSecond)->Unit(benchmark::kMillisecond);

// utime + stime of process `pid`, in seconds.
double processCpuSeconds(qint64 pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  // Fields after the command: state is field 3; utime and stime are fields 14 and 15.
  std::size_t at = end + 2;
  for (int field = 3; field < 14 && at != std::string::npos; ++field) at = text.find(' ', at) + 1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(text.c_str() + at, "%llu %llu", &utime, &stime) != 2) return 0;
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

void BM_DeviceToClientLatency(benchmark::State& state) {
  zv::test::PrivatePulseAudio daemon;
  CountingRing ring("latency");
  QTemporaryDir dir;
  QDir(dir.path()).mkpath("plugins");
  QDir(dir.path()).mkpath("run");
  QFile::link(ZV_DRIVER_BUNDLE_DIR, dir.filePath("plugins/ZorvaneDriver.driver"));
  if (!daemon.running() || !ring.header) {
    state.SkipWithError("no private PulseAudio daemon");
    return;
  }
  QProcess host;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
  env.insert("XDG_STATE_HOME", dir.filePath("state"));
  host.setProcessEnvironment(env);
  host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  host.start(ZV_AUDIO_HOST, {"--plugin-folder", dir.filePath("plugins"), "--server",
                             QString::fromStdString(daemon.server())});
  if (!host.waitForStarted(5000)) {
    state.SkipWithError("the host did not start");
    return;
  }

  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
  const pa_buffer_attr attr{.maxlength = UINT32_MAX, .tlength = UINT32_MAX, .prebuf = UINT32_MAX, .minreq = UINT32_MAX,
                            .fragsize = kCycle * sizeof(float)};
  pa_simple* client = nullptr;
  for (int tries = 0; !client && tries < 200; ++tries) {  // the source appears within 10 s
    client = pa_simple_new(daemon.server().c_str(), "bench", PA_STREAM_RECORD, "Zorvane", "latency", &spec, nullptr,
                           &attr, nullptr);
    if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!client) {
    state.SkipWithError("no \"Zorvane\" source");
    return;
  }
  std::vector<float> fragment(kCycle);
  int error = 0;
  const auto read = [&] { return pa_simple_read(client, fragment.data(), fragment.size() * sizeof(float), &error) == 0; };
  // Half a second to settle.
  for (int i = 0; i < 187; ++i) read();

  std::vector<double> latencies;
  const double cpuBefore = processCpuSeconds(host.processId());
  const auto wallBefore = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!read()) {
      state.SkipWithError("recording failed");
      break;
    }
    const std::uint64_t arrived = zv::hostTimeNow();
    const auto index = std::int64_t(std::lround(double(fragment.back()) * double(1 << 20))) - 1;
    const auto anchorHost = zv::ring::loadAcquire(ring.header->anchorHostTime);
    const auto anchorSample = zv::ring::loadAcquire(ring.header->anchorSampleTime);
    if (index < 0 || index >= std::int64_t(zv::ring::kCapacityFrames) || anchorHost == 0) continue;
    // The frame's device sample time: the latest one at or before the clock's present that sits at
    // that ring index.
    const auto clock = std::int64_t(double(anchorSample) + double(std::int64_t(arrived - anchorHost)) / kTicksPerFrame);
    const std::int64_t capacity = zv::ring::kCapacityFrames;
    const std::int64_t sampleTime = clock - ((clock - index) % capacity + capacity) % capacity;
    const double inputTime = double(anchorHost) + double(sampleTime - std::int64_t(anchorSample)) * kTicksPerFrame;
    latencies.push_back((double(arrived) - inputTime) / 1e6);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  const double hostCpu = processCpuSeconds(host.processId()) - cpuBefore;
  pa_simple_free(client);
  host.terminate();
  host.waitForFinished(5000);
  if (latencies.empty()) {
    state.SkipWithError("no frames recorded");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
  state.counters["max_ms"] = latencies.back();
  // A memcpy of the seconds of audio delivered, as the baseline for the process's CPU.
  std::vector<float> second(48000, 0.25f), copy(second.size());
  const double t = threadCpuMicros();
  for (int i = 0; i < int(std::ceil(seconds)); ++i) {
    std::memcpy(copy.data(), second.data(), second.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  const double copyUs = (threadCpuMicros() - t) / std::ceil(seconds) * seconds;
  state.counters["host_core_percent"] = hostCpu / seconds * 100;
  state.counters["host_ratio_vs_copy"] = copyUs > 0 ? hostCpu * 1e6 / copyUs : 0;
}
// 1500 fragments of 128 frames: four seconds of recording.
BENCHMARK(BM_DeviceToClientLatency)->Iterations(1500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return zv::bench::runWithQtApplication(argc, argv, zv::bench::AppLogs::shown);
}
