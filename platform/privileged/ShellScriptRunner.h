#pragma once

#include "platform/privileged/PrivilegedRunner.h"

namespace zv {

// Runs `LAUNCHER… /bin/sh -c SCRIPT zv ARG…` as a child process on the main event loop. With the
// launcher "pkexec" (polkit asks the desktop user for an administrator's password) this is the
// application's privileged runner; with no launcher it runs the same script with the caller's
// rights, which is how the tests run it in a temporary root.
//
// pkexec answers a dismissed authentication with exit status 126, and a refused one (or one that
// no authentication agent could ask for) with 127; the runner reports those as `dismissed` and
// `notAuthorized`. The script's own statuses 126 and 127 are reported as 1, so they never read as
// a refusal. The error output kept is bounded.
class ShellScriptRunner final : public PrivilegedRunner {
 public:
  explicit ShellScriptRunner(QStringList launcher) : launcher_(std::move(launcher)) {}
  // The application's runner; `program` is the elevation tool (found on PATH unless a path).
  static ShellScriptRunner pkexec(const QString& program = QStringLiteral("pkexec")) {
    return ShellScriptRunner({program});
  }

  void run(const QString& script, const QStringList& args, QObject* context, Done done) override;

 private:
  QStringList launcher_;
};

}  // namespace zv
