#include "audiohost/PipeSink.h"

#include "audiohost/Log.h"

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

void PipeSink::clear() {
  close();
  ::unlink(path_.c_str());
}

void PipeSink::close() {
  std::lock_guard lock(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  return ::write(fd_, frames.data(), bytes) == ssize_t(bytes);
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

void PipeSink::drainLocked(std::size_t bytes) {
  char buffer[4096];
  while (bytes > 0) {
    const ssize_t n = ::read(fd_, buffer, std::min(bytes, sizeof buffer));
    if (n <= 0) return;
    bytes -= std::size_t(n);
  }
}

bool PipeSink::primeLocked() {
  // Cycle by cycle, as write() hands frames over: each write is atomic.
  static constexpr std::array<float, DeviceIO::kCycleFrames> silence{};
  constexpr auto bytes = ssize_t(silence.size() * sizeof(float));
  for (std::size_t i = 0; i < kPrimeCycles; ++i) {
    if (::write(fd_, silence.data(), std::size_t(bytes)) != bytes) return false;
  }
  return true;
}

}  // namespace zv::host
