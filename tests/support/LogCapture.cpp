/*
 * Routes every Qt log message into a mutex-guarded vector while a LogCapture exists, without
 * passing it to the handler it replaced.
 */
#include "tests/support/LogCapture.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

namespace zv::test {

namespace {

QMutex mutex;
std::vector<LogCapture::Line>* captured = nullptr;
QtMessageHandler previous = nullptr;

void handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  QMutexLocker lock(&mutex);
  if (captured) {
    // A message without a category is stored with an empty one.
    captured->push_back({type, QString::fromLatin1(context.category ? context.category : ""), message});
  }
}

}  // namespace

LogCapture::LogCapture() {
  QMutexLocker lock(&mutex);
  Q_ASSERT(!captured);
  captured = new std::vector<Line>();
  previous = qInstallMessageHandler(handler);
}

LogCapture::~LogCapture() {
  // The old handler goes back before the vector is deleted, so new messages stop reaching this one
  // first.
  qInstallMessageHandler(previous);
  QMutexLocker lock(&mutex);
  delete captured;
  captured = nullptr;
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  QMutexLocker lock(&mutex);
  // Returns a copy taken under the lock, so contains() and text() iterate without holding it.
  return *captured;
}

bool LogCapture::contains(const QString& text, const QString& category) const {
  for (const auto& line : lines()) {
    if (line.message.contains(text) && (category.isEmpty() || line.category == category)) return true;
  }
  return false;
}

QString LogCapture::text() const {
  QStringList all;
  for (const auto& line : lines()) all << line.category + QStringLiteral(": ") + line.message;
  return all.join(QLatin1Char('\n'));
}

}  // namespace zv::test
