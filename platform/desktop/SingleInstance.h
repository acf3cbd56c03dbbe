#pragma once

#include "shared/UserFolder.h"

#include <QObject>
#include <QString>

#include <utility>

#include <sys/types.h>
#include <unistd.h>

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
// The socket and its lock live in a folder that only the user can enter, checked at every start
// (never assumed from its name), and both ends check who is at the other: a request goes only to
// a listener of the user's own uid (SO_PEERCRED), and a listener obeys only peers of that uid. A
// peer of another uid is neither told nor obeyed; the start that meets one runs as usual.
//
// Wire format: one UTF-8 line, "url <text>\n" or "reopen\n", answered with "ok\n".
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Delivery { delivered, noInstance, noAnswer };

  // Where the socket lives, or why it can't: "<folder>/zorvane.sock" in the user's private folder
  // (shared/UserFolder.h) whose socket path fits a local socket address. When no folder is
  // private, `path` is empty and `problem` says, folder by folder, why; the application then does
  // not run, since nothing would keep a second instance from running beside it. A folder of the
  // user's that had to be narrowed to 0700 is logged.
  struct SocketPath {
    QString path;
    QString problem;
  };
  static SocketPath standardSocketPath();
  // The same for the given variables and uid.
  static SocketPath socketPathFor(const UserFolderEnvironment& env, uid_t uid);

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
    // Held when `start` is first, unless the lock file can't be had: it can't be created, or it
    // is a link or belongs to another uid (the process then runs without it, logged).
    Lock lock;
  };

  // Decides at process start whether this process runs. Plain POSIX, so it runs before any Qt
  // application object exists. Hands the request over when an instance answers on the socket;
  // else takes the lock and is `first`; while another process holds the lock without answering
  // yet (it is still starting), tries both again until `timeoutMs` has passed. An empty
  // `socketPath` (no private folder) is `first` without a lock. `uid` is the user whose instance
  // this is (another one only in tests, where it stands for a peer of another account).
  static Claim claim(const QString& socketPath, const QString& url, int timeoutMs = 10000,
                     uid_t uid = ::getuid());

  // Hands a URL (non-empty `url`) or a reopen request (empty `url`) to the instance listening on
  // `socketPath`. Plain POSIX, so it runs before any Qt application object exists. A socket file
  // that nobody listens on (left by a crashed instance) is `noInstance`; an instance that accepts
  // but does not answer within `timeoutMs` is `noAnswer`. A listener of another uid than `uid` is
  // sent nothing and is `noInstance` (logged).
  static Delivery deliver(const QString& socketPath, const QString& url, int timeoutMs = 3000,
                          uid_t uid = ::getuid());

  // Obeys peers of `uid` only.
  explicit SingleInstance(QString socketPath, QObject* parent = nullptr, uid_t uid = ::getuid());
  ~SingleInstance() override;

  // Starts listening. A socket file nobody answers on, or whose listener is of another uid, is
  // taken over. Fails (false, with a log line) when another instance of this uid answers on it or
  // the socket can't be created; fails without a line for an empty path.
  bool listen();

 Q_SIGNALS:
  void urlReceived(const QString& url);
  void reopenRequested();

 private:
  void onNewConnection();

  const QString socketPath_;
  const uid_t uid_;
  QLocalServer* server_;
};

}  // namespace zv
