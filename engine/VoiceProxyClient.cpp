#include "engine/VoiceProxyClient.h"

#include <QJsonDocument>
#include <QWebSocket>

#include <utility>

namespace zv {

namespace {

constexpr char kNotConnected[] = "Socket is not connected";
constexpr char kQueueFull[] = "send queue full";
// How long a closing socket may wait for the service's answer to its close frame before it is
// dropped anyway.
constexpr int kCloseGraceMs = 1000;

}  // namespace

VoiceProxyClient::VoiceProxyClient(std::chrono::milliseconds handshakeTimeout)
    : handshakeTimeout_(handshakeTimeout) {
  handshakeTimer_.setSingleShot(true);
  QObject::connect(&handshakeTimer_, &QTimer::timeout, &context_,
                   [this] { connectionLost(QString::fromLatin1(kTimedOut)); });
}

VoiceProxyClient::~VoiceProxyClient() {
  // The sockets go with `context_`; cut them off first so that nothing they emit on the way
  // reaches a half-destroyed client.
  if (socket_) QObject::disconnect(socket_, nullptr, &context_, nullptr);
}

void VoiceProxyClient::connect(const QString& backendURL, const QString& sessionToken,
                               const std::optional<QString>& profileName,
                               const std::optional<QString>& voiceID,
                               const std::optional<QString>& systemPrompt, Initiated initiated) {
  if (socket_) {
    if (initiated) initiated(false);
    return;
  }
  const auto url = makeVoiceProxyURL(backendURL, sessionToken, profileName, voiceID, systemPrompt);
  if (!url) {
    setState(State::error(QStringLiteral("Invalid backend URL")));
    if (initiated) initiated(false);
    return;
  }
  token_ = sessionToken.trimmed();
  // The address with a stand-in for the token: the rest (voice, prompt, profile) is not secret.
  const auto shown = makeVoiceProxyURL(backendURL, QStringLiteral("redacted"), profileName, voiceID,
                                       systemPrompt);
  qCInfo(lcVoiceProxy, "connect %s", shown->toEncoded().constData());

  ++connection_;
  open_ = false;
  lost_ = false;
  queued_.clear();
  queuedBytes_ = 0;
  // A new conversation: event ids of the last one mean nothing here.
  lastInterruptID_ = 0;

  auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, &context_);
  socket->setMaxAllowedIncomingMessageSize(kVoiceProxyMaxMessageBytes);
  socket->setMaxAllowedIncomingFrameSize(kVoiceProxyMaxMessageBytes);
  QObject::connect(socket, &QWebSocket::connected, &context_, [this] { handshakeDone(); });
  QObject::connect(socket, &QWebSocket::textMessageReceived, &context_,
                   [this](const QString& text) { handleMessage(text.toUtf8()); });
  QObject::connect(socket, &QWebSocket::binaryMessageReceived, &context_,
                   [this](const QByteArray& data) { handleMessage(data); });
  // An encrypted socket that cannot connect (host not found, refused) reports its disconnect before
  // it sets the error that says why: taken up after the current signal, the disconnect finds the
  // reason in place, or finds the connection already ended by the error.
  QObject::connect(
      socket, &QWebSocket::disconnected, &context_,
      [this, attempt = connection_] {
        if (attempt == connection_) connectionLost(describeEnd());
      },
      Qt::QueuedConnection);
  // Every socket error ends the connection; the disconnect that may follow then changes nothing.
  QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), &context_,
                   [this](QAbstractSocket::SocketError) { connectionLost(describeEnd()); });
  socket_ = socket;
  initiated_ = std::move(initiated);
  send(voiceProxyInitiationMessage(profileName));

  const auto connection = connection_;
  setState(State::connecting());
  if (connection != connection_) return;  // the owner disconnected from its callback
  handshakeTimer_.start(handshakeTimeout_);
  socket->open(*url);
}

void VoiceProxyClient::disconnect() {
  ++connection_;
  handshakeTimer_.stop();
  queued_.clear();
  queuedBytes_ = 0;
  Initiated initiated = std::move(initiated_);
  initiated_ = nullptr;
  if (QWebSocket* socket = socket_) {
    socket_ = nullptr;
    QObject::disconnect(socket, nullptr, &context_, nullptr);
    if (open_ && !lost_) {
      // Keep the socket until the close handshake is done, so that the close frame goes out.
      QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
      QTimer::singleShot(kCloseGraceMs, socket, &QObject::deleteLater);
      socket->close(QWebSocketProtocol::CloseCodeGoingAway);
    } else {
      socket->abort();
      socket->deleteLater();
    }
  }
  open_ = false;
  lost_ = false;
  setState(State::ended());
  if (initiated) initiated(false);
}

void VoiceProxyClient::send(const QJsonObject& message) {
  if (!socket_) return;
  QByteArray json = QJsonDocument(message).toJson(QJsonDocument::Compact);
  if (open_ || lost_) {
    sendNow(json);
    return;
  }
  if (queuedBytes_ + json.size() > kMaxQueuedBytes) {
    sendFailed(QString::fromLatin1(kQueueFull));
    return;
  }
  queuedBytes_ += json.size();
  queued_.push_back(std::move(json));
}

