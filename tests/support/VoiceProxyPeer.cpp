/*
 * Serves WebSocket connections on a loopback port and keeps the state of the latest one only.
 * accept() swaps in each new socket and resets the recorded address, messages and close code, and
 * each socket's handlers ignore events once it is no longer current. The send helpers build the
 * service's JSON events and pass them through sendText on the current socket, doing nothing when
 * there is none. The wait functions let QTest run the event loop while they check the counters
 * that accept() and the disconnect handler update.
 */
#include "tests/support/VoiceProxyPeer.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTest>
#include <QWebSocket>

namespace zv::test {

VoiceProxyPeer::VoiceProxyPeer()
    : server_(QStringLiteral("voice-proxy-peer"), QWebSocketServer::NonSecureMode) {
  // Port 0 lets the system choose a free port, read back by backendURL(); Q_UNUSED keeps release
  // builds, where the assert is gone, from warning about an unused variable.
  const bool listening = server_.listen(QHostAddress::LocalHost, 0);
  Q_ASSERT(listening);
  Q_UNUSED(listening);
  QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] { accept(); });
}

VoiceProxyPeer::~VoiceProxyPeer() {
  if (socket_) socket_->abort();
}

QString VoiceProxyPeer::backendURL() const {
  return QStringLiteral("ws://127.0.0.1:%1").arg(server_.serverPort());
}

void VoiceProxyPeer::neverAnswerHandshake() {
  // The listening socket keeps completing TCP connections in the kernel, but nobody reads the
  // upgrade request.
  server_.pauseAccepting();
}

void VoiceProxyPeer::answerHandshake() { server_.resumeAccepting(); }

void VoiceProxyPeer::accept() {
  // Drains every pending connection; when several arrive together, each one replaces the one
  // before it, so only the last stays current.
  while (QWebSocket* socket = server_.nextPendingConnection()) {
    // The old connection is aborted before the state is reset, so nothing it recorded carries over
    // to the new one.
    if (socket_) socket_->abort();
    // Parented to this peer so it goes with it at the latest; socket_ is a QPointer and turns null
    // once the socket is deleted.
    socket->setParent(this);
    socket_ = socket;
    ++connectionCount_;
    connected_ = true;
    requestURL_ = socket->requestUrl();
    messages_.clear();
    clientCloseCode_.reset();
    QObject::connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
      // Messages that arrive on a socket which has since been replaced are dropped.
      if (socket != socket_) return;
      messages_.append(QJsonDocument::fromJson(text.toUtf8()).object());
    });
    QObject::connect(socket, &QWebSocket::disconnected, this, [this, socket] {
      // Only the current socket's end updates the close code and the connected flag, but every
      // socket is deleted later either way.
      if (socket == socket_) {
        clientCloseCode_ = int(socket->closeCode());
        connected_ = false;
      }
      socket->deleteLater();
    });
  }
}

bool VoiceProxyPeer::waitForConnection(int timeoutMs) {
  return QTest::qWaitFor([this] { return connectionCount_ > 0; }, timeoutMs);
}

bool VoiceProxyPeer::waitForMessages(int count, int timeoutMs) {
  return QTest::qWaitFor([this, count] { return messages_.size() >= count; }, timeoutMs);
}

bool VoiceProxyPeer::waitForDisconnect(int timeoutMs) {
  // Requiring connectionCount_ > 0 keeps this from succeeding before any client has connected.
  return QTest::qWaitFor([this] { return connectionCount_ > 0 && !connected_; }, timeoutMs);
}

