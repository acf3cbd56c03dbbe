#pragma once

#include "audiohost/DeviceIO.h"

#include <mutex>
#include <string>
#include <vector>

namespace zv::host {

// A named pipe (FIFO) that the sound server's pipe-source module reads: the device's frames go in
// as raw native float. The module creates the pipe itself (PulseAudio's refuses one that exists),
// so the host clears the path before each load and opens the module's pipe afterwards (see
// openModulePipe()); a host that takes over the module an earlier host left opens the pipe that
// module reads, which stays in place when its writer goes (close()). The host holds the pipe open
// for reading and writing, so that writes never fail for want of a reader (the server restarting)
// and so that it can empty the pipe.
//
// The pipe's capacity is set to kPipeBytes. It is not the latency: DeviceIO keeps the fill level
// to a cycle or two, and drops what the server leaves standing. It is what the pipe can absorb while
// the server does not read (a sound server without real-time priority on a busy machine stalls
// for a hundred milliseconds and more, then reads the backlog at once); frames that don't fit are
// lost. A third of a second absorbs such stalls and is still the most that could wait in it if
// the fill control failed.
//
// The pipe is never left empty by the host: it holds kPrimeFrames of silence from the moment it is
// opened, and discard() leaves them in place of what it drops. PipeWire's pipe source (0.3.65)
// often never reads again for a stream whose first graph cycle finds less than a quantum in the
// pipe (a client asking for 21 ms fragments while its playback starts the output's driver): the
// client records silence while the pipe fills up. PulseAudio's pipe source reads the silence at
// once. PipeWire reads a quantum per graph cycle, so what the first reads leave of the prime
// would stand before every frame that follows, as latency: the fill control trims it from the
// pipe's front (trimSilence()) once the server reads, rather than dropping written frames later.
//
// Threads: the FrameSink calls come from the device's IO thread; open(), close() and remove() from any
// thread.
class PipeSink final : public FrameSink {
 public:
  static constexpr int kPipeBytes = 65536;  // 16384 frames, 341 ms
  // Silence kept in a pipe that would otherwise be empty: whole cycles, more than the largest
  // quantum PipeWire's graph runs by default (2048 frames), so that the first read of a new stream
  // is served whole even when it comes before the host's first cycle.
  static constexpr std::size_t kPrimeCycles = 4;
  static constexpr std::size_t kPrimeFrames = kPrimeCycles * DeviceIO::kCycleFrames;

  explicit PipeSink(std::string path);
  // Closes the pipe; it stays in place.
  ~PipeSink() override;
  PipeSink(const PipeSink&) = delete;
  PipeSink& operator=(const PipeSink&) = delete;

  const std::string& path() const { return path_; }
  // Takes the pipe that the module reads (loaded now, or left by an earlier host), open for reading
  // and writing and non-blocking, as openModulePipe() gives it, and primes it with silence. The
  // sink owns `pipe` from now on and writes into it whatever path it has, if any. False, logged,
  // when `pipe` is not an open pipe.
  bool open(int pipe);
  // Closes the pipe and leaves it in place for its module, which reads on (the next host takes it
  // over).
  void close();
  // Closes the pipe and removes its path from the file system.
  void remove();

  std::size_t queuedFrames() override;
  bool write(std::span<const float> frames) override;
  // Drops every frame not yet taken, leaving kPrimeFrames of silence.
  void discard() override;
  // The prime that still stands at the pipe's front is everything in the pipe but the frames
  // written since it went in (the server reads from the front, so it takes the prime first). To
  // drop some of it, the whole pipe is read in one read(), so that each of the server's reads
  // comes before or after it, never in between, and written back without what is dropped; a
  // server read in that moment finds the pipe empty and gets its frames at its next read.
  std::size_t trimSilence(std::size_t frames) override;

 private:
  // Lock held, pipe open: reads and drops up to `bytes` (fewer when the pipe holds fewer).
  void drainLocked(std::size_t bytes);
  // Lock held, pipe open: writes kPrimeFrames of silence; false when the pipe took not all of it.
  bool primeLocked();

  const std::string path_;
  std::mutex lock_;
  int fd_ = -1;                    // guarded by lock_
  std::size_t writtenBytes_ = 0;   // guarded by lock_: written by write() since the last prime
  bool primeStanding_ = false;     // guarded by lock_: some of the last prime may still be in the pipe
  std::vector<char> scratch_;      // guarded by lock_: the pipe's content while it is trimmed
};

// Opens the named pipe that a pipe-source module reads from `path`, for reading and writing,
// non-blocking and close-on-exec; the caller owns the descriptor. That is the pipe at `path` when
// one is there (not a link). When nothing is there, it is the pipe a process of this user's (the
// sound server, which holds its module's pipe open) still has open under that name after the name
// was removed: /proc/PID/fd/N reads "PATH (deleted)" for it, and opening that reopens the pipe
// itself. Only a pipe of this user's is opened, and only when exactly one such pipe was removed
// from `path`. -1, with the reason in `why`, otherwise.
int openModulePipe(const std::string& path, std::string* why);

}  // namespace zv::host
