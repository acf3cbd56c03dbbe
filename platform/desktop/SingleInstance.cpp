#include "platform/desktop/SingleInstance.h"

#include "platform/log/Log.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

ZV_LOG_CATEGORY(lcInstance, "Instance")

namespace zv {

namespace {

constexpr qint64 kMaxRequest = 64 * 1024;

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// The uid of the process at the other end of a connected local socket, or nothing.
std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return cred.uid;
}

// A socket connected to whoever listens on `path`, or -1 when nobody does.
int connectTo(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name.isEmpty() || name.size() >= qsizetype(sizeof addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the listener at the other end of `fd` runs as `uid`; logs when it does not.
bool listenerIsOwn(int fd, const QString& path, uid_t uid) {
  const std::optional<uid_t> peer = peerUid(fd);
  if (peer == uid) return true;
  qCWarning(lcInstance, "the listener on %s is not of this user (uid %lld); it is told nothing", qPrintable(path),
            peer ? (long long)*peer : -1LL);
  return false;
}

}  // namespace

SingleInstance::SocketPath SingleInstance::socketPathFor(const UserFolderEnvironment& env, uid_t uid) {
  // QLocalServer takes a byte less than a socket address holds (it keeps room for the leading NUL
  // of an abstract name). It binds at "<folder>/.XXXXXX/s" first and renames that into place; that
  // path is no longer than the socket's own.
  constexpr std::size_t kMaxListenPath = kMaxSocketPath - 1;
  const PrivateFolders folders =
      privateUserFolders(env, uid, {.socketName = "zorvane.sock", .maxSocketPath = kMaxListenPath});
  for (const std::string& narrowed : folders.narrowed) qCInfo(lcInstance, "%s", narrowed.c_str());
  SocketPath socket;
  for (const std::string& folder : folders.paths) {
    socket.paths << QFile::decodeName(QByteArray::fromStdString(folder)) + QStringLiteral("/zorvane.sock");
  }
  if (socket.paths.isEmpty()) socket.problem = QFile::decodeName(QByteArray::fromStdString(folders.problem));
  return socket;
}

SingleInstance::SocketPath SingleInstance::standardSocketPath() {
  return socketPathFor(UserFolderEnvironment::current(), ::getuid());
}

SingleInstance::Delivery SingleInstance::deliver(const QString& socketPath, const QString& url,
                                                 int timeoutMs, uid_t uid) {
  const int fd = connectTo(socketPath);
  if (fd < 0) return Delivery::noInstance;
  if (!listenerIsOwn(fd, socketPath, uid)) {
    ::close(fd);
    return Delivery::noInstance;
  }

  const QByteArray request =
      url.isEmpty() ? QByteArrayLiteral("reopen\n") : "url " + url.toUtf8() + '\n';
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  Delivery result = Delivery::noAnswer;
  qsizetype sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.constData() + sent, size_t(request.size() - sent), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += n;
  }
  QByteArray reply;
  while (sent == request.size() && !reply.contains('\n')) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, n);
  }
  if (reply.startsWith("ok\n")) result = Delivery::delivered;
  ::close(fd);
  return result;
}

SingleInstance::Delivery SingleInstance::deliver(const QStringList& socketPaths, const QString& url, int timeoutMs,
                                                 uid_t uid) {
  for (const QString& path : socketPaths) {
    if (const Delivery d = deliver(path, url, timeoutMs, uid); d != Delivery::noInstance) return d;
  }
  return Delivery::noInstance;
}

SingleInstance::Lock& SingleInstance::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    release();
    fds_ = std::exchange(other.fds_, {});
  }
  return *this;
}

SingleInstance::Lock::~Lock() { release(); }

void SingleInstance::Lock::release() {
  for (const int fd : fds_) ::close(fd);
  fds_.clear();
}

