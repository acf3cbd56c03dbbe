// The agent's speech on its way to the virtual microphone, through the conversation manager as the
// application runs it: the service's audio frame handed to the voice-proxy client (JSON, base64),
// the manager's conversion to 48 kHz, the ring writer's queue, the writer thread, the shared ring,
// and the plug-in loaded in this process, read cycle by cycle on the real host clock.
//
// BM_AgentAudioToDevice: from a frame's arrival at the client to its first sample readable from
// the device. The ring writer keeps the ring 200 ms ahead of the device's clock, so that is the
// floor; the baseline, measured alternately in the same run, pushes the same samples, already at
// 48 kHz, straight into the ring writer's queue. Counters (ms, means over the iterations):
// latency, baseline, over_lead = latency - 200, over_baseline = latency - baseline.
//
// BM_AgentSpeechCpu: CPU spent per second of agent speech (four quarter-second frames: JSON,
// base64, conversion, queue), against a plain copy of the same second of 48 kHz samples and against
// pushing them into the ring writer's queue. Counters: cpu_us, push_us and copy_us per second of
// speech, core_percent (cpu_us as a share of one core), ratio_vs_copy and ratio_vs_push.

#include "model/AppSettings.h"
#include "engine/AudioBridge.h"
#include "engine/ConversationManager.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/tasks/Clock.h"
#include "shared/HostClock.h"
#include "tests/support/PlugInHost.h"
#include "bench/CpuTime.h"
#include "bench/QtBenchMain.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using zv::bench::threadCpuMicros;

constexpr double kAgentHz = 1000;
constexpr std::size_t kFrameSamples = 4000;  // a quarter of a second at 16 kHz, as the service sends

// A cosine, so that the very first sample already carries sound.
QByteArray pcmTone(std::size_t frames) {
  QByteArray pcm(qsizetype(frames * 2), Qt::Uninitialized);
  for (std::size_t i = 0; i < frames; ++i) {
    qToLittleEndian(qint16(std::lrint(0.5 * 32767 * std::cos(2 * M_PI * kAgentHz * double(i) / 16000))),
                    pcm.data() + 2 * i);
  }
  return pcm;
}

std::vector<float> floatTone48k(std::size_t frames) {
  std::vector<float> out(frames);
  for (std::size_t i = 0; i < frames; ++i) out[i] = float(0.5 * std::cos(2 * M_PI * kAgentHz * double(i) / 48000));
  return out;
}

