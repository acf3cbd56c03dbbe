// A recording client for the measuring scripts, and the ring it may listen to.
//
//   zv_recording_probe ring NAME
//       creates the shared-memory ring NAME holding a counting signal (index i holds
//       (i + 1) / 2^20), as the plug-in reads it, and keeps it until SIGTERM or SIGINT, then
//       unlinks it. No writer runs: each recorded frame names its device sample time.
//   zv_recording_probe record SERVER SOURCE SECONDS [RING]
//       records SOURCE at 48 kHz mono float as a meeting application does (one stream, 10 ms
//       fragments asked for, as browsers ask), for SECONDS, then prints one line:
//         chunks_per_s=… frames=… nonzero=… latency_p50_ms=… latency_p95_ms=… latency_max_ms=…
//       With RING (the counting ring served by the plug-in), the latency of every frame is the time
//       from its sample time on the device's clock (from the anchors the plug-in publishes) to the
//       read that handed it to the client: what the host and the server add beyond the ring's lead.
//
// Plain libpulse on its own main loop in this thread, so that its wake-ups are a client's.

#include "shared/HostClock.h"
#include "shared/RingLayout.h"
#include "tests/support/CountingSignal.h"

#include <pulse/pulseaudio.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr double kTicksPerFrame = zv::kHostTicksPerSecond / 48000.0;

volatile sig_atomic_t quit = 0;

int serveRing(const char* name) {
  const int fd = ::shm_open(name, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::ftruncate(fd, off_t(zv::ring::kObjectBytes)) != 0) {
    std::perror("shm");
    return 1;
  }
  void* map = ::mmap(nullptr, zv::ring::kObjectBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return 1;
  auto* header = static_cast<zv::ring::RingHeader*>(map);
  zv::ring::initialiseHeader(header);
  zv::test::writeCountingSignal(header);
  struct sigaction sa {};
  sa.sa_handler = [](int) { quit = 1; };
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::printf("ready\n");
  std::fflush(stdout);
  // The plug-in clears what it reads (and the whole ring when its IO starts), so the signal is
  // written again every 20 ms, as a writer keeps ahead of the device; a cleared frame reads as no
  // index and is not measured.
  const timespec period{0, 20'000'000};
  while (!quit) {
    ::nanosleep(&period, nullptr);
    zv::test::writeCountingSignal(header);
  }
  ::shm_unlink(name);
  return 0;
}

struct Recording {
  const char* source = nullptr;
  pa_mainloop* loop = nullptr;
  pa_stream* stream = nullptr;
  zv::ring::RingHeader* ring = nullptr;
  std::uint64_t chunks = 0;
  std::uint64_t frames = 0;
  std::uint64_t nonzero = 0;
  std::vector<double> latencies;  // ms
  bool failed = false;

  void read(pa_stream* s) {
    const std::uint64_t arrived = zv::hostTimeNow();
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
      const std::size_t n = bytes / sizeof(float);
      ++chunks;
      frames += n;
      if (data) {
        const auto* f = static_cast<const float*>(data);
        for (std::size_t k = 0; k < n; ++k) nonzero += f[k] != 0.0f;
        if (ring) measure(f, n, arrived);
      }
      pa_stream_drop(s);
    }
  }

  void measure(const float* f, std::size_t n, std::uint64_t arrived) {
    const auto anchorHost = zv::ring::loadAcquire(ring->anchorHostTime);
    const auto anchorSample = zv::ring::loadAcquire(ring->anchorSampleTime);
    if (anchorHost == 0) return;
    const auto clock = std::int64_t(double(anchorSample) + double(std::int64_t(arrived - anchorHost)) / kTicksPerFrame);
    const std::int64_t capacity = zv::ring::kCapacityFrames;
    for (std::size_t k = 0; k < n; ++k) {
      const auto index = std::int64_t(std::lround(double(f[k]) * double(1 << 20))) - 1;
      if (index < 0 || index >= capacity) continue;
      // The latest sample time at or before the clock's present that sits at that ring index.
      const std::int64_t sampleTime = clock - ((clock - index) % capacity + capacity) % capacity;
      const double inputTime = double(anchorHost) + double(sampleTime - std::int64_t(anchorSample)) * kTicksPerFrame;
      latencies.push_back((double(arrived) - inputTime) / 1e6);
    }
  }
};

int record(const char* server, const char* source, double seconds, const char* ringName) {
  Recording r;
  r.source = source;
  if (ringName) {
    const int fd = ::shm_open(ringName, O_RDONLY, 0);
    void* map = fd >= 0 ? ::mmap(nullptr, zv::ring::kObjectBytes, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (fd >= 0) ::close(fd);
    if (map == MAP_FAILED) {
      std::fprintf(stderr, "no ring %s\n", ringName);
      return 1;
    }
    r.ring = static_cast<zv::ring::RingHeader*>(map);
  }
  r.loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(r.loop);
  pa_context* context = pa_context_new(api, "recording probe");
  pa_context_set_state_callback(
      context,
      [](pa_context* c, void* userdata) {
        auto* rec = static_cast<Recording*>(userdata);
        const pa_context_state_t state = pa_context_get_state(c);
        if (!PA_CONTEXT_IS_GOOD(state)) {
          rec->failed = true;
          pa_mainloop_quit(rec->loop, 1);
        }
        if (state != PA_CONTEXT_READY) return;
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
        rec->stream = pa_stream_new(c, "probe", &spec, nullptr);
        pa_buffer_attr attr{};
        attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = UINT32_MAX;
        attr.fragsize = std::uint32_t(pa_usec_to_bytes(10'000, &spec));
        pa_stream_set_read_callback(
            rec->stream, [](pa_stream* s, std::size_t, void* data) { static_cast<Recording*>(data)->read(s); }, rec);
        if (pa_stream_connect_record(rec->stream, rec->source, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
          rec->failed = true;
          pa_mainloop_quit(rec->loop, 1);
        }
      },
      &r);
  if (pa_context_connect(context, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  timeval tv{};
  pa_timeval_add(pa_gettimeofday(&tv), pa_usec_t(seconds * 1e6));
  api->time_new(
      api, &tv, [](pa_mainloop_api*, pa_time_event*, const timeval*, void* p) { pa_mainloop_quit(static_cast<Recording*>(p)->loop, 0); },
      &r);
  int ret = 0;
  pa_mainloop_run(r.loop, &ret);
  if (r.failed) {
    std::fprintf(stderr, "recording failed: %s\n", pa_strerror(pa_context_errno(context)));
    return 1;
  }
  std::sort(r.latencies.begin(), r.latencies.end());
  const auto at = [&](double q) { return r.latencies.empty() ? 0.0 : r.latencies[std::size_t(q * double(r.latencies.size() - 1))]; };
  std::printf("chunks_per_s=%.1f frames=%llu nonzero=%llu latency_p50_ms=%.1f latency_p95_ms=%.1f latency_max_ms=%.1f\n",
              double(r.chunks) / seconds, static_cast<unsigned long long>(r.frames),
              static_cast<unsigned long long>(r.nonzero), at(0.5), at(0.95), at(1.0));
  if (r.stream) pa_stream_disconnect(r.stream);
  pa_context_disconnect(context);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "ring") == 0) return serveRing(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "record") == 0) {
    return record(argv[2], argv[3], std::atof(argv[4]), argc >= 6 ? argv[5] : nullptr);
  }
  std::fprintf(stderr, "usage: %s ring NAME | record SERVER SOURCE SECONDS [RING]\n", argv[0]);
  return 2;
}
