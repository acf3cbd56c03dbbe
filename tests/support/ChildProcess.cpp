/*
 * Starts a helper with posix_spawnp and follows it by process id, which stays -1 when the spawn
 * fails so started() is false. running(), waitForFinished, kill and the destructor all learn of
 * the end through reap(), which records it once.
 */
#include "tests/support/ChildProcess.h"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace zv::test {

ChildProcess::ChildProcess(const Options& options) {
  // The strings live here so the char pointers in argv and envp stay valid through the spawn;
  // argv[0] is the program, which posix_spawnp looks up in PATH.
  std::vector<std::string> argStore{options.program.toStdString()};
  for (const QString& a : options.arguments) argStore.push_back(a.toStdString());
  std::vector<std::string> envStore;
  for (const QString& e : options.environment.toStringList()) envStore.push_back(e.toStdString());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string input = options.inputFile.isEmpty() ? std::string("/dev/null") : options.inputFile.toStdString();
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
  const std::string output = options.outputFile.toStdString();
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Stderr is made a copy of the stdout just opened, so both append to the one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (options.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, options.outputFd, STDERR_FILENO);
  }
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // On failure pid_ stays -1 and nothing else is set.
  if (rc == 0) pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (running()) kill();
  if (started() && !finished_) reap(true);
}

void ChildProcess::reap(bool block) {
  if (!started() || finished_) return;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  // ECHILD means no such child remains to wait for, so it counts as ended, with the exit code left
  // at -1; an end by signal also leaves -1.
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    finished_ = true;
    if (r == pid_ && WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
  }
}

bool ChildProcess::running() {
  reap(false);
  return started() && !finished_;
}

bool ChildProcess::waitForFinished(int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (running()) {
    if (timer.elapsed() >= timeoutMs) return false;
    QThread::msleep(5);
  }
  return true;
}

void ChildProcess::terminate() {
  if (running()) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  reap(true);
}

}  // namespace zv::test