QByteArray audioFrame(const QByteArray& pcm, std::int64_t eventID) {
  const QJsonObject message{
      {"type", "audio"},
      {"audio_event", QJsonObject{{"audio_base_64", QString::fromLatin1(pcm.toBase64())}, {"event_id", qint64(eventID)}}}};
  return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

// The manager as the application has it, without a network or an audio layer.
struct Manager {
  zv::MemoryDefaultsStore defaults;
  zv::AppSettings settings{defaults};
  zv::SystemClock clock;
  zv::ConversationManager conversation;

  explicit Manager(zv::AudioBridge* bridge) : conversation({.bridge = bridge, .settings = &settings, .clock = clock}) {}
};

// A ring of its own, the ring writer on it, and the plug-in reading it.
struct Path {
  std::string ringName = "/zv.bench.conversation." + std::to_string(::getpid());
  std::unique_ptr<zv::AudioBridge> bridge;
  std::unique_ptr<zv::test::PlugInHost> host;
  std::unique_ptr<zv::test::LiveCapture> device;
  std::unique_ptr<Manager> manager;
  std::string error;

  Path() {
    ::shm_unlink(ringName.c_str());
    ::setenv(zv::ring::kNameVariable, ringName.c_str(), 1);
    host = zv::test::PlugInHost::load(ZV_DRIVER_LIBRARY, &error);
    if (!host) return;
    if (host->start() != 0 || host->startIO() != 0) {
      error = "the plug-in does not start";
      return;
    }
    device = std::make_unique<zv::test::LiveCapture>(*host);
    bridge = std::make_unique<zv::AudioBridge>(zv::AudioBridge::Options{.ringName = ringName, .hostClock = {}, .startWriter = true});
    if (!bridge->isMapped()) error = "no ring";
    manager = std::make_unique<Manager>(bridge.get());
  }
  ~Path() {
    manager.reset();
    bridge.reset();
    device.reset();
    host.reset();
    ::shm_unlink(ringName.c_str());
  }

  void readFor(int ms) { device->runFor(ms); }

  // Starts from silence: the queue emptied and what was already in the ring played out.
  void settle() {
    bridge->clear();
    readFor(300);
  }

  // Runs `push` and answers the time from it to the first frame with sound that the device
  // delivers, in ms; negative when none comes within a second.
  template <class Push>
  double firstSoundAfter(Push push) {
    settle();
    const std::size_t from = device->samples.size();
    const std::uint64_t t0 = zv::hostTimeNow();
    push();
    std::size_t checked = from;
    const bool heard = device->runUntil(
        [&] {
          for (; checked < device->samples.size(); ++checked) {
            if (std::fabs(device->samples[checked]) > 0.01f) return true;
          }
          return false;
        },
        1000);
    if (!heard) return -1;
    return double(std::int64_t(device->hostTimes[checked] - t0)) / 1e6;
  }
};

// Made by the first run and released in main, before the application object it needs.
std::unique_ptr<Path> sharedPath;

void BM_AgentAudioToDevice(benchmark::State& state) {
  if (!sharedPath) sharedPath = std::make_unique<Path>();
  Path& path = *sharedPath;
  if (!path.error.empty()) {
    state.SkipWithError(path.error.c_str());
    return;
  }
  const QByteArray pcm = pcmTone(kFrameSamples);
  const std::vector<float> samples = floatTone48k(kFrameSamples * 3);
  std::int64_t eventID = 0;
  double latency = 0;
  double baseline = 0;
  for (auto _ : state) {
    const QByteArray frame = audioFrame(pcm, ++eventID);
    const double viaManager = path.firstSoundAfter([&] { path.manager->conversation.client().handleMessage(frame); });
    const double direct = path.firstSoundAfter([&] { path.bridge->push(samples); });
    if (viaManager < 0 || direct < 0) {
      state.SkipWithError("no sound reached the device");
      return;
    }
    latency += viaManager;
    baseline += direct;
  }
  const double n = double(state.iterations());
  state.counters["latency_ms"] = latency / n;
  state.counters["baseline_ms"] = baseline / n;
  state.counters["over_lead_ms"] = latency / n - double(zv::AudioBridge::kLeadFrames) / 48.0;
  state.counters["over_baseline_ms"] = (latency - baseline) / n;
}
BENCHMARK(BM_AgentAudioToDevice)->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_AgentSpeechCpu(benchmark::State& state) {
  // A ring writer without a ring or a thread: only its queue.
  zv::AudioBridge bridge(zv::AudioBridge::Options{.ringName = {}, .hostClock = {}, .startWriter = false});
  Manager manager(&bridge);
  const QByteArray pcm = pcmTone(kFrameSamples);
  std::vector<QByteArray> frames;
  for (int i = 1; i <= 4; ++i) frames.push_back(audioFrame(pcm, i));
  const std::vector<float> second = floatTone48k(48000);
  std::vector<float> copy(second.size());
  double cpu = 0;
  double pushed = 0;
  double copied = 0;
  for (auto _ : state) {
    double t = threadCpuMicros();
    for (const QByteArray& frame : frames) manager.conversation.client().handleMessage(frame);
    cpu += threadCpuMicros() - t;
    bridge.clear();

    t = threadCpuMicros();
    bridge.push(second);
    pushed += threadCpuMicros() - t;
    bridge.clear();

    t = threadCpuMicros();
    std::memcpy(copy.data(), second.data(), second.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    copied += threadCpuMicros() - t;
  }
  const double n = double(state.iterations());
  state.counters["cpu_us"] = cpu / n;
  state.counters["push_us"] = pushed / n;
  state.counters["copy_us"] = copied / n;
  state.counters["core_percent"] = cpu / n / 1e6 * 100;
  state.counters["ratio_vs_copy"] = copied > 0 ? cpu / copied : 0;
  state.counters["ratio_vs_push"] = pushed > 0 ? cpu / pushed : 0;
}
BENCHMARK(BM_AgentSpeechCpu)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The manager's complaint that it has no audio layer (for its monitor) is expected here.
  return zv::bench::runWithQtApplication(argc, argv, zv::bench::AppLogs::hidden, [] { sharedPath.reset(); });
}
