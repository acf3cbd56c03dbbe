#pragma once

#include "shared/UserFolder.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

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
// Which folders are private depends on the start's variables: one started inside the login
// session has a runtime folder, one from a terminal outside it may not. So the instance holds the
// lock and listens in every private folder it has, not only the first, and a start asks and locks
// in each of its own: two starts meet in whichever folder they share (the state and cache folders
// are the user's whatever the session).
//
// Wire format: one UTF-8 line, "url <text>\n" or "reopen\n", answered with "ok\n".
class SingleInstance final : public QObject {
  Q_OBJECT

 public:
  enum class Delivery { delivered, noInstance, noAnswer };

  // Where the sockets live, or why none can: "<folder>/zorvane.sock" in every private folder of the
  // user (shared/UserFolder.h, in its order: runtime, state, cache) whose socket path fits a local
  // socket address. When no folder is private, `paths` is empty and `problem` says, folder by
  // folder, why; the application then does not run, since nothing would keep a second instance
  // from running beside it. A folder of the user's that had to be narrowed to 0700 is logged.
  struct SocketPath {
    QStringList paths;
    QString problem;
  };
  static SocketPath standardSocketPath();
  // The same for the given variables and uid.
  static SocketPath socketPathFor(const UserFolderEnvironment& env, uid_t uid);

  // The instance lock while held: an exclusive flock on "<socket>.lock" of each socket path that
  // had one to take, released when the object is destroyed or the process ends. Move-only.
  class Lock {
   public:
    Lock() = default;
    Lock(Lock&& other) noexcept : fds_(std::exchange(other.fds_, {})) {}
    Lock& operator=(Lock&& other) noexcept;
    ~Lock();
    bool held() const { return !fds_.empty(); }

   private:
    friend class SingleInstance;
    void release();

    std::vector<int> fds_;
  };

  enum class Start {
    first,          // this process is the one instance: keep `lock`, then listen()
    handedOver,     // a running instance took the request: exit
    noAnswer,       // a running instance accepted the request but did not answer
    stillStarting,  // another start holds the lock and did not listen within the time allowed
  };
  struct Claim {
    Start start;
    // Held when `start` is first, on every socket path whose lock file can be had: one that can't
    // be created, or is a link or belongs to another uid, is gone without (logged).
    Lock lock;
  };

  // Decides at process start whether this process runs. Plain POSIX, so it runs before any Qt
  // application object exists. Hands the request over when an instance answers on one of
  // `socketPaths`; else takes the lock of each and is `first`; while another process holds one of
  // them without answering yet (it is still starting), lets go of those it took and tries it all
  // again until `timeoutMs` has passed. The locks are tried without waiting and in the order of
  // `socketPaths`, which every start keeps (that of socketPathFor()): two starts never wait on each
  // other. No socket path (no private folder) is `first` without a lock. `uid` is the user whose
  // instance this is (another one only in tests, where it stands for a peer of another account).
  static Claim claim(const QStringList& socketPaths, const QString& url, int timeoutMs = 10000,
                     uid_t uid = ::getuid());

  // Hands a URL (non-empty `url`) or a reopen request (empty `url`) to the instance listening on
  // `socketPath`. Plain POSIX, so it runs before any Qt application object exists. A socket file
  // that nobody listens on (left by a crashed instance) is `noInstance`; an instance that accepts
  // but does not answer within `timeoutMs` is `noAnswer`. A listener of another uid than `uid` is
  // sent nothing and is `noInstance` (logged).
  static Delivery deliver(const QString& socketPath, const QString& url, int timeoutMs = 3000,
                          uid_t uid = ::getuid());
  // The same for the first of `socketPaths` whose instance answers or accepts: noInstance when
  // none does.
  static Delivery deliver(const QStringList& socketPaths, const QString& url, int timeoutMs = 3000,
                          uid_t uid = ::getuid());

  // Listens on `socketPaths` (those of claim()); obeys peers of `uid` only.
  explicit SingleInstance(QStringList socketPaths, QObject* parent = nullptr, uid_t uid = ::getuid());
  ~SingleInstance() override;

  // Starts listening on every socket path. A socket file nobody answers on, or whose listener is of
  // another uid, is taken over; one that can't be created is logged and gone without. Fails (false,
  // with a log line, listening nowhere) when another instance of this uid answers on one of them
  // or no socket could be created; fails without a line for no path.
  bool listen();

 Q_SIGNALS:
  void urlReceived(const QString& url);
  void reopenRequested();

 private:
  void onNewConnection(QLocalServer* server);

  const QStringList socketPaths_;
  const uid_t uid_;
  std::vector<QLocalServer*> servers_;  // children of this object, one per socket listened on
};

}  // namespace zv
