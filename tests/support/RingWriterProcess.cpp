/*
 * Starts the ring writer as a child process with its stdin and stdout on two pipes, then talks to
 * it one line at a time: command() writes a line and readLine() collects the answer, buffering
 * whatever arrives beyond that line in pending_ for the next call. pid_ stays -1 when the pipes or
 * the spawn fail, and suspend, resume and the destructor then leave the process alone.
 */
#include "tests/support/RingWriterProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace zv::test {

RingWriterProcess::RingWriterProcess(const std::string& program, const std::string& ringName) {
  int in[2];
  int out[2];
  // Both pipes are close-on-exec: the dup2 copies made for the child do not carry that flag and
  // survive exec, while the child's copies of the original ends close. Closing toChild_ therefore
  // reaches the child as the end of its stdin.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(ringName.c_str()), nullptr};
  const int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of the child's stdin and the read end of its stdout; the
  // other ends now belong to the child.
  toChild_ = in[1];
  fromChild_ = out[0];
  if (spawned != 0) {
    pid_ = -1;
    return;
  }
  // Blocks up to readLine's 30 s for the first line; ready_ stays false on time-out, on the end of
  // output and on "ready 0".
  const auto line = readLine();
  ready_ = line && *line == "ready 1";
}

RingWriterProcess::~RingWriterProcess() {
  if (toChild_ >= 0) ::close(toChild_);  // end of stdin: the writer quits
  if (pid_ > 0) {
    // A child stopped by suspend() would never read the end of its stdin, so it is continued
    // first.
    resume();
    // Polls every 5 ms for up to 10 s, then kills the child and reaps it so no zombie is left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (fromChild_ >= 0) ::close(fromChild_);
}

std::optional<std::uint64_t> RingWriterProcess::pushTone(std::uint64_t first, std::uint64_t count) {
  return command("tone " + std::to_string(first) + " " + std::to_string(count));
}

std::optional<std::uint64_t> RingWriterProcess::clear() { return command("clear"); }

void RingWriterProcess::suspend() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RingWriterProcess::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::optional<std::uint64_t> RingWriterProcess::command(const std::string& line) {
  const std::string text = line + "\n";
  // A short write counts as failure, as does an answer without a space. For "pushed 12345" the
  // number after the first space, 12345, is returned; "unknown" gives nullopt.
  if (::write(toChild_, text.data(), text.size()) != ssize_t(text.size())) return std::nullopt;
  const auto answer = readLine();
  if (!answer) return std::nullopt;
  const auto space = answer->find(' ');
  if (space == std::string::npos) return std::nullopt;
  return std::strtoull(answer->c_str() + space + 1, nullptr, 10);
}

// Returns the next complete line without its newline, while bytes read past it wait in pending_.
// Gives nullopt once 30 s have passed, or when poll or read fails or the child closes its stdout.
std::optional<std::string> RingWriterProcess::readLine() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{fromChild_, POLLIN, 0};
    if (::poll(&fd, 1, int(left.count())) <= 0) return std::nullopt;
    char buffer[256];
    const ssize_t n = ::read(fromChild_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, size_t(n));
  }
}

}  // namespace zv::test
