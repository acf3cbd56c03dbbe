// zorvane-audio-host: loads the audio-server plug-in bundles of the plug-in folder and offers each
// of their input devices to the sound server (PulseAudio or PipeWire's pulse server) as a source.
//
//   zorvane-audio-host [--plugin-folder DIR] [--server ADDRESS]
//
// The folder defaults to $ZV_AUDIO_PLUGIN_DIR, else /usr/local/lib/zorvane/audio-plugins; the
// server to libpulse's default. One host runs per user (a lock in the runtime folder): a second
// one exits with status 3. SIGTERM or SIGINT removes the sources and ends the host with status 0.

#include "audiohost/AudioHost.h"
#include "audiohost/Log.h"
#include "shared/AudioHostLock.h"

#include <pulse/mainloop-signal.h>
#include <pulse/mainloop.h>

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
// Another host holds the lock: not a failure worth restarting for (the unit's
// RestartPreventExitStatus names it).
constexpr int kExitAnotherHost = 3;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: zorvane-audio-host [--plugin-folder DIR] [--server ADDRESS]\n"
               "  --plugin-folder DIR  the plug-in bundles to serve (default: $ZV_AUDIO_PLUGIN_DIR, else %s)\n"
               "  --server ADDRESS     the sound server (default: libpulse's default)\n",
               kDefaultPlugInFolder);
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
    zv::host::logLine("stopping (signal %d)", sig);
    s->host->shutdown([s] { pa_mainloop_quit(s->loop, 0); });
  };
  pa_signal_new(SIGTERM, onSignal, &stop);
  pa_signal_new(SIGINT, onSignal, &stop);

  int result = 0;
  pa_mainloop_run(loop, &result);
  pa_signal_done();
  // The host goes before the loop its sources live on.
  host.reset();
  pa_mainloop_free(loop);
  ::close(lock);
  return 0;
}
