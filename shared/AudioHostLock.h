#pragma once

// The per-user audio host lock, shared by the audio host (which holds it while it runs), the
// application's supervisor of the host (which starts a host when none holds it, and ends the
// running one after the plug-in was installed so that the new copy is served) and
// `zorvane-audio-host --stop`.
//
// The lock is a regular file, mode 0600, in the user's private folder (shared/UserFolder.h). The
// holder keeps an exclusive flock on it for its lifetime and writes its pid as decimal text
// followed by a line break. A host that crashed leaves the file behind but not the flock, so the
// file alone never means a host runs.
//
// A pid read from the lock is only a claim: whoever could write the file could name any process.
// Nothing signals or watches a pid from the lock but through pinRunningAudioHost(), which trusts
// only a file of this user's and a process of this user's that runs the audio host program.
//
// Plain POSIX, no Qt; any thread. Every function reports failure as a value.

#include "shared/UserFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
// Debian 12's header (glibc 2.36) declares these functions without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace zv {

// The folder of installed plug-in bundles, and the variable that overrides it (tests, a build
// run from its folder). Read by the audio host and by the application that starts it.
inline constexpr const char* kAudioPlugInFolder = "/usr/local/lib/zorvane/audio-plugins";
inline constexpr const char* kAudioPlugInFolderVariable = "ZV_AUDIO_PLUGIN_DIR";

// The audio host program's file name: a process is taken for an audio host only when it runs a
// program of this name.
inline constexpr const char* kAudioHostProgram = "zorvane-audio-host";

// The host's exit statuses that whoever started it acts on (the application's supervisor, the
// systemd unit's restart settings).
// Another process holds the lock (or it can't be taken): this host is not needed.
inline constexpr int kAudioHostExitAnotherHost = 3;
// No device of the plug-in folder could be offered: the host would serve nothing, and starting it
// again helps only once the installed plug-in changes.
inline constexpr int kAudioHostExitNothingToOffer = 4;
// Ended by `zorvane-audio-host --stop` (a stop request named it): it is to stay stopped.
inline constexpr int kAudioHostExitStoppedOnRequest = 5;

// The lock's path for this user: "zorvane-audio-host.lock" in the user's private folder
// (shared/UserFolder.h). Empty when the user has no private folder; no host runs then.
inline std::string audioHostLockPath() {
  const PrivateFolder folder = privateUserFolder();
  return folder.path.empty() ? std::string() : folder.path + "/zorvane-audio-host.lock";
}

namespace detail {

// Why the open file `fd` can't be trusted to hold what this user wrote (a phrase to follow the
// file's name), or empty: it must be a regular file of this user's that no other account may
// write.
inline std::string untrustedFileReason(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("can't be examined: ") + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::getuid()) return "belongs to another account (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "can be written by other accounts";
  return {};
}

// The pid written at the start of `fd` (decimal, then a line break or the end), or 0.
inline pid_t readPid(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || (*end != '\n' && *end != '\0') || pid <= 0 || pid > INT_MAX) return 0;
  return pid_t(pid);
}

// Why the process `pid` is not this user's audio host (a sentence without its full stop), or
// empty. Reads /proc by pid: the caller pins the process first and checks afterwards that it still
// runs, so that the answer was about that process and not one given its pid later.
inline std::string notThisUsersAudioHost(pid_t pid, const std::string& lockPath) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string named = "pid " + std::to_string(pid) + ", named by the lock " + lockPath;
  struct stat st {};
  if (::stat(proc.c_str(), &st) != 0) return named + ", does not run";
  if (st.st_uid != ::getuid()) return named + ", belongs to another account";
  char target[PATH_MAX];
  const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target);
  if (n <= 0 || n == ssize_t(sizeof target)) return named + ", runs a program that can't be read";
  std::string_view program(target, std::size_t(n));
  // A host keeps running when its program file is replaced (a rebuild, an upgrade).
  constexpr std::string_view kDeleted = " (deleted)";
  if (program.ends_with(kDeleted)) program.remove_suffix(kDeleted.size());
  const std::size_t slash = program.rfind('/');
  if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != kAudioHostProgram) {
    return named + ", runs " + std::string(program) + ", not an audio host";
  }
  return {};
}

}  // namespace detail

