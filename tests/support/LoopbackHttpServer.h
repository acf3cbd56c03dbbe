#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <utility>
#include <vector>

class QSslCertificate;
class QTcpServer;
class QTcpSocket;

namespace zv::test {

// An HTTP/1.1 server on 127.0.0.1 (a free port) that a test scripts request by request. Each
// request takes the next scripted answer, or the default answer when none is left; every answer
// closes its connection. Runs on the thread that made it (the test's main thread).
//
// With Scheme::https it speaks TLS with a fixed self-signed certificate for 127.0.0.1
// (certificate()), which a client must be told to trust.
class LoopbackHttpServer final : public QObject {
  Q_OBJECT

 public:
  enum class Scheme { http, https };

  struct Answer {
    int status = 200;
    QByteArray body;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    int delayMs = 0;      // wait this long before answering; kHeld: until releaseHeld()
    bool drop = false;    // close the connection without a word (after the delay)
  };
  static constexpr int kHeld = -1;

  struct Request {
    QByteArray method;
    QByteArray target;                   // path and query as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
  };

  explicit LoopbackHttpServer(Scheme scheme = Scheme::http);
  ~LoopbackHttpServer() override;

  static QSslCertificate certificate();

  quint16 port() const;
  // "http://127.0.0.1:<port>" (or https), to which a path is appended.
  QString origin() const;
  // "ws://127.0.0.1:<port>": what the backend setting holds to reach this server.
  QString backendURL() const;

  void enqueue(Answer answer) { script_.push_back(std::move(answer)); }
  static Answer json(int status, const QByteArray& body) {
    return Answer{status, body, {{"Content-Type", "application/json"}}};
  }
  // The answer to requests once the script is used up: 404 with an empty body unless set. A
  // client may send a request again on a fresh connection when one drops before the answer:
  // a default answer that drops too makes a dropped connection stick.
  void setDefaultAnswer(Answer answer) { default_ = std::move(answer); }
  // Sends the answers held so far.
  void releaseHeld();

  const std::vector<Request>& requests() const { return requests_; }

 Q_SIGNALS:
  void requestReceived();

 private:
  void onReadyRead(QTcpSocket* socket);
  void answer(QTcpSocket* socket, const Answer& a);

  QTcpServer* server_;
  std::deque<Answer> script_;
  Answer default_{404, {}, {}, 0, false};
  std::vector<Request> requests_;
  std::vector<std::pair<QPointer<QTcpSocket>, Answer>> held_;
};

}  // namespace zv::test
