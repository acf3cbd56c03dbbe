#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace zv::test {

// A helper program that a test starts (a sound server, pactl, pacat), started with posix_spawn.
//
// Why not QProcess: Qt 6.4's QProcess::start leaves ThreadSanitizer blind to every later
// synchronisation of the thread that called it (the child is started sharing the parent's
// sanitizer state), so a test that starts a helper that way reports races that are none.
// posix_spawn has no such effect.
//
// Main thread only. The destructor kills a program that still runs and reaps it.
class ChildProcess {
 public:
  struct Options {
    QString program;  // looked up in PATH
    QStringList arguments;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QString inputFile;   // read as stdin; empty: /dev/null
    QString outputFile;  // stdout and stderr appended here; empty: inherited
    int outputFd = -1;   // else stdout and stderr on this descriptor of ours, when not -1
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // Until the program has ended, at most `timeoutMs`; true when it has.
  bool waitForFinished(int timeoutMs);
  void terminate();
  void kill();
  // Exit code once ended normally, else -1.
  int exitCode() const { return exitCode_; }

 private:
  void reap(bool block);

  pid_t pid_ = -1;
  bool finished_ = false;
  int exitCode_ = -1;
};

}  // namespace zv::test
