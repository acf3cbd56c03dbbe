#pragma once

#include <QByteArray>
#include <QProcess>
#include <QSize>
#include <QString>

namespace zv::test {

// A private X server for one test: Xvfb on a display number it picks itself (-displayfd), so tests
// running side by side never meet, stopped by the destructor. Held keys auto-repeat after 30 ms,
// every 10 ms, so that a test sees repeats after a short hold.
class XvfbServer {
 public:
  // `screen`: the size of its one screen, in pixels.
  explicit XvfbServer(QSize screen = {320, 240});
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool isRunning() const { return !display_.isEmpty(); }
  // ":N"; empty when the server did not start.
  const QByteArray& displayName() const { return display_; }
  // Why the server did not start.
  const QString& error() const { return error_; }
  // Ends the server now, as a crash or logout would; its clients lose their connections.
  void stop();

  static constexpr int kAutoRepeatDelayMs = 30;
  static constexpr int kAutoRepeatIntervalMs = 10;

 private:
  QProcess process_;
  QByteArray display_;
  QString error_;
};

}  // namespace zv::test
