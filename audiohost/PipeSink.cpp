#include "audiohost/PipeSink.h"

#include "audiohost/Log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zv::host {

PipeSink::PipeSink(std::string path) : path_(std::move(path)) {}

PipeSink::~PipeSink() { close(); }

void PipeSink::remove() {
  close();
  ::unlink(path_.c_str());
}

void PipeSink::close() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PipeSink::open(int pipe) {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = pipe;
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    logLine("can't write to the pipe for %s: not a pipe", path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes) < 0) {
    logLine("can't size the pipe %s: %s", path_.c_str(), std::strerror(errno));
  }
  primeLocked();
  return true;
}

std::size_t PipeSink::queuedFrames() {
  std::lock_guard lock(lock_);
  int bytes = 0;
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &bytes) != 0) return 0;
  return std::size_t(bytes) / sizeof(float);
}

bool PipeSink::write(std::span<const float> frames) {
  const std::size_t bytes = frames.size_bytes();
  // Writes up to PIPE_BUF bytes are atomic: a frame is never split, a cycle is taken whole or not.
  static_assert(DeviceIO::kCycleFrames * sizeof(float) <= PIPE_BUF);
  std::lock_guard lock(lock_);
  if (fd_ < 0) return false;
  if (::write(fd_, frames.data(), bytes) != ssize_t(bytes)) return false;
  writtenBytes_ += bytes;
  return true;
}

void PipeSink::discard() {
  std::lock_guard lock(lock_);
  if (fd_ < 0) return;
  // The silence goes in before the old frames come out, so that the server never finds the pipe
  // empty in between; a pipe too full to take it is emptied first.
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
  if (primeLocked()) {
    drainLocked(std::size_t(std::max(queued, 0)));
  } else {
    drainLocked(SIZE_MAX);
    primeLocked();
  }
}

std::size_t PipeSink::trimSilence(std::size_t frames) {
  std::lock_guard lock(lock_);
  // Called every cycle: once the server has read past the prime, nothing of it can stand again
  // until the next prime, and the pipe need not be asked.
  if (fd_ < 0 || frames == 0 || !primeStanding_) return 0;
  int queued = 0;
  if (::ioctl(fd_, FIONREAD, &queued) != 0) return 0;
  if (std::size_t(std::max(queued, 0)) <= writtenBytes_) {
    primeStanding_ = false;
    return 0;
  }
  scratch_.resize(std::size_t(queued));
  // The server only takes, so the pipe holds no more now than it did a moment ago.
  const ssize_t n = ::read(fd_, scratch_.data(), scratch_.size());
  if (n <= 0) return 0;
  const std::size_t held = std::size_t(n);
  writtenBytes_ = std::min(writtenBytes_, held);
  const std::size_t silence = held - writtenBytes_;
  const std::size_t trim = std::min(silence, frames * sizeof(float)) / sizeof(float) * sizeof(float);
  // Back in as it was, without the silence dropped. The pipe was just emptied, so it has room for
  // all of it; a write of more than PIPE_BUF may still come back short, and goes on from there.
  std::size_t at = trim;
  while (at < held) {
    const ssize_t w = ::write(fd_, scratch_.data() + at, held - at);
    if (w < 0) {
      logLine("can't write back to the pipe %s: %s; %zu frames lost", path_.c_str(), std::strerror(errno),
              (held - at) / sizeof(float));
      break;
    }
    at += std::size_t(w);
  }
  writtenBytes_ = at > silence ? at - silence : 0;
  return trim / sizeof(float);
}

void PipeSink::drainLocked(std::size_t bytes) {
  char buffer[4096];
  while (bytes > 0) {
    const ssize_t n = ::read(fd_, buffer, std::min(bytes, sizeof buffer));
    if (n <= 0) return;
    bytes -= std::size_t(n);
  }
}

namespace {

// Read and write: opening never waits for a peer, and the pipe never reports a missing reader.
constexpr int kPipeFlags = O_RDWR | O_NONBLOCK | O_CLOEXEC;

bool ownPipe(const struct stat& st) { return S_ISFIFO(st.st_mode) && st.st_uid == ::getuid(); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isNumber(const char* name) {
  if (!*name) return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

}  // namespace

int openModulePipe(const std::string& path, std::string* why) {
  const auto fail = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return -1;
  };
  struct stat st {};
  if (const int fd = ::open(path.c_str(), kPipeFlags | O_NOFOLLOW); fd >= 0) {
    if (::fstat(fd, &st) == 0 && ownPipe(st)) return fd;
    ::close(fd);
    return fail("not a pipe of this user's");
  }
  if (errno != ENOENT) return fail(std::strerror(errno));

  // Removed from the folder: look for the process that holds it. A process of another user is
  // never looked at; our own holds no pipe of a module.
  const std::string removed = path + " (deleted)";
  std::string found;    // /proc/PID/fd/N of the pipe
  struct stat pipe {};  // the pipe found
  DIR* proc = ::opendir("/proc");
  if (!proc) return fail(std::string("nothing there, and /proc can't be read: ") + std::strerror(errno));
  const std::string self = std::to_string(::getpid());
  bool several = false;
  while (const dirent* process = ::readdir(proc)) {
    if (!isNumber(process->d_name) || self == process->d_name) continue;
    const std::string fds = std::string("/proc/") + process->d_name + "/fd";
    if (::stat(fds.c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    DIR* open = ::opendir(fds.c_str());
    if (!open) continue;
    while (const dirent* fd = ::readdir(open)) {
      if (!isNumber(fd->d_name)) continue;
      const std::string link = fds + "/" + fd->d_name;
      char target[PATH_MAX];
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n != ssize_t(removed.size()) || removed.compare(0, removed.size(), target, std::size_t(n)) != 0) continue;
      if (::stat(link.c_str(), &st) != 0 || !ownPipe(st)) continue;
      if (found.empty()) {
        found = link;
        pipe = st;
      } else if (!sameFile(st, pipe)) {
        several = true;
      }
    }
    ::closedir(open);
  }
  ::closedir(proc);
  if (several) return fail("nothing there, and more than one pipe was removed from there");
  if (found.empty()) return fail("nothing there, and no process of this user's holds a pipe removed from there");
  // The descriptor may have been closed, and its number given to another file, since it was read.
  const int fd = ::open(found.c_str(), kPipeFlags);
  if (fd < 0) return fail(found + ": " + std::strerror(errno));
  if (::fstat(fd, &st) != 0 || !ownPipe(st) || !sameFile(st, pipe)) {
    ::close(fd);
    return fail("the pipe removed from there went away while it was opened");
  }
  return fd;
}

bool PipeSink::primeLocked() {
  // Cycle by cycle, as write() hands frames over: each write is atomic.
  static constexpr std::array<float, DeviceIO::kCycleFrames> silence{};
  constexpr auto bytes = ssize_t(silence.size() * sizeof(float));
  writtenBytes_ = 0;
  primeStanding_ = true;
  for (std::size_t i = 0; i < kPrimeCycles; ++i) {
    if (::write(fd_, silence.data(), std::size_t(bytes)) != bytes) return false;
  }
  return true;
}

}  // namespace zv::host
