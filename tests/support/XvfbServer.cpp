/*
 * Starts Xvfb on a display it picks itself and reads the display number it reports. When either
 * step fails, error_ says why and display_ stays unset; stop() ends the process, and the
 * destructor calls it.
 */
#include "tests/support/XvfbServer.h"

#include <QDeadlineTimer>

namespace zv::test {

XvfbServer::XvfbServer(QSize screen) {
  // -displayfd 1: Xvfb chooses a free display and writes its number to our end of stdout once it
  // accepts connections.
  process_.start(QStringLiteral("Xvfb"),
                 {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-ardelay", QString::number(kAutoRepeatDelayMs),
                  "-arinterval", QString::number(kAutoRepeatIntervalMs), "-screen", "0", QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height())});
  if (!process_.waitForStarted(5000)) {
    error_ = QStringLiteral("Xvfb did not start (is it installed?): ") + process_.errorString();
    return;
  }
  QByteArray out;
  const QDeadlineTimer deadline(15000);
  // Reads until a full line arrives, the 15 s deadline passes or Xvfb exits; partial output keeps
  // accumulating in out.
  while (!out.contains('\n') && !deadline.hasExpired() && process_.state() == QProcess::Running) {
    process_.waitForReadyRead(int(deadline.remainingTime()));
    out += process_.readAllStandardOutput();
  }
  const QByteArray number = out.trimmed();
  if (!out.contains('\n') || number.isEmpty()) {
    error_ = QStringLiteral("Xvfb gave no display: ") + QString::fromLocal8Bit(process_.readAllStandardError());
    return;
  }
  // Output "99\n" trims to "99" and gives the display ":99".
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { stop(); }

void XvfbServer::stop() {
  if (process_.state() == QProcess::NotRunning) return;
  // terminate asks the process to end first; kill follows when it has not exited within 5 s.
  process_.terminate();
  if (!process_.waitForFinished(5000)) {
    process_.kill();
    process_.waitForFinished(5000);
  }
}

}  // namespace zv::test