bool VoiceProxyClient::sendNow(const QByteArray& json) {
  if (lost_ || socket_->state() != QAbstractSocket::ConnectedState) {
    sendFailed(QString::fromLatin1(kNotConnected));
    return false;
  }
  // A service that stops reading would let the socket's write buffer grow without end.
  if (socket_->bytesToWrite() + json.size() > kMaxQueuedBytes) {
    sendFailed(QString::fromLatin1(kQueueFull));
    return false;
  }
  // QWebSocket counts the payload's UTF-8 bytes; fewer than the message means it did not go out.
  // A failing write also reports a socket error, which may already have ended everything.
  const auto connection = connection_;
  const qint64 sent = socket_->sendTextMessage(QString::fromUtf8(json));
  if (sent == json.size()) return true;
  if (connection == connection_) sendFailed(socket_->errorString());
  return false;
}

void VoiceProxyClient::finishInitiation(bool sent) {
  Initiated initiated = std::move(initiated_);
  initiated_ = nullptr;
  if (initiated) initiated(sent);
}

void VoiceProxyClient::sendFailed(const QString& reason) {
  qCCritical(lcVoiceProxy, "send failed: %s", qUtf8Printable(withoutToken(reason)));
  setState(State::error(QStringLiteral("send: ") + reason));
}

void VoiceProxyClient::handshakeDone() {
  open_ = true;
  handshakeTimer_.stop();
  const auto connection = connection_;
  // The initiation is the first of the queue: its outcome is known once it has been handed over,
  // before the rest follows.
  bool first = true;
  while (!queued_.empty() && connection == connection_ && socket_) {
    const QByteArray json = std::move(queued_.front());
    queued_.pop_front();
    queuedBytes_ -= json.size();
    const bool sent = sendNow(json);
    if (first && connection == connection_) finishInitiation(sent);
    first = false;
  }
}

void VoiceProxyClient::connectionLost(const QString& reason) {
  if (!socket_ || lost_) return;
  lost_ = true;
  handshakeTimer_.stop();
  queued_.clear();
  queuedBytes_ = 0;
  // Nothing more is received on this connection; the socket itself stays until disconnect().
  QObject::disconnect(socket_, nullptr, &context_, nullptr);
  socket_->abort();

  qCCritical(lcVoiceProxy, "receive: %s", qUtf8Printable(withoutToken(reason)));
  const auto connection = connection_;
  emitEvent(voiceevent::Closed{reason});
  if (connection != connection_) return;
  setState(State::error(reason));
  if (connection != connection_) return;
  finishInitiation(false);
}

QString VoiceProxyClient::describeEnd() const {
  if (socket_->error() != QAbstractSocket::UnknownSocketError) return socket_->errorString();
  // A close frame from the service (or our own, when its message was too large).
  QString text = QStringLiteral("The connection was closed (code %1)").arg(int(socket_->closeCode()));
  if (!socket_->closeReason().isEmpty()) text += QStringLiteral(": ") + socket_->closeReason();
  return text;
}

void VoiceProxyClient::handleMessage(const QByteArray& frame) {
  auto inbound = decodeVoiceProxyMessage(frame);
  if (!inbound) return;
  const auto connection = connection_;

  if (const auto* confirmed = std::get_if<ConversationConfirmed>(&*inbound)) {
    setState(State::active(confirmed->conversationID));
    if (connection == connection_ && confirmed->conversationID) {
      emitEvent(voiceevent::Metadata{*confirmed->conversationID});
    }
    return;
  }

  const auto& event = std::get<VoiceProxyEvent>(*inbound);
  if (const auto* audio = std::get_if<voiceevent::Audio>(&event)) {
    // Audio produced up to an interruption and arriving after it is stale.
    if (audio->eventID <= lastInterruptID_) return;
  } else if (const auto* interruption = std::get_if<voiceevent::Interruption>(&event)) {
    lastInterruptID_ = interruption->eventID;
  }
  emitEvent(event);
  if (const auto* ping = std::get_if<voiceevent::Ping>(&event)) {
    if (connection == connection_) send(voiceProxyPongMessage(ping->eventID));
  }
}

void VoiceProxyClient::setState(State state) {
  qCInfo(lcVoiceProxy, "state -> %s", qUtf8Printable(withoutToken(state.toString())));
  state_ = std::move(state);
  if (onState) {
    const State reported = state_;  // the callback may change `state_` while it runs
    onState(reported);
  }
}

void VoiceProxyClient::emitEvent(const ServerEvent& event) {
  if (onEvent) onEvent(event);
}

QString VoiceProxyClient::withoutToken(QString text) const {
  // Texts from the outside (socket errors, the service's close reason) could echo the address.
  if (!token_.isEmpty()) {
    text.replace(token_, QStringLiteral("<token>"));
    text.replace(QString::fromLatin1(QUrl::toPercentEncoding(token_)), QStringLiteral("<token>"));
  }
  return text;
}

}  // namespace zv
