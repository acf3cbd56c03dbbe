#pragma once

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace zv {

// Turns SIGTERM, SIGINT and SIGHUP (logout, `kill`, Ctrl+C in a terminal) into the `received`
// signal on the main thread, so that the process quits through its ordinary path instead of
// dying with nothing torn down.
//
// The handlers only write the signal's number into a non-blocking pipe (async-signal-safe); a
// socket notifier on its other end emits `received` from the event loop. Construct after the
// QCoreApplication; at most one instance at a time. The destructor restores the default
// dispositions.
//
// Main thread only.
class QuitSignals final : public QObject {
  Q_OBJECT

 public:
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

 Q_SIGNALS:
  // Once per signal delivered.
  void received(int signal);

 private:
  void drain();

  int readFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zv
