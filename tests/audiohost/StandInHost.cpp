// A stand-in for zorvane-audio-host in the supervisor's tests: takes the per-user lock as the host
// does (exits 3 when another process holds it) and holds it until SIGTERM, then exits 0. With
// ZV_STAND_IN_EXIT=N it exits with status N at once after taking the lock.

#include "shared/AudioHostLock.h"

#include <csignal>
#include <cstdlib>

int main() {
  const int lock = zv::acquireAudioHostLock(zv::audioHostLockPath());
  if (lock < 0) return 3;
  if (const char* status = std::getenv("ZV_STAND_IN_EXIT"); status && *status) return std::atoi(status);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  ::close(lock);
  return 0;
}
