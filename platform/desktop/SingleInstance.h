#pragma once

#include <QObject>
#include <QString>

#include <utility>

class QLocalServer;

namespace zv {

// Keeps one running application per user. A second start hands what it was started with, a URL or
// a reopen request, to the running instance over a per-user local socket and exits; the running
// instance reports it through its signals on the main thread.
//
// Two starts at the same instant both find nobody on the socket; a lock file beside it,
// "<socket>.lock", decides which of them runs: claim() takes it at start, the process that holds
// it is the one instance (the kernel releases it when that process ends, also by a crash), and
// the other waits for that one to listen and hands its request over like any second start.
//
// Wire format: one UTF-8 line, "url <text>\n" or "reopen\n", answered with "ok\n".
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Delivery { delivered, noInstance, noAnswer };

  // "$XDG_RUNTIME_DIR/zorvane.sock", else "<temp>/zorvane-<uid>.sock".
  static QString standardSocketPath();

  // The instance lock while held: an exclusive flock on "<socket>.lock", released when the object
  // is destroyed or the process ends. Move-only.
  class Lock {
   public:
    Lock() = default;
    explicit Lock(int fd) : fd_(fd) {}
    Lock(Lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Lock& operator=(Lock&& other) noexcept;
    ~Lock();
    bool held() const { return fd_ >= 0; }

   private:
    int fd_ = -1;
  };

  enum class Start {
    first,          // this process is the one instance: keep `lock`, then listen()
    handedOver,     // a running instance took the request: exit
    noAnswer,       // a running instance accepted the request but did not answer
    stillStarting,  // another start holds the lock and did not listen within the time allowed
  };
  struct Claim {
    Start start;
    // Held when `start` is first, unless the lock file can't be created (the process then runs
    // without it, as before there was one).
    Lock lock;
  };

  // Decides at process start whether this process runs. Plain POSIX, so it runs before any Qt
  // application object exists. Hands the request over when an instance answers on the socket;
  // else takes the lock and is `first`; while another process holds the lock without answering
  // yet (it is still starting), tries both again until `timeoutMs` has passed.
  static Claim claim(const QString& socketPath, const QString& url, int timeoutMs = 10000);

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
