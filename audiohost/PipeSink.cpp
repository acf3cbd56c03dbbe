#include "audiohost/PipeSink.h"

#include "audiohost/Log.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace zv::host {

PipeSink::PipeSink(std::string path) : path_(std::move(path)) {}

PipeSink::~PipeSink() { remove(); }

void PipeSink::clear() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(path_.c_str());
}

bool PipeSink::open() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  // Read and write: opening never waits for a peer, and the pipe never reports a missing reader.
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    logLine("can't open the pipe %s: %s", path_.c_str(), fd_ < 0 ? std::strerror(errno) : "not a pipe");
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (::fcntl(fd_, F_SETPIPE_SZ, kPipeBytes) < 0) {
    logLine("can't size the pipe %s: %s", path_.c_str(), std::strerror(errno));
  }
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
  return ::write(fd_, frames.data(), bytes) == ssize_t(bytes);
}

void PipeSink::discard() {
  std::lock_guard lock(lock_);
  if (fd_ < 0) return;
  char buffer[4096];
  while (::read(fd_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace zv::host
