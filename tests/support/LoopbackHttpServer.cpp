/*
 * Accepts connections on a free loopback port, gathers each socket's bytes in a property until
 * parseRequest sees a whole request, and answers it once. The answer comes from the front of the
 * script or the default; it is sent at once, after a timer, or kept in held_ until releaseHeld.
 * Every reply carries Content-Length and closes the connection.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace zv::test {

namespace {

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other code gets the generic reason text "Status".
    default: return "Status";
  }
}

// Whether `buffer` holds a whole request; fills `request` when it does.
bool parseRequest(const QByteArray& buffer, LoopbackHttpServer::Request& request) {
  const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return false;
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  request.method = first.value(0);
  request.target = first.value(1);
  request.headers.clear();
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon > 0) request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  // Without Content-Length the body is empty; a 10-byte body needs headEnd + 4 + 10 bytes
  // buffered.
  const qsizetype length = request.headers.value("content-length", "0").toLongLong();
  if (buffer.size() < headEnd + 4 + length) return false;
  request.body = buffer.mid(headEnd + 4, length);
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer() : server_(new QTcpServer(this)) {
  if (!server_->listen(QHostAddress::LocalHost, 0)) qFatal("loopback HTTP server: cannot listen");
  connect(server_, &QTcpServer::newConnection, this, [this] {
    // Sockets are parented to the server so they go with it, and each deletes itself on
    // disconnect.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
      socket->setParent(this);
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
      connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() = default;

quint16 LoopbackHttpServer::port() const { return server_->serverPort(); }

QString LoopbackHttpServer::backendURL() const { return QStringLiteral("ws://127.0.0.1:%1").arg(port()); }

void LoopbackHttpServer::onReadyRead(QTcpSocket* socket) {
  QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
  socket->setProperty("buffer", buffer);
  Request request;
  // Data arriving after the answer is kept but ignored, so one connection yields one request.
  if (socket->property("answered").toBool() || !parseRequest(buffer, request)) return;
  socket->setProperty("answered", true);
  requests_.push_back(request);

  Answer a = default_;
  if (!script_.empty()) {
    a = std::move(script_.front());
    script_.pop_front();
  }
  // The signal fires before any answer is sent, so a slot sees the request already in requests().
  Q_EMIT requestReceived();
  if (a.delayMs == kHeld) {
    held_.emplace_back(socket, std::move(a));
  } else if (a.delayMs > 0) {
    // With the socket as context the timer is dropped if the socket is deleted first.
    QTimer::singleShot(a.delayMs, socket, [this, socket, a] { answer(socket, a); });
  } else {
    answer(socket, a);
  }
}

void LoopbackHttpServer::releaseHeld() {
  // Held entries are taken out first so held_ starts empty; the QPointer skips sockets already
  // deleted.
  auto held = std::move(held_);
  held_.clear();
  for (auto& [socket, a] : held) {
    if (socket) answer(socket, a);
  }
}

void LoopbackHttpServer::answer(QTcpSocket* socket, const Answer& a) {
  if (a.drop) {
    socket->abort();
    return;
  }
  QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
  socket->write(out);
  socket->disconnectFromHost();
}

}  // namespace zv::test
