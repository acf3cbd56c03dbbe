#include "core/Relaunch.h"

#include "platform/log/Log.h"
#include "platform/tasks/Scheduler.h"

#include <QCoreApplication>
#include <QFile>

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

ZV_LOG_CATEGORY(lcRelaunch, "App")

namespace zv {

void relaunchApp(const RelaunchOptions& options) {
  static_assert(kRelaunchDelayMs == 600, "the command's sleep says 0.6");
  const std::string command = "(sleep 0.6; exec \"$1\") >/dev/null 2>&1 &";
  const std::string shell = options.shell.toStdString();
  const std::string program = QFile::encodeName(options.program).toStdString();
  std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                             const_cast<char*>(command.c_str()), const_cast<char*>("zv"),
                             const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  if (const int error = ::posix_spawn(&pid, shell.c_str(), nullptr, nullptr, argv.data(), environ); error != 0) {
    qCCritical(lcRelaunch, "zvRelaunchApp: spawn failed: %s", std::strerror(error));
  } else {
    // The shell only puts the waiting job in the background and exits at once; reap it.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  options.scheduler.after(kQuitDelayMs, options.context, options.quit);
}

void zvRelaunchApp() {
  QtScheduler scheduler;  // holds nothing once the timer is set
  relaunchApp({.program = QCoreApplication::applicationFilePath(),
               .scheduler = scheduler,
               .context = QCoreApplication::instance(),
               .quit = [] { QCoreApplication::quit(); }});
}

}  // namespace zv
