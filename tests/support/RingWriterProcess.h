#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zv::test {

// The ring writer (tests/support/RingWriterMain.cpp) running in a child process, driven over its
// stdin and stdout. The destructor asks it to quit and reaps it (killing it when it does not go).
class RingWriterProcess {
 public:
  // Starts `program` over the ring `ringName` and waits for its "ready" line.
  RingWriterProcess(const std::string& program, const std::string& ringName);
  ~RingWriterProcess();
  RingWriterProcess(const RingWriterProcess&) = delete;
  RingWriterProcess& operator=(const RingWriterProcess&) = delete;

  // Whether the process started and mapped the ring.
  bool ready() const { return ready_; }

  // Pushes `count` samples of the counting signal from index `first`; the host time just before.
  std::optional<std::uint64_t> pushTone(std::uint64_t first, std::uint64_t count);
  // Empties the writer's queue; the host time just after.
  std::optional<std::uint64_t> clear();

  // Suspends and resumes the whole process (a stalled writer).
  void suspend();
  void resume();

 private:
  // Sends one command line and returns the number in its answer ("word N").
  std::optional<std::uint64_t> command(const std::string& line);
  std::optional<std::string> readLine();

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  bool ready_ = false;
  std::string pending_;
};

}  // namespace zv::test
