#include "platform/desktop/SingleInstance.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

}  // namespace

QString SingleInstance::standardSocketPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QFile::decodeName(runtime) + QStringLiteral("/zorvane.sock");
  return QDir::tempPath() + QStringLiteral("/zorvane-%1.sock").arg(::getuid());
}

SingleInstance::Delivery SingleInstance::deliver(const QString& socketPath, const QString& url,
                                                 int timeoutMs) {
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= qsizetype(sizeof addr.sun_path)) return Delivery::noInstance;
  std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Delivery::noInstance;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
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

SingleInstance::Claim SingleInstance::claim(const QString& socketPath, const QString& url, int timeoutMs) {
  const QByteArray lockPath = QFile::encodeName(socketPath + QStringLiteral(".lock"));
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    switch (deliver(socketPath, url)) {
      case Delivery::delivered: return {Start::handedOver, Lock()};
      case Delivery::noAnswer: return {Start::noAnswer, Lock()};
      case Delivery::noInstance: break;
    }
    // The descriptor is opened anew each time: a lock is tied to its open file, and the file may
    // have been replaced meanwhile.
    const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return {Start::first, Lock()};  // no lock to be had: run alone, as without one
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

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::listen() {
  // Binding replaces an existing socket file, so ask first whether somebody answers on it.
  QLocalSocket probe;
  probe.connectToServer(socketPath_);
  if (probe.waitForConnected(1000)) {
    qCWarning(lcInstance, "another instance listens on %s", qPrintable(socketPath_));
    return false;
  }
  // Nobody answers: whatever file is there was left by an instance that is gone.
  QLocalServer::removeServer(socketPath_);
  if (server_->listen(socketPath_)) return true;
  qCWarning(lcInstance, "cannot listen on %s: %s", qPrintable(socketPath_),
            qPrintable(server_->errorString()));
  return false;
}

void SingleInstance::onNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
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
