/*
 * Starts a detached shell that waits out the delay and the old process, then execs the program,
 * and schedules the application's quit. relaunchApp() builds argv so that the program path and the
 * pid reach the fixed command as $1 and $2. It spawns the shell, reaps it, and asks the scheduler
 * to run `quit` after kQuitDelayMs within `context`. zvRelaunchApp() fills in the options for this
 * process.
 */
#include "core/Relaunch.h"

#include "platform/log/Log.h"
#include "platform/tasks/Scheduler.h"

#include <QCoreApplication>
#include <QFile>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

ZV_LOG_CATEGORY(lcRelaunch, "App")

namespace zv {

void relaunchApp(const RelaunchOptions& options) {
  // Ties the constants to the literals in the command: 0.6 s is 600 ms, and 50 polls of 0.1 s make
  // 5000 ms.
  static_assert(kRelaunchDelayMs == 600 && kOldInstanceWaitMs == 50 * 100, "the command's numbers");
  // $1 the program, $2 the old instance's pid (0: none to wait for).
  const std::string command =
      "(sleep 0.6; n=0; while [ \"$2\" -gt 0 ] && [ $n -lt 50 ] && kill -0 \"$2\"; do sleep 0.1; n=$((n+1)); done;"
      " exec \"$1\") >/dev/null 2>&1 &";
  const std::string shell = options.shell.toStdString();
  const std::string program = QFile::encodeName(options.program).toStdString();
  const std::string oldInstance = std::to_string(options.oldInstance);
  // "zv" becomes $0, which leaves the program path as $1 and the pid as $2.
  std::vector<char*> argv = {const_cast<char*>(shell.c_str()),   const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), const_cast<char*>("zv"),
                             const_cast<char*>(program.c_str()), const_cast<char*>(oldInstance.c_str()),
                             nullptr};
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
    qCCritical(lcRelaunch, "zvRelaunchApp: spawn failed: %s", std::strerror(error));
  } else {
    // The shell only puts the waiting job in the background and exits at once; reap it.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  // The quit is scheduled whether or not the spawn succeeded.
  options.scheduler.after(kQuitDelayMs, options.context, options.quit);
}

void zvRelaunchApp() {
  QtScheduler scheduler;  // holds nothing once the timer is set
  relaunchApp({.program = QCoreApplication::applicationFilePath(),
               .oldInstance = ::getpid(),
               .scheduler = scheduler,
               .context = QCoreApplication::instance(),
               .quit = [] { QCoreApplication::quit(); }});
}

}  // namespace zv
