#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QObject;

namespace zv {

// Why an administrator script did not succeed. The elevation tool's refusals are told apart by
// its exit status alone (its words differ between versions and languages).
enum class PrivilegedFailure {
  // The script ran and failed (or ended by a signal).
  scriptFailed,
  // The elevation tool (or the shell) could not be started: not installed, or not executable.
  cannotStart,
  // The user dismissed the authentication prompt (pkexec's status 126).
  dismissed,
  // The system did not authorise it, or no authentication agent could ask (pkexec's status 127).
  notAuthorized,
};

// The outcome of one administrator script.
struct PrivilegedResult {
  bool ok = false;
  // For a failure: what the system or the script said (its last line on the error output), or
  // empty when it said nothing.
  QString message;
  // For a failure: its kind.
  PrivilegedFailure failure = PrivilegedFailure::scriptFailed;
};

// Runs a shell script with administrator rights, as `/bin/sh -c SCRIPT zv ARG…`: the script text
// is fixed by the caller and every variable value (paths above all) reaches it only as a
// positional parameter ($1, $2, …), never spliced into its text, so no character in a value can
// change what runs.
//
// The script runs in its own process; the caller's thread never waits for it. `done` runs once,
// later, on the main thread (never inside `run`), unless `context` is destroyed first. A script
// that exits with a status other than 0, an authentication that is refused or cancelled, and an
// elevation tool that cannot start are all failures.
//
// Main thread only.
class PrivilegedRunner {
 public:
  using Done = std::function<void(const PrivilegedResult&)>;

  virtual ~PrivilegedRunner() = default;
  virtual void run(const QString& script, const QStringList& args, QObject* context, Done done) = 0;
};

}  // namespace zv