SingleInstance::Claim SingleInstance::claim(const QStringList& socketPaths, const QString& url, int timeoutMs,
                                            uid_t uid) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (deliver(socketPaths, url, 3000, uid)) {
      case Delivery::delivered: return {Start::handedOver, Lock()};
      case Delivery::noAnswer: return {Start::noAnswer, Lock()};
      case Delivery::noInstance: break;
    }
    // Every lock, in the callers' one order and without waiting: a start that finds one held lets
    // go of all it took, so two starts never hold one each while they wait for the other's.
    Lock lock;
    bool busy = false;
    QStringList without;  // why a lock can't be had, logged only once this process runs
    for (const QString& socketPath : socketPaths) {
      const QByteArray lockPath = QFile::encodeName(socketPath + QStringLiteral(".lock"));
      // The descriptor is opened anew each time: a lock is tied to its open file, and the file
      // may have been replaced meanwhile. A link in its place is not followed, and a file of
      // another uid is not taken as ours.
      const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        without << QStringLiteral("cannot open the instance lock %1: %2").arg(QFile::decodeName(lockPath), why);
        continue;
      }
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
        without << QStringLiteral("the instance lock %1 is not a file of this user").arg(QFile::decodeName(lockPath));
        ::close(fd);
        continue;
      }
      int rc;
      while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
      }
      if (rc == 0) {
        lock.fds_.push_back(fd);
        continue;
      }
      const int lockError = errno;
      ::close(fd);
      busy = lockError == EWOULDBLOCK;
      if (busy) break;
      without << QStringLiteral("cannot lock the instance lock %1: %2")
                     .arg(QFile::decodeName(lockPath), QString::fromLocal8Bit(std::strerror(lockError)));
    }
    if (!busy) {
      // No lock to be had on a path: run without it, as without any.
      for (const QString& why : without) qCWarning(lcInstance, "%s; running without it", qPrintable(why));
      return {Start::first, std::move(lock)};
    }
    lock.release();
    // Another start holds a lock and does not listen yet.
    if (Clock::now() >= deadline) return {Start::stillStarting, Lock()};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(QStringList socketPaths, QObject* parent, uid_t uid)
    : QObject(parent), socketPaths_(std::move(socketPaths)), uid_(uid) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen() {
  if (socketPaths_.isEmpty()) return false;
  // Binding replaces an existing socket file, so ask first whether an instance of this user
  // answers on any of them; none is bound before all were asked, so that a caller that hands its
  // request over never reaches this object. Whatever else is there (a file left by an instance
  // that is gone, a listener of another uid) is replaced.
  for (const QString& path : socketPaths_) {
    const int fd = connectTo(path);
    if (fd < 0) continue;
    const bool own = listenerIsOwn(fd, path, uid_);
    ::close(fd);
    if (own) {
      qCWarning(lcInstance, "another instance listens on %s", qPrintable(path));
      return false;
    }
  }
  for (const QString& path : socketPaths_) {
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(path);
    if (!server->listen(path)) {
      qCWarning(lcInstance, "cannot listen on %s: %s", qPrintable(path), qPrintable(server->errorString()));
      delete server;
      continue;
    }
    connect(server, &QLocalServer::newConnection, this, [this, server] { onNewConnection(server); });
    servers_.push_back(server);
  }
  return !servers_.empty();
}

void SingleInstance::onNewConnection(QLocalServer* server) {
  while (QLocalSocket* socket = server->nextPendingConnection()) {
    if (const std::optional<uid_t> peer = peerUid(int(socket->socketDescriptor())); peer != uid_) {
      qCWarning(lcInstance, "refusing a request from another user (uid %lld)", peer ? (long long)*peer : -1LL);
      socket->abort();
      socket->deleteLater();
      continue;
    }
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket = QPointer<QLocalSocket>(socket)] {
      if (!socket) return;
      if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxRequest) socket->abort();
        return;
      }
      QByteArray line = socket->readLine(kMaxRequest + 1);
      if (!line.endsWith('\n')) {  // longer than any request: refused, not cut short
        socket->abort();
        return;
      }
      line.chop(1);
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
      if (line == "reopen") {
        Q_EMIT reopenRequested();
      } else if (line.startsWith("url ")) {
        Q_EMIT urlReceived(QString::fromUtf8(line.mid(4)));
      } else {
        qCWarning(lcInstance, "ignoring unknown request from a second start");
      }
    });
  }
}

}  // namespace zv
