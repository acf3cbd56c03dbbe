#pragma once

#include <QString>
#include <QtGlobal>

#include <vector>

namespace zv::test {

// Captures every log message while it exists (and passes nothing on), so that a test can check
// what a component logged. One at a time; install it on the main thread.
class LogCapture {
 public:
  struct Line {
    QtMsgType type;
    QString category;
    QString message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  // Whether some line's message contains `text` (and, when given, comes from `category`, e.g.
  // "dev.kelmor.zorvane.Plan").
  bool contains(const QString& text, const QString& category = {}) const;
  // Every message joined by newlines, for failure output.
  QString text() const;
};

}  // namespace zv::test