// Takes the lock at `path` and writes the caller's pid into it. Returns the open descriptor, which
// the caller keeps open for as long as it holds the lock (closing it, or exiting, releases it), or
// -1 when another process holds the lock or the file can't be opened, or is not a file of this
// user's that only this user may write (errno EPERM; readAudioHostLock() says why). A reader of the
// lock (readAudioHostLock()) holds a shared lock for an instant, so a lock found held is tried again
// for up to 100 ms before the caller is told that another process holds it.
inline int acquireAudioHostLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  if (!detail::untrustedFileReason(fd).empty()) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  int locked = ::flock(fd, LOCK_EX | LOCK_NB);
  for (int tries = 0; locked != 0 && errno == EWOULDBLOCK && tries < 20; ++tries) {
    ::usleep(5000);
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  }
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the lock at `path` says, for a report: whether a process holds it and the pid it names. The
// pid is a claim only; to signal or watch the holder, pin it with pinRunningAudioHost().
struct AudioHostLockReading {
  enum class State {
    free,       // no file, or a file that no process holds (left behind by a host that is gone)
    held,       // a process holds the lock
    untrusted,  // the file is not one of this user's that only this user may write
  };
  State state = State::free;
  pid_t pid = 0;        // held: the pid the file names, 0 when none (yet)
  std::string problem;  // untrusted: why, in words
};

inline AudioHostLockReading readAudioHostLock(const std::string& path) {
  using State = AudioHostLockReading::State;
  // Non-blocking: a FIFO put in the lock's place must not hang the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return {State::untrusted, 0, "the lock " + path + " is a link"};
    return {State::untrusted, 0, "the lock " + path + " can't be read: " + std::strerror(errno)};
  }
  if (std::string why = detail::untrustedFileReason(fd); !why.empty()) {
    ::close(fd);
    return {State::untrusted, 0, "the lock " + path + " " + why};
  }
  // A shared lock we can take means nobody holds the exclusive one.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return {};
  }
  const pid_t pid = detail::readPid(fd);
  ::close(fd);
  return {State::held, pid, {}};
}

// The pid that the held lock at `path` names, or 0 (free, untrusted, or no pid yet). For reports
// and tests only.
inline pid_t runningAudioHostPid(const std::string& path) {
  const AudioHostLockReading lock = readAudioHostLock(path);
  return lock.state == AudioHostLockReading::State::held ? lock.pid : 0;
}

