#pragma once

#include <QString>

#include <functional>

class QObject;

namespace zv {

class Scheduler;

struct RelaunchOptions {
  // The program to start again: this executable in the application.
  QString program;
  // Runs the command that starts it; "/bin/sh" in the application.
  QString shell = QStringLiteral("/bin/sh");
  Scheduler& scheduler;
  // The quit is dropped when this goes first.
  QObject* context;
  std::function<void()> quit;
};

// Quits the application and starts a fresh instance of it, which a screen-recording grant needs.
// A background shell waits kRelaunchDelayMs and then starts `program` (passed as a positional
// parameter, never spliced into the command, so any character in its path is safe), with its
// output discarded; kQuitDelayMs after the call the application quits, so the old instance has
// released its single-instance socket before the new one looks for it. When the shell cannot be
// started, "zvRelaunchApp: spawn failed: <description>" is logged and the application quits
// anyway.
//
// Main thread only.
inline constexpr int kRelaunchDelayMs = 600;
inline constexpr int kQuitDelayMs = 200;
void relaunchApp(const RelaunchOptions& options);

// The application's relaunch: this executable, the event loop's timers, QCoreApplication::quit.
void zvRelaunchApp();

}  // namespace zv
