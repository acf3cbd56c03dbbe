#pragma once

// The voice-agent service's WebSocket protocol: the connection address, every message the
// application sends, and the decoding of every message the service sends. Pure functions and value
// types; the connection itself is VoiceProxyClient.
//
// Audio on the wire is 16,000 Hz, 16-bit signed little-endian, mono PCM, standard base64 (RFC 4648,
// padded) inside JSON text frames.

#include "platform/log/Log.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <map>
#include <optional>
#include <variant>

namespace zv {

ZV_DECLARE_LOG_CATEGORY(lcVoiceProxy)

// Largest inbound message accepted, in bytes; the socket refuses larger messages and frames.
inline constexpr std::int64_t kVoiceProxyMaxMessageBytes = 16 * 1024 * 1024;

// The connection's state as its owner sees it. Equal when the same case with equal payloads.
struct VoiceProxyState {
  enum class Kind {
    active,      // the service confirmed the conversation; `conversationID` when it sent one
    error,       // the connection failed; `message` says why
    idle,        // never connected
    connecting,  // started and not yet confirmed
    ended,       // the application closed the connection
  };

  Kind kind = Kind::idle;
  std::optional<QString> conversationID;  // active only
  QString message;                        // error only

  static VoiceProxyState idle() { return {}; }
  static VoiceProxyState connecting() { return {Kind::connecting, {}, {}}; }
  static VoiceProxyState ended() { return {Kind::ended, {}, {}}; }
  static VoiceProxyState active(std::optional<QString> id) { return {Kind::active, std::move(id), {}}; }
  static VoiceProxyState error(QString text) { return {Kind::error, {}, std::move(text)}; }

  bool operator==(const VoiceProxyState&) const = default;

  // The case name, then its payload in parentheses when it has one: "active(conv-1)", "ended".
  QString toString() const;
};

// One JSON value exactly as the parser produced it; carries a tool call's parameters.
struct AnyCodable {
  QJsonValue value;
  bool operator==(const AnyCodable&) const = default;
};

// What the service tells the application, one struct per case, in the protocol's order.
namespace voiceevent {

struct Metadata {
  QString conversationID;
  bool operator==(const Metadata&) const = default;
};
struct Audio {
  // The service's base64 text exactly as received.
  QString pcm16k16BitMonoBase64;
  std::int64_t eventID = 0;
  // The same audio decoded (the decoder checks the base64 anyway, so consumers need not decode it
  // again).
  QByteArray pcm;
  bool operator==(const Audio&) const = default;
};
struct AgentResponse {
  QString text;
  bool operator==(const AgentResponse&) const = default;
};
struct AgentChatResponsePart {
  QString text;
  QString kind;
  bool operator==(const AgentChatResponsePart&) const = default;
};
struct AgentResponseCorrection {
  QString original;
  QString corrected;
  bool operator==(const AgentResponseCorrection&) const = default;
};
struct UserTranscript {
  QString text;
  bool operator==(const UserTranscript&) const = default;
};
struct Interruption {
  std::int64_t eventID = 0;
  bool operator==(const Interruption&) const = default;
};
struct Ping {
  std::int64_t eventID = 0;
  std::optional<std::int64_t> ms;
  bool operator==(const Ping&) const = default;
};
struct ClientToolCall {
  QString name;
  QString callID;
  std::map<QString, AnyCodable> parameters;
  bool operator==(const ClientToolCall&) const = default;
};
struct VadScore {
  double score = 0;
  bool operator==(const VadScore&) const = default;
};
// The connection ended without the application closing it.
struct Closed {
  std::optional<QString> reason;
  bool operator==(const Closed&) const = default;
};
// For consumers that report their own errors through the same stream; the client never emits it.
struct Error {
  QString message;
  bool operator==(const Error&) const = default;
};

}  // namespace voiceevent

using VoiceProxyEvent =
    std::variant<voiceevent::Metadata, voiceevent::Audio, voiceevent::AgentResponse,
                 voiceevent::AgentChatResponsePart, voiceevent::AgentResponseCorrection,
                 voiceevent::UserTranscript, voiceevent::Interruption, voiceevent::Ping,
                 voiceevent::ClientToolCall, voiceevent::VadScore, voiceevent::Closed,
                 voiceevent::Error>;

// A metadata message: the service confirmed the conversation, with its id when it sent one.
struct ConversationConfirmed {
  std::optional<QString> conversationID;
  bool operator==(const ConversationConfirmed&) const = default;
};

// One decoded inbound message: the confirmation, or an event of any case but `Closed` and `Error`.
using VoiceProxyInbound = std::variant<ConversationConfirmed, VoiceProxyEvent>;

// The connection address: the backend address with a leading "http://" turned into "ws://" and a
// leading "https://" into "wss://" (exact, case-sensitive), its path replaced by "/voice" and its
// query by token (trimmed), voice_id, system_prompt and profile, in that order, each only when
// present (an empty string is present). Every name and value decodes back unchanged with standard
// percent-decoding; everything but unreserved characters is escaped, so "+" never reads as a space.
// No address when the result does not parse strictly, or is not a ws/wss address with a host.
std::optional<QUrl> makeVoiceProxyURL(const QString& backendURL, const QString& sessionToken,
                                      const std::optional<QString>& profileName,
                                      const std::optional<QString>& voiceID,
                                      const std::optional<QString>& systemPrompt);

// The first message of every connection. The voice and the system prompt travel in the address only.
QJsonObject voiceProxyInitiationMessage(const std::optional<QString>& profileName);
// One chunk of listener audio: 16 kHz 16-bit little-endian mono PCM bytes.
QJsonObject voiceProxyAudioChunkMessage(const QByteArray& pcm);
// The answer to a ping.
QJsonObject voiceProxyPongMessage(std::int64_t eventID);

// Decodes one inbound frame (UTF-8 JSON). Returns nothing, with no other effect, for anything the
// protocol does not recognise: not JSON, not an object, no or an unknown "type" (case-sensitive),
// a missing nested object, a missing or mistyped required field; optional fields take their
// defaults. Two kinds of bad input are also logged (category "VoiceProxy", warning): a frame larger
// than kVoiceProxyMaxMessageBytes, and audio whose base64 does not decode. Applying the result (the
// interruption filter, the state, the pong) is the client's work.
std::optional<VoiceProxyInbound> decodeVoiceProxyMessage(const QByteArray& frame);

}  // namespace zv
