#include "platform/privileged/ShellScriptRunner.h"

#include <QPointer>
#include <QProcess>

#include <memory>

namespace zv {

namespace {

// Enough for pkexec's or the script's last words; the rest of a long error output is dropped.
constexpr qsizetype kMaxErrorOutput = 4096;

// Runs the caller's script in a subshell and folds its own statuses 126 and 127 (a command that
// is not executable or not found) into 1, so that those two stay the elevation tool's refusals.
QString wrapped(const QString& script) {
  return QStringLiteral("(\n") + script +
         QStringLiteral("\n)\nstatus=$?\ncase $status in 126|127) exit 1;; esac\nexit $status\n");
}

// pkexec's exit statuses for an authentication dismissed and for one refused or impossible.
constexpr int kDismissedStatus = 126;
constexpr int kNotAuthorizedStatus = 127;

PrivilegedFailure failureOf(bool elevated, int code, QProcess::ExitStatus status) {
  if (!elevated || status != QProcess::NormalExit) return PrivilegedFailure::scriptFailed;
  if (code == kDismissedStatus) return PrivilegedFailure::dismissed;
  if (code == kNotAuthorizedStatus) return PrivilegedFailure::notAuthorized;
  return PrivilegedFailure::scriptFailed;
}

QString lastLine(const QByteArray& output) {
  const QList<QByteArray> lines = output.trimmed().split('\n');
  return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last().trimmed());
}

}  // namespace

void ShellScriptRunner::run(const QString& script, const QStringList& args, QObject* context, Done done) {
  QStringList argv = launcher_;
  argv << QStringLiteral("/bin/sh") << QStringLiteral("-c") << wrapped(script) << QStringLiteral("zv") << args;
  const QString program = argv.takeFirst();

  // Not parented to `context`: destroying a running QProcess blocks until it ends. The process
  // deletes itself once it has finished or failed to start.
  auto* process = new QProcess;
  process->setProgram(program);
  process->setArguments(argv);
  process->setStandardInputFile(QProcess::nullDevice());
  process->setStandardOutputFile(QProcess::nullDevice());

  struct Pending {
    QPointer<QObject> context;
    Done done;
    QByteArray errorOutput;
    bool answered = false;
    void answer(const PrivilegedResult& result) {
      if (answered) return;
      answered = true;
      if (context) done(result);
    }
  };
  auto pending = std::make_shared<Pending>(Pending{context, std::move(done), {}, false});

  QObject::connect(process, &QProcess::readyReadStandardError, process, [process, pending] {
    pending->errorOutput += process->readAllStandardError();
    if (pending->errorOutput.size() > kMaxErrorOutput) {
      pending->errorOutput = pending->errorOutput.right(kMaxErrorOutput);
    }
  });
  const bool elevated = !launcher_.isEmpty();
  QObject::connect(process, &QProcess::finished, process, [process, pending, elevated](int code, QProcess::ExitStatus status) {
    pending->errorOutput += process->readAllStandardError().right(kMaxErrorOutput);
    const bool ok = status == QProcess::NormalExit && code == 0;
    QString message = ok ? QString() : lastLine(pending->errorOutput);
    if (!ok && message.isEmpty() && status == QProcess::CrashExit) message = process->errorString();
    pending->answer({ok, message, failureOf(elevated, code, status)});
    process->deleteLater();
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [process, program, pending](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;  // the other errors end in finished()
    // Qt may report this inside start(): answer from the event loop, as promised.
    const QString message = QStringLiteral("could not start %1: %2").arg(program, process->errorString());
    QMetaObject::invokeMethod(
        process,
        [process, pending, message] {
          pending->answer({false, message, PrivilegedFailure::cannotStart});
          process->deleteLater();
        },
        Qt::QueuedConnection);
  });
  process->start();
}

}  // namespace zv
