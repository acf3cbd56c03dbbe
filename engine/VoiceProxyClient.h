#pragma once

#include "engine/VoiceProxyProtocol.h"

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

class QWebSocket;

namespace zv {

// One WebSocket connection to the voice-agent service at a time, turned into a state and a stream
// of events. It sends the initiation message, answers every ping, sends what its owner gives it and
// closes the socket when told. It never reconnects and never retries a send: after `error` the
// owner decides, and must call disconnect() before a new connect().
//
// Main thread only, including both callbacks. The callbacks are called synchronously inside the
// client's own work (a state change, a received frame) and may call back into the client,
// including disconnect(); once the owner has disconnected, the rest of that frame's effects are
// dropped. The owner sets them once after construction; the client holds no reference to its owner.
//
// Sends before the handshake completes are queued in order and go out once the socket is open,
// up to kMaxQueuedBytes; so is what waits in the open socket's write buffer. A send beyond that
// bound fails like any other send (logged, state `error`). Inbound messages and frames larger than kVoiceProxyMaxMessageBytes end the connection.
// The session token never appears in a log line.
class VoiceProxyClient final {
 public:
  using State = VoiceProxyState;
  using ServerEvent = VoiceProxyEvent;

  // Bound of the queue of sends that wait for the handshake: far more than the 15 s of audio that
  // can pile up before the handshake times out.
  static constexpr std::int64_t kMaxQueuedBytes = 4 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kHandshakeTimeout{15'000};
  // State text of a handshake that did not complete within the time-out.
  static constexpr char kTimedOut[] = "The request timed out.";

  // `handshakeTimeout`: how long the opening handshake may take (tests pass a short one).
  explicit VoiceProxyClient(std::chrono::milliseconds handshakeTimeout = kHandshakeTimeout);
  // Closes any socket still open (Qt sends its own close frame) without calling either callback.
  ~VoiceProxyClient();
  VoiceProxyClient(const VoiceProxyClient&) = delete;
  VoiceProxyClient& operator=(const VoiceProxyClient&) = delete;

  // Called after every state change, also a change to the same value.
  std::function<void(const State&)> onState;
  // Called for every decoded event and for `Closed`.
  std::function<void(const ServerEvent&)> onEvent;

  const State& state() const { return state_; }
  // Id of the last interruption of the current conversation (0 before any); audio whose event id
  // is not above it is not delivered. A new connection starts again from 0.
  std::int64_t lastInterruptID() const { return lastInterruptID_; }

  // Called once when the initiation message has gone out (true) or will not (false: the
  // connection failed or was closed first, or connect() did nothing).
  using Initiated = std::function<void(bool sent)>;

  // Opens a connection and queues the initiation message. Does nothing while a connection exists
  // (also a failed one). An address that cannot be built gives state `error` "Invalid backend URL"
  // and no socket. Otherwise the state becomes `connecting`; the service's metadata message makes
  // it `active`. `initiated` hears when the initiation message has been handed to the socket or has
  // failed; it is called after the state change that goes with it, at once (inside connect) when
  // nothing was opened.
  void connect(const QString& backendURL, const QString& sessionToken,
               const std::optional<QString>& profileName, const std::optional<QString>& voiceID,
               const std::optional<QString>& systemPrompt, Initiated initiated = {});

  // Closes the connection (close code 1001 once open; the handshake is abandoned otherwise) and
  // ends in state `ended`, also when nothing was connected. No `Closed` event follows; frames
  // still in flight are dropped.
  void disconnect();

  // Sends one JSON object as one text frame. Without a connection: nothing, no log. On failure
  // (queue full, connection gone): error log "send failed: %s" and state `error` "send: " plus the
  // reason; the connection is left as it is.
  void send(const QJsonObject& message);

  // Decodes one inbound frame and applies it: the metadata message's state change and event, the
  // interruption filter for audio, the interruption id, events, and a pong for every ping. Called
  // for every frame received; public so that the rules can be checked without a socket.
  void handleMessage(const QByteArray& frame);

 private:
  void setState(State state);
  void emitEvent(const ServerEvent& event);
  // Whether the frame was handed to the socket.
  bool sendNow(const QByteArray& json);
  // Answers the pending `initiated` callback, if any.
  void finishInitiation(bool sent);
  void sendFailed(const QString& reason);
  void handshakeDone();
  // The connection ended without disconnect(): logs, `Closed` event, state `error`.
  void connectionLost(const QString& reason);
  QString describeEnd() const;
  QString withoutToken(QString text) const;

  // Constant after construction.
  const std::chrono::milliseconds handshakeTimeout_;
  // Context of every connection to the socket and the timer; owns the sockets.
  QObject context_;

  State state_;
  std::int64_t lastInterruptID_ = 0;

  // The current connection; present from connect() until disconnect(), also after it failed.
  QPointer<QWebSocket> socket_;
  // Counts connections; a frame's effects stop once the owner disconnects inside a callback.
  std::uint64_t connection_ = 0;
  bool open_ = false;  // handshake completed
  bool lost_ = false;  // ended without disconnect(); nothing more is received
  QTimer handshakeTimer_;
  // Sends waiting for the handshake, in order, and their total size.
  std::deque<QByteArray> queued_;
  std::int64_t queuedBytes_ = 0;
  // Waits for the initiation message (the first queued send) of the current connection.
  Initiated initiated_;
  // For taking the token out of log lines: as given and as it appears in the address.
  QString token_;
};

}  // namespace zv
