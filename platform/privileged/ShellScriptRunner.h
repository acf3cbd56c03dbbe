#pragma once

#include "platform/privileged/PrivilegedRunner.h"

namespace zv {

// Runs `LAUNCHER… /bin/sh -c SCRIPT zv ARG…` as a child process on the main event loop. With the
// launcher "pkexec" (polkit asks the desktop user for an administrator's password) this is the
// application's privileged runner; with no launcher it runs the same script with the caller's
// rights, which is how the tests run it in a temporary root.
//
// pkexec answers a dismissed or refused authentication with exit status 126 or 127 and a line on
// its error output; both are failures like any other. The error output kept is bounded.
class ShellScriptRunner final : public PrivilegedRunner {
 public:
  explicit ShellScriptRunner(QStringList launcher) : launcher_(std::move(launcher)) {}
  // The application's runner.
  static ShellScriptRunner pkexec() { return ShellScriptRunner({QStringLiteral("pkexec")}); }

  void run(const QString& script, const QStringList& args, QObject* context, Done done) override;

 private:
  QStringList launcher_;
};

}  // namespace zv
