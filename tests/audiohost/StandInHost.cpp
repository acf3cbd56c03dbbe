// A stand-in for zorvane-audio-host in the supervisor's tests: takes the per-user lock as the host
// does (exits 3 when another process holds it) and holds it until SIGTERM (the host removes its
// sources) or SIGUSR1 (it hands them over to the next host), then exits 0. With ZV_STAND_IN_EXIT=N
// it exits with status N at once after taking the lock. With ZV_STAND_IN_SIGNALS=FILE it appends
// the name of the signal that ended it to FILE, one line each. With ZV_STAND_IN_NAME_AFTER_MS=N it
// holds the lock N ms before it writes its pid into it, leaving what the file said (nothing, or
// the pid of the host before it), as a host does for an instant after it took the lock.

#include "shared/AudioHostLock.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int slowlyNamedLock(int delayMs) {
  const int fd = ::open(zv::audioHostLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return -1;
  ::usleep(useconds_t(delayMs) * 1000);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) return -1;
  return fd;
}

}  // namespace

int main() {
  // Blocked before the lock names this process: a stop request that comes as soon as it does waits.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const char* nameAfter = std::getenv("ZV_STAND_IN_NAME_AFTER_MS");
  const int lock = nameAfter && *nameAfter ? slowlyNamedLock(std::atoi(nameAfter))
                                           : zv::acquireAudioHostLock(zv::audioHostLockPath());
  if (lock < 0) return 3;
  if (const char* status = std::getenv("ZV_STAND_IN_EXIT"); status && *status) return std::atoi(status);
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
