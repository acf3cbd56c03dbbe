#pragma once

#include "audiohost/DeviceIO.h"

#include <mutex>
#include <string>

namespace zv::host {

// A named pipe (FIFO) that the sound server's pipe-source module reads: the device's frames go in
// as raw native float. The module creates the pipe itself (it refuses one that exists), so the
// host clears the path before each load and opens the module's pipe afterwards. The host holds the
// pipe open for reading and writing, so that writes never fail for want of a reader (the server
// restarting) and so that it can empty the pipe.
//
// The pipe's capacity is shrunk to kPipeBytes: even if the fill control failed, no more than that
// could wait in it (a default 64 KiB pipe holds a third of a second).
//
// Threads: the FrameSink calls come from the device's IO thread; clear() and open() from any thread.
class PipeSink final : public FrameSink {
 public:
  static constexpr int kPipeBytes = 16384;  // 4096 frames, 85 ms

  explicit PipeSink(std::string path);
  ~PipeSink() override;
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;

  const std::string& path() const { return path_; }
  // Closes the pipe and clears its path for a new module (a server that died left its pipe there).
  void clear();
  // Opens the pipe the module made at path(). False, with the reason logged, when there is none.
  bool open();
  // Closes the pipe and removes it from the file system.
  void remove() { clear(); }

  std::size_t queuedFrames() override;
  bool write(std::span<const float> frames) override;
  void discard() override;

 private:
  const std::string path_;
  std::mutex lock_;
  int fd_ = -1;  // guarded by lock_
};

}  // namespace zv::host
