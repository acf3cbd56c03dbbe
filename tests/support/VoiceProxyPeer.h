#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWebSocketServer>

#include <cstdint>
#include <optional>
#include <utility>

class QWebSocket;

namespace zv::test {

// A voice-proxy service on 127.0.0.1 (a free port) that a test scripts: it records the address and
// every message of the latest connection, answers with any inbound message, and ends the
// connection with a chosen close code, without one (dying), or never answers the handshake.
//
// Main thread only. The wait functions run the event loop until the condition holds or the
// time-out passes, and answer whether it holds.
class VoiceProxyPeer final : public QObject {
 public:
  VoiceProxyPeer();
  ~VoiceProxyPeer() override;

  // The backend address to give the client: "ws://127.0.0.1:<port>".
  QString backendURL() const;

  // From now on connections are not accepted: the client's handshake request is never answered.
  void neverAnswerHandshake();
  // Answers the held handshake, and those that follow, after all.
  void answerHandshake();

  bool waitForConnection(int timeoutMs = 5000);
  bool waitForMessages(int count, int timeoutMs = 5000);
  // Until the latest connection has ended.
  bool waitForDisconnect(int timeoutMs = 5000);

  int connectionCount() const { return connectionCount_; }
  // The latest connection's request address, exactly as the client sent it.
  QUrl requestURL() const { return requestURL_; }
  // Its query items, percent-decoded, in order.
  QList<std::pair<QString, QString>> queryItems() const;
  // Text messages received on the latest connection, parsed (a message that is not a JSON object
  // becomes an empty object).
  const QList<QJsonObject>& messages() const { return messages_; }
  // Close code the client sent when it closed the latest connection, once it is closed.
  std::optional<int> clientCloseCode() const { return clientCloseCode_; }

  void sendText(const QString& text);
  // Sends `text` as one frame, however large (a service that ignores any frame size limit).
  void sendTextAsOneFrame(const QString& text);
  void sendBinary(const QByteArray& data);
  void send(const QJsonObject& message);
  void sendMetadata(std::optional<QString> conversationID);
  void sendAudio(const QByteArray& pcm, std::int64_t eventID);
  void sendAgentResponse(const QString& text);
  void sendUserTranscript(const QString& text);
  void sendInterruption(std::int64_t eventID);
  void sendPing(std::int64_t eventID, std::optional<std::int64_t> ms = std::nullopt);

  // Ends the latest connection with a close frame carrying `code` and `reason`.
  void close(int code, const QString& reason = QString());
  // Drops the latest connection's TCP connection without a close frame.
  void die();

 private:
  void accept();

  QWebSocketServer server_;
  QPointer<QWebSocket> socket_;
  int connectionCount_ = 0;
  bool connected_ = false;
  QUrl requestURL_;
  QList<QJsonObject> messages_;
  std::optional<int> clientCloseCode_;
};

}  // namespace zv::test
