#pragma once

#include <QString>

#include <sys/types.h>

#include <functional>

class QObject;

namespace zv {

class Scheduler;

struct RelaunchOptions {
  // The program to start again: this executable in the application.
  QString program;
  // Runs the command that starts it; "/bin/sh" in the application.
  QString shell = QStringLiteral("/bin/sh");
  // The instance that quits (this process in the application); the new one starts only once it
  // is gone, at most kOldInstanceWaitMs after the delay. 0: no wait.
  pid_t oldInstance = 0;
  Scheduler& scheduler;
  // The quit is dropped when this goes first.
  QObject* context;
  std::function<void()> quit;
};

// Quits the application and starts a fresh instance of it, which a screen-recording grant needs.
// A background shell waits kRelaunchDelayMs and then starts `program` (passed as a positional
// parameter, never spliced into the command, so any character in its path is safe), with its
// output discarded; kQuitDelayMs after the call the application quits. The new instance waits
// until the old one has ended, so that the old one's single-instance socket is free and the new
// one does not hand itself to the instance that is quitting. When the shell cannot be
// started, "zvRelaunchApp: spawn failed: <description>" is logged and the application quits
// anyway.
//
// Main thread only.
inline constexpr int kRelaunchDelayMs = 600;
inline constexpr int kQuitDelayMs = 200;
inline constexpr int kOldInstanceWaitMs = 5000;
void relaunchApp(const RelaunchOptions& options);

// The application's relaunch: this executable, the event loop's timers, QCoreApplication::quit.
void zvRelaunchApp();

}  // namespace zv
