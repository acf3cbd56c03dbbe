// A stand-in for zorvane-audio-host in the supervisor's tests: takes the per-user lock as the host
// does (exits 3 when another process holds it) and holds it until SIGTERM (the host removes its
// sources) or SIGUSR1 (it hands them over to the next host), then exits 0. With ZV_STAND_IN_EXIT=N
// it exits with status N at once after taking the lock. With ZV_STAND_IN_SIGNALS=FILE it appends
// the name of the signal that ended it to FILE, one line each.

#include "shared/AudioHostLock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
  const int lock = zv::acquireAudioHostLock(zv::audioHostLockPath());
  if (lock < 0) return 3;
  if (const char* status = std::getenv("ZV_STAND_IN_EXIT"); status && *status) return std::atoi(status);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  if (const char* path = std::getenv("ZV_STAND_IN_SIGNALS"); path && *path) {
    if (FILE* file = std::fopen(path, "a")) {
      std::fprintf(file, "%s\n", sig == SIGUSR1 ? "USR1" : "TERM");
      std::fclose(file);
    }
  }
  ::close(lock);
  return 0;
}