QList<std::pair<QString, QString>> VoiceProxyPeer::queryItems() const {
  QList<std::pair<QString, QString>> items;
  // The query is split on '&' and '=' while still percent-encoded, so an encoded '&' or '=' stays
  // inside its name or value: "a=b%26c" gives ("a", "b&c"). An item without '=' gets an empty
  // value.
  const QByteArray query = requestURL_.query(QUrl::FullyEncoded).toLatin1();
  for (const QByteArray& item : query.split('&')) {
    const qsizetype eq = item.indexOf('=');
    const QByteArray name = eq < 0 ? item : item.left(eq);
    const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
    items.append({QUrl::fromPercentEncoding(name), QUrl::fromPercentEncoding(value)});
  }
  return items;
}

void VoiceProxyPeer::sendText(const QString& text) {
  if (socket_) socket_->sendTextMessage(text);
}

void VoiceProxyPeer::sendTextAsOneFrame(const QString& text) {
  if (!socket_) return;
  // The frame size is raised to the message's UTF-8 byte count (200000 for 200000 ASCII
  // characters), so sendTextMessage sends the text unsplit; the old size is restored afterwards
  // for later messages.
  const quint64 frameSize = socket_->outgoingFrameSize();
  socket_->setOutgoingFrameSize(quint64(text.toUtf8().size()));
  socket_->sendTextMessage(text);
  socket_->setOutgoingFrameSize(frameSize);
}

void VoiceProxyPeer::sendBinary(const QByteArray& data) {
  if (socket_) socket_->sendBinaryMessage(data);
}

void VoiceProxyPeer::send(const QJsonObject& message) {
  // Compact JSON, sent as one text message.
  sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void VoiceProxyPeer::sendMetadata(std::optional<QString> conversationID) {
  QJsonObject event;
  // Without an id, the metadata event is an empty object.
  if (conversationID) event[QStringLiteral("conversation_id")] = *conversationID;
  send({{QStringLiteral("type"), QStringLiteral("conversation_initiation_metadata")},
        {QStringLiteral("conversation_initiation_metadata_event"), event}});
}

void VoiceProxyPeer::sendAudio(const QByteArray& pcm, std::int64_t eventID) {
  // The PCM bytes travel base64-encoded in audio_event.audio_base_64, next to the event id.
  send({{QStringLiteral("type"), QStringLiteral("audio")},
        {QStringLiteral("audio_event"),
         QJsonObject{{QStringLiteral("audio_base_64"), QString::fromLatin1(pcm.toBase64())},
                     {QStringLiteral("event_id"), qint64(eventID)}}}});
}

void VoiceProxyPeer::sendAgentResponse(const QString& text) {
  send({{QStringLiteral("type"), QStringLiteral("agent_response")},
        {QStringLiteral("agent_response_event"), QJsonObject{{QStringLiteral("agent_response"), text}}}});
}

void VoiceProxyPeer::sendUserTranscript(const QString& text) {
  send({{QStringLiteral("type"), QStringLiteral("user_transcript")},
        {QStringLiteral("user_transcription_event"), QJsonObject{{QStringLiteral("user_transcript"), text}}}});
}

void VoiceProxyPeer::sendInterruption(std::int64_t eventID) {
  send({{QStringLiteral("type"), QStringLiteral("interruption")},
        {QStringLiteral("interruption_event"), QJsonObject{{QStringLiteral("event_id"), qint64(eventID)}}}});
}

void VoiceProxyPeer::sendPing(std::int64_t eventID, std::optional<std::int64_t> ms) {
  QJsonObject event{{QStringLiteral("event_id"), qint64(eventID)}};
  // ping_ms is left out of the event when no value is given.
  if (ms) event[QStringLiteral("ping_ms")] = qint64(*ms);
  send({{QStringLiteral("type"), QStringLiteral("ping")}, {QStringLiteral("ping_event"), event}});
}

void VoiceProxyPeer::close(int code, const QString& reason) {
  if (socket_) socket_->close(QWebSocketProtocol::CloseCode(code), reason);
}

void VoiceProxyPeer::die() {
  // abort drops the TCP connection without a close frame, so the client receives no close code
  // from the peer.
  if (socket_) socket_->abort();
}

}  // namespace zv::test
