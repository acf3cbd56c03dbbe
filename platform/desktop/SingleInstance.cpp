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
  const PrivateFolder folder =
      privateUserFolder(env, uid, {.socketName = "zorvane.sock", .maxSocketPath = kMaxListenPath});
  for (const std::string& narrowed : folder.narrowed) qCInfo(lcInstance, "%s", narrowed.c_str());
  if (folder.path.empty()) return {{}, QFile::decodeName(QByteArray::fromStdString(folder.problem))};
  return {QFile::decodeName(QByteArray::fromStdString(folder.path)) + QStringLiteral("/zorvane.sock"), {}};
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

SingleInstance::Lock& SingleInstance::Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SingleInstance::Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

SingleInstance::Claim SingleInstance::claim(const QString& socketPath, const QString& url, int timeoutMs,
                                            uid_t uid) {
  if (socketPath.isEmpty()) return {Start::first, Lock()};
  const QByteArray lockPath = QFile::encodeName(socketPath + QStringLiteral(".lock"));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (deliver(socketPath, url, 3000, uid)) {
      case Delivery::delivered: return {Start::handedOver, Lock()};
      case Delivery::noAnswer: return {Start::noAnswer, Lock()};
      case Delivery::noInstance: break;
    }
    // The descriptor is opened anew each time: a lock is tied to its open file, and the file may
    // have been replaced meanwhile. A link in its place is not followed, and a file of another
    // uid is not taken as ours.
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      const int openError = errno;  // the log call may change errno (its first use reads configuration)
      qCWarning(lcInstance, "cannot open the instance lock %s: %s; running without it", lockPath.constData(),
                std::strerror(openError));
      return {Start::first, Lock()};  // no lock to be had: run alone, as without one
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) {
      qCWarning(lcInstance, "the instance lock %s is not a file of this user; running without it", lockPath.constData());
      ::close(fd);
      return {Start::first, Lock()};
    }
    int rc;
    while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) return {Start::first, Lock(fd)};
    const bool busy = errno == EWOULDBLOCK;
    ::close(fd);
    if (!busy) return {Start::first, Lock()};
    // Another start holds the lock and does not listen yet.
    if (Clock::now() >= deadline) return {Start::stillStarting, Lock()};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent, uid_t uid)
    : QObject(parent), socketPath_(std::move(socketPath)), uid_(uid), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen() {
  if (socketPath_.isEmpty()) return false;
  // Binding replaces an existing socket file, so ask first whether an instance of this user
  // answers on it. Whatever else is there (a file left by an instance that is gone, a listener of
  // another uid) is replaced.
  if (const int fd = connectTo(socketPath_); fd >= 0) {
    const bool own = listenerIsOwn(fd, socketPath_, uid_);
    ::close(fd);
    if (own) {
      qCWarning(lcInstance, "another instance listens on %s", qPrintable(socketPath_));
      return false;
    }
  }
  QLocalServer::removeServer(socketPath_);
  if (server_->listen(socketPath_)) return true;
  qCWarning(lcInstance, "cannot listen on %s: %s", qPrintable(socketPath_),
            qPrintable(server_->errorString()));
  return false;
}

void SingleInstance::onNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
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
