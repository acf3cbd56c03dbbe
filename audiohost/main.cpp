// zorvane-audio-host: loads the audio-server plug-in bundles of the plug-in folder and offers each
// of their input devices to the sound server (PulseAudio or PipeWire's pulse server) as a source.
//
//   zorvane-audio-host [--plugin-folder DIR] [--server ADDRESS]
//   zorvane-audio-host --stop
//
// The folder defaults to $ZV_AUDIO_PLUGIN_DIR, else /usr/local/lib/zorvane/audio-plugins; the
// server to libpulse's default. One host runs per user (a lock in the runtime folder): a second
// one exits with status 3. A host with no device to offer exits with status 4. SIGTERM or SIGINT
// removes the sources and ends the host with status 0, or 5 when `--stop` asked for it. SIGUSR1
// ends it with status 0 leaving its sources on the server for the next host, which takes them
// over: what a reinstall sends, so that a client recording from "Zorvane" stays on it. The log
// goes to the journal under systemd, else to audio-host.log in the user's state folder
// (audiohost/Log.h).
//
// The application leaves the host it started running when it quits, so that "Zorvane" stays
// listed; `--stop` ends the user's running host (the way to remove the microphone) and waits for
// it to be gone. It leaves a stop request beside the lock first, so that the application's
// supervisor does not start the host again (until the application starts again or the plug-in is
// installed again), nor does systemd (the unit's RestartPreventExitStatus names 5).

#include "audiohost/AudioHost.h"
#include "audiohost/Log.h"
#include "shared/AudioHostLock.h"

#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* kDefaultPlugInFolder = zv::kAudioPlugInFolder;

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
// Only this user's audio host is signalled, through a pidfd (shared/AudioHostLock.h). A host that
// has just taken the lock names itself in it a moment later: a lock that names no running process
// yet is read again for up to 2 s.
int stopRunningHost() {
  const std::string lockPath = zv::audioHostLockPath();
  zv::AudioHostPin host = zv::pinRunningAudioHost(lockPath);
  for (int tries = 0; !host.pinned() && host.unnamed() && tries < 100; ++tries) {
    ::usleep(20000);
    host = zv::pinRunningAudioHost(lockPath);
  }
  if (!host.pinned()) {
    if (host.refusal().empty()) {
      std::printf("no audio host runs for this user\n");
      return 0;
    }
    std::fprintf(stderr, "not stopping anything: %s\n", host.refusal().c_str());
    return 1;
  }
  const pid_t pid = host.pid();
  if (!zv::requestAudioHostStop(lockPath, pid)) {
    std::fprintf(stderr, "can't write %s (%s): the application may start the audio host again\n",
                 zv::audioHostStopRequestPath(lockPath).c_str(), std::strerror(errno));
  }
  if (::pidfd_send_signal(host.pidfd(), SIGTERM, nullptr, 0) != 0) {
    std::fprintf(stderr, "can't stop the audio host (pid %d): %s\n", int(pid), std::strerror(errno));
    return 1;
  }
  pollfd wait{host.pidfd(), POLLIN, 0};
  if (::poll(&wait, 1, 5000) != 1) {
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
  // Before anything is logged: nothing of ours stays on the descriptors of whoever started us.
  zv::host::setUpLog();
  options.pipeFolder = zv::host::defaultPipeFolder();

  // The signals are handled from before the lock names this process, so that a `--stop` that
  // finds it there in its first instant ends it the way it ends a host that runs (the sources
  // removed), rather than killing it before it could.
  pa_mainloop* loop = pa_mainloop_new();
  pa_mainloop_api* api = pa_mainloop_get_api(loop);
  pa_signal_init(api);
  auto host = std::make_unique<zv::host::AudioHost>(api, options);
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
  const auto endLoop = [&] {
    pa_signal_done();
    // The host goes before the loop its sources live on.
    host.reset();
    pa_mainloop_free(loop);
  };

  const std::string lockPath = zv::audioHostLockPath();
  const int lock = zv::acquireAudioHostLock(lockPath);
  if (lock < 0) {
    const int error = errno;
    const zv::AudioHostLockReading holder = zv::readAudioHostLock(lockPath);
    if (holder.state == zv::AudioHostLockReading::State::held) {
      zv::host::logLine("another audio host (pid %d) is running for this user; exiting", int(holder.pid));
    } else if (holder.state == zv::AudioHostLockReading::State::untrusted) {
      zv::host::logLine("can't take the lock: %s; exiting", holder.problem.c_str());
    } else {
      zv::host::logLine("can't take the lock %s: %s; exiting", lockPath.c_str(), std::strerror(error));
    }
    endLoop();
    return zv::kAudioHostExitAnotherHost;
  }
  std::signal(SIGPIPE, SIG_IGN);

  zv::host::logLine("serving %s", options.plugInFolder.c_str());
  int status = 0;
  if (host->start() == 0) {
    // Nothing to wait for: running on would only hold the lock. Whoever started the host tells the
    // user (the supervisor's problem, the unit's failed state).
    zv::host::logLine("no device to offer from %s; exiting", options.plugInFolder.c_str());
    status = zv::kAudioHostExitNothingToOffer;
  }

  if (status == 0) {
    int result = 0;
    pa_mainloop_run(loop, &result);
    if (zv::audioHostStopRequested(lockPath, ::getpid())) status = zv::kAudioHostExitStoppedOnRequest;
  }
  endLoop();
  ::close(lock);
  return status;
}
