#pragma once

// The per-user audio host lock, shared by the audio host (which holds it while it runs), the
// application (which starts a host when none holds it) and the plug-in installer (which ends the
// running host so that its supervisor starts it again with the new plug-in copy).
//
// The lock is a regular file, mode 0600, in the user's private folder (shared/UserFolder.h). The
// holder keeps an exclusive flock on it for its lifetime and writes its pid as decimal text
// followed by a line break. A host that crashed leaves the file behind but not the flock, so the
// file alone never means a host runs.
//
// Plain POSIX, no Qt; any thread. Every function reports failure as a value.

#include "shared/UserFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace zv {

// The folder of installed plug-in bundles, and the variable that overrides it (tests, a build
// run from its folder). Read by the audio host and by the application that starts it.
inline constexpr const char* kAudioPlugInFolder = "/usr/local/lib/zorvane/audio-plugins";
inline constexpr const char* kAudioPlugInFolderVariable = "ZV_AUDIO_PLUGIN_DIR";

// The lock's path for this user: "zorvane-audio-host.lock" in the user's private folder
// (shared/UserFolder.h). Empty when the user has no private folder; no host runs then.
inline std::string audioHostLockPath() {
  const PrivateFolder folder = privateUserFolder();
  return folder.path.empty() ? std::string() : folder.path + "/zorvane-audio-host.lock";
}

// Takes the lock at `path` and writes the caller's pid into it. Returns the open descriptor, which
// the caller keeps open for as long as it holds the lock (closing it, or exiting, releases it), or
// -1 when another process holds the lock or the file can't be opened.
inline int acquireAudioHostLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The pid of the process that holds the lock at `path`, or 0 when no process holds it (no file,
// a file left behind by a host that is gone, or a file without a pid).
inline pid_t runningAudioHostPid(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return 0;
  // A shared lock we can take means nobody holds the exclusive one.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::close(fd);
    return 0;
  }
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || pid <= 0) return 0;
  return pid_t(pid);
}

}  // namespace zv
