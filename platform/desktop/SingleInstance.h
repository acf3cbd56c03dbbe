#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace zv {

// Keeps one running application per user. A second start hands what it was started with, a URL or
// a reopen request, to the running instance over a per-user local socket and exits; the running
// instance reports it through its signals on the main thread.
//
// Wire format: one UTF-8 line, "url <text>\n" or "reopen\n", answered with "ok\n".
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Delivery { delivered, noInstance, noAnswer };

  // "$XDG_RUNTIME_DIR/zorvane.sock", else "<temp>/zorvane-<uid>.sock".
  static QString standardSocketPath();

  // Hands a URL (non-empty `url`) or a reopen request (empty `url`) to the instance listening on
  // `socketPath`. Plain POSIX, so it runs before any Qt application object exists. A socket file
  // that nobody listens on (left by a crashed instance) is `noInstance`; an instance that accepts
  // but does not answer within `timeoutMs` is `noAnswer`.
  static Delivery deliver(const QString& socketPath, const QString& url, int timeoutMs = 3000);

  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Starts listening. A socket file nobody answers on is taken over. Fails (false, with a log line)
  // when another instance answers on it or the socket can't be created.
  bool listen();

 Q_SIGNALS:
  void urlReceived(const QString& url);
  void reopenRequested();

 private:
  void onNewConnection();

  const QString socketPath_;
  QLocalServer* server_;
};

}  // namespace zv
