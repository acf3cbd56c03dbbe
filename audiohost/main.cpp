// zorvane-audio-host: loads the audio-server plug-in bundles of the plug-in folder and offers each
// of their input devices to the sound server (PulseAudio or PipeWire's pulse server) as a source.
//
//   zorvane-audio-host [--plugin-folder DIR] [--server ADDRESS]
//   zorvane-audio-host --stop
//
// The folder defaults to $ZV_AUDIO_PLUGIN_DIR, else /usr/local/lib/zorvane/audio-plugins; the
// server to libpulse's default. One host runs per user (a lock in the runtime folder): a second
// one exits with status 3. SIGTERM or SIGINT removes the sources and ends the host with status 0.
// SIGUSR1 ends it with status 0 leaving its sources on the server for the next host, which takes
// them over: what a reinstall sends, so that a client recording from "Zorvane" stays on it. The
// application leaves the host it started running when it quits, so that "Zorvane" stays listed;
// `--stop` ends the user's running host (the way to remove the microphone) and waits for it to be
// gone.

#include "audiohost/AudioHost.h"
#include "audiohost/Log.h"
#include "shared/AudioHostLock.h"

#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>

#include <poll.h>
#include <unistd.h>
// Debian 12's header (glibc 2.36) declares these functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* kDefaultPlugInFolder = zv::kAudioPlugInFolder;
// Another host holds the lock: not a failure worth restarting for (the unit's
// RestartPreventExitStatus names it).
constexpr int kExitAnotherHost = 3;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: zorvane-audio-host [--plugin-folder DIR] [--server ADDRESS]\n"
               "       zorvane-audio-host --stop\n"
               "  --plugin-folder DIR  the plug-in bundles to serve (default: $ZV_AUDIO_PLUGIN_DIR, else %s)\n"
               "  --server ADDRESS     the sound server (default: libpulse's default)\n"
               "  --stop               end this user's running audio host (the microphone goes away)\n",
               kDefaultPlugInFolder);
}

// Ends the host that holds the lock and waits up to 5 s for it to end: 0 when none runs any more.
int stopRunningHost() {
  const std::string lockPath = zv::audioHostLockPath();
  const pid_t pid = zv::runningAudioHostPid(lockPath);
  if (pid <= 0) {
    std::printf("no audio host runs for this user\n");
    return 0;
  }
  // The descriptor pins the process; the lock, read again, says it is still the host (not a
  // process that was given the pid since).
  const int pidfd = ::pidfd_open(pid, 0);
  const int openError = errno;
  const pid_t holder = zv::runningAudioHostPid(lockPath);
  if (pidfd < 0 || holder != pid) {
    if (pidfd >= 0) ::close(pidfd);
    if (holder <= 0) {
      std::printf("no audio host runs for this user\n");
      return 0;
    }
    if (holder != pid) {
      std::fprintf(stderr, "another audio host (pid %d) took over meanwhile; run --stop again\n", int(holder));
    } else {
      std::fprintf(stderr, "can't stop the audio host (pid %d): %s\n", int(pid), std::strerror(openError));
    }
    return 1;
  }
  if (::pidfd_send_signal(pidfd, SIGTERM, nullptr, 0) != 0) {
    std::fprintf(stderr, "can't stop the audio host (pid %d): %s\n", int(pid), std::strerror(errno));
    ::close(pidfd);
    return 1;
  }
  pollfd wait{pidfd, POLLIN, 0};
  const bool ended = ::poll(&wait, 1, 5000) == 1;
  ::close(pidfd);
  if (!ended) {
    std::fprintf(stderr, "the audio host (pid %d) did not end within 5 s\n", int(pid));
    return 1;
  }
  std::printf("stopped the audio host (pid %d)\n", int(pid));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  zv::host::AudioHost::Options options;
  const char* folder = std::getenv(zv::kAudioPlugInFolderVariable);
  options.plugInFolder = folder && *folder ? folder : kDefaultPlugInFolder;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--plugin-folder" || arg == "--server") && i + 1 < argc) {
      (arg == "--server" ? options.server : options.plugInFolder) = argv[++i];
    } else if (arg == "--stop" && argc == 2) {
      return stopRunningHost();
    } else if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else {
      usage(stderr);
      return 2;
    }
  }
  options.pipeFolder = zv::host::defaultPipeFolder();

  const std::string lockPath = zv::audioHostLockPath();
  const int lock = zv::acquireAudioHostLock(lockPath);
  if (lock < 0) {
    const pid_t other = zv::runningAudioHostPid(lockPath);
    if (other > 0) {
      zv::host::logLine("another audio host (pid %d) is running for this user; exiting", int(other));
    } else {
      zv::host::logLine("can't take the lock %s: %s; exiting", lockPath.c_str(), std::strerror(errno));
    }
    return kExitAnotherHost;
  }
  std::signal(SIGPIPE, SIG_IGN);

  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_signal_init(api);
  auto host = std::make_unique<zv::host::AudioHost>(api, options);
  zv::host::logLine("serving %s", options.plugInFolder.c_str());
  host->start();

  struct Stop {
    zv::host::AudioHost* host;
    pa_mainloop* loop;
    bool stopping;
  } stop{host.get(), loop, false};
  auto onSignal = [](pa_mainloop_api*, pa_signal_event*, int sig, void* userdata) {
    auto* s = static_cast<Stop*>(userdata);
    if (s->stopping) return;
    s->stopping = true;
    const auto quit = [s] { pa_mainloop_quit(s->loop, 0); };
    if (sig == SIGUSR1) {
      zv::host::logLine("handing the sources over to the next audio host (signal %d)", sig);
      s->host->handOver(quit);
    } else {
      zv::host::logLine("stopping (signal %d)", sig);
      s->host->shutdown(quit);
    }
  };
  pa_signal_new(SIGTERM, onSignal, &stop);
  pa_signal_new(SIGINT, onSignal, &stop);
  pa_signal_new(SIGUSR1, onSignal, &stop);

  int result = 0;
  pa_mainloop_run(loop, &result);
  pa_signal_done();
  // The host goes before the loop its sources live on.
  host.reset();
  pa_mainloop_free(loop);
  ::close(lock);
  return 0;
}