// The audio host that holds the lock, pinned: a pidfd that refers to that process and to no other
// that is given its pid later, so a signal sent through it reaches the host or nobody. Owns the
// pidfd (closed on destruction) unless releasePidfd() hands it over. Move-only.
class AudioHostPin {
 public:
  AudioHostPin() = default;
  AudioHostPin(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  static AudioHostPin refused(std::string why, bool unnamed = false) {
    AudioHostPin pin;
    pin.refusal_ = std::move(why);
    pin.unnamed_ = unnamed;
    return pin;
  }
  AudioHostPin(AudioHostPin&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        pidfd_(std::exchange(other.pidfd_, -1)),
        refusal_(std::move(other.refusal_)),
        unnamed_(std::exchange(other.unnamed_, false)) {}
  AudioHostPin& operator=(AudioHostPin&& other) noexcept {
    if (this != &other) {
      reset();
      pid_ = std::exchange(other.pid_, 0);
      pidfd_ = std::exchange(other.pidfd_, -1);
      refusal_ = std::move(other.refusal_);
      unnamed_ = std::exchange(other.unnamed_, false);
    }
    return *this;
  }
  ~AudioHostPin() { reset(); }

  bool pinned() const { return pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_; }
  // The pidfd, now the caller's to close.
  int releasePidfd() { return std::exchange(pidfd_, -1); }
  // Not pinned although a process holds the lock: why its pid is not trusted, in words (a
  // sentence without its full stop). Empty when pinned or when no process holds the lock.
  const std::string& refusal() const { return refusal_; }
  // Refused because the held lock names no process, or one that has ended: what it reads in the
  // instant between a new holder taking the lock and writing its pid (until then the lock names
  // nothing, or the host that held it before). Asking again a moment later may pin the holder.
  bool unnamed() const { return unnamed_; }

 private:
  void reset() {
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
  }

  pid_t pid_ = 0;
  int pidfd_ = -1;
  std::string refusal_;
  bool unnamed_ = false;
};

// Finds the process that holds the lock at `lockPath` and pins it, when the lock file is one of
// this user's that only this user may write and the process is this user's and runs the audio
// host program (kAudioHostProgram, also after the file was replaced). Not pinned, with an empty
// refusal(), when no process holds the lock; not pinned, with the reason, when one does but is
// not trusted (or the lock keeps changing hands while it is read).
inline AudioHostPin pinRunningAudioHost(const std::string& lockPath) {
  using State = AudioHostLockReading::State;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const AudioHostLockReading lock = readAudioHostLock(lockPath);
    if (lock.state == State::free) return {};
    if (lock.state == State::untrusted) return AudioHostPin::refused(lock.problem);
    if (lock.pid <= 0) {
      return AudioHostPin::refused("the lock " + lockPath + " is held but names no process yet", true);
    }
    const int pidfd = ::pidfd_open(lock.pid, 0);
    if (pidfd < 0) {
      // Gone since the lock was read (read it again), or the lock names a pid that never ran.
      const AudioHostLockReading again = readAudioHostLock(lockPath);
      if (again.state == State::held && again.pid == lock.pid) {
        return AudioHostPin::refused(
            "pid " + std::to_string(lock.pid) + ", named by the lock " + lockPath + ", does not run", true);
      }
      continue;
    }
    AudioHostPin pin(lock.pid, pidfd);
    if (std::string why = detail::notThisUsersAudioHost(lock.pid, lockPath); !why.empty()) {
      return AudioHostPin::refused(std::move(why));
    }
    // The pinned process still runs (a pid is given to another process only once its process was
    // reaped), so what /proc said was about it; and the lock still names it.
    const AudioHostLockReading again = readAudioHostLock(lockPath);
    if (::pidfd_send_signal(pidfd, 0, nullptr, 0) == 0 && again.state == State::held && again.pid == lock.pid) {
      return pin;
    }
  }
  return AudioHostPin::refused("the lock " + lockPath + " changed hands while it was read");
}

// A stop request: `zorvane-audio-host --stop` leaves one beside the lock, naming the host it
// stops, before it signals it. Whoever watches the host (the application's supervisor, which need
// not be its parent) and the host itself can so tell a requested stop from a crash. It names one
// pid, so a request left behind never applies to a later host.
inline std::string audioHostStopRequestPath(const std::string& lockPath) {
  return lockPath.empty() ? std::string() : lockPath + ".stop";
}

// Leaves the request naming `pid`, written under a fresh temporary name and renamed into place.
// False when it can't be written.
inline bool requestAudioHostStop(const std::string& lockPath, pid_t pid) {
  const std::string path = audioHostStopRequestPath(lockPath);
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  const std::string temporary = path + "." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = std::to_string(pid) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

// Whether a stop request of this user's names `pid`.
inline bool audioHostStopRequested(const std::string& lockPath, pid_t pid) {
  const int fd = ::open(audioHostStopRequestPath(lockPath).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool named = detail::untrustedFileReason(fd).empty() && detail::readPid(fd) == pid;
  ::close(fd);
  return named;
}

// Forgets any stop request (the application starts, or the plug-in changed).
inline void clearAudioHostStopRequest(const std::string& lockPath) {
  if (!lockPath.empty()) ::unlink(audioHostStopRequestPath(lockPath).c_str());
}

}  // namespace zv
