/*
 * Builds the connection address and the outbound JSON messages, and turns each inbound frame into
 * either a conversation confirmation or an event. Decoding first checks the frame's size, parses
 * it, and reads its "type". The metadata message is handled on its own. Any other type is looked
 * up in a table that gives the key of its nested object and its decoder. Each decoder reads its
 * required fields through small readers that answer nothing when a field is missing or has another
 * JSON type, so any gap gives no result. Beyond the log category, nothing is kept between calls.
 */
#include "engine/VoiceProxyProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace zv {

ZV_LOG_CATEGORY(lcVoiceProxy, "VoiceProxy")

QString VoiceProxyState::toString() const {
  // Each Kind has its own case; for example, an error whose message is "x" gives "error(x)".
  switch (kind) {
    case Kind::active:
      return conversationID ? QStringLiteral("active(%1)").arg(*conversationID) : QStringLiteral("active");
    case Kind::error:
      return QStringLiteral("error(%1)").arg(message);
    case Kind::idle:
      return QStringLiteral("idle");
    case Kind::connecting:
      return QStringLiteral("connecting");
    case Kind::ended:
      return QStringLiteral("ended");
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

namespace {

// The '&' goes only between items, so the first one has none. The name is appended as it is; only
// the value is escaped.
void appendQueryItem(QByteArray& query, const char* name, const QString& value) {
  if (!query.isEmpty()) query += '&';
  query += name;
  query += '=';
  // Everything but RFC 3986's unreserved characters is escaped, so no value can end an item early
  // and a "+" cannot be read back as a space.
  query += QUrl::toPercentEncoding(value);
}

}  // namespace

std::optional<QUrl> makeVoiceProxyURL(const QString& backendURL, const QString& sessionToken,
                                      const std::optional<QString>& profileName,
                                      const std::optional<QString>& voiceID,
                                      const std::optional<QString>& systemPrompt) {
  QString address = backendURL;
  if (address.startsWith(QLatin1String("http://"))) address.replace(0, 7, QStringLiteral("ws://"));
  if (address.startsWith(QLatin1String("https://"))) address.replace(0, 8, QStringLiteral("wss://"));

  QUrl url(address, QUrl::StrictMode);
  // A socket can only be opened on a ws or wss address with a host; anything else has no address
  // rather than a connection that fails later in a less clear way.
  if (!url.isValid() || (url.scheme() != QLatin1String("ws") && url.scheme() != QLatin1String("wss")) ||
      url.host().isEmpty()) {
    return std::nullopt;
  }

  // Items are added as token, voice_id, system_prompt, profile. An absent optional is skipped, but
  // an empty string still adds "name=".
  QByteArray query;
  appendQueryItem(query, "token", sessionToken.trimmed());
  if (voiceID) appendQueryItem(query, "voice_id", *voiceID);
  if (systemPrompt) appendQueryItem(query, "system_prompt", *systemPrompt);
  if (profileName) appendQueryItem(query, "profile", *profileName);

  url.setPath(QStringLiteral("/voice"));
  url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
  url.setFragment(QString());
  // Checked again, because the strict parse of the query may refuse the result.
  if (!url.isValid()) return std::nullopt;
  return url;
}

QJsonObject voiceProxyInitiationMessage(const std::optional<QString>& profileName) {
  // Without a profile, profile_name is sent as an empty string rather than left out.
  return QJsonObject{
      {QStringLiteral("type"), QStringLiteral("conversation_initiation_client_data")},
      {QStringLiteral("custom_llm_extra_body"), QJsonObject()},
      {QStringLiteral("conversation_config_override"), QJsonObject()},
      {QStringLiteral("dynamic_variables"),
       QJsonObject{{QStringLiteral("profile_name"), profileName.value_or(QString())}}},
      {QStringLiteral("source_info"),
       QJsonObject{{QStringLiteral("source"), QStringLiteral("zorvane_swift")},
                   {QStringLiteral("version"), QStringLiteral("0.1.0")}}},
  };
}

QJsonObject voiceProxyAudioChunkMessage(const QByteArray& pcm) {
  // Base64 output is plain ASCII, so reading it as Latin-1 keeps every character.
  return QJsonObject{{QStringLiteral("user_audio_chunk"), QString::fromLatin1(pcm.toBase64())}};
}

QJsonObject voiceProxyPongMessage(std::int64_t eventID) {
  return QJsonObject{{QStringLiteral("type"), QStringLiteral("pong")},
                     {QStringLiteral("event_id"), QJsonValue(qint64(eventID))}};
}

namespace {

// Field readers: each answers nothing when the field is missing or of another JSON type.

std::optional<QString> readString(const QJsonObject& o, QLatin1String key) {
  const QJsonValue v = o.value(key);
  if (!v.isString()) return std::nullopt;
  return v.toString();
}

// A JSON number whose value is whole and fits a signed 64-bit integer ("7", "7.0", "7e0").
std::optional<std::int64_t> readInteger(const QJsonObject& o, QLatin1String key) {
  const QJsonValue v = o.value(key);
  if (!v.isDouble()) return std::nullopt;
  // toInteger answers its default for anything else; two different defaults tell that case apart
  // from a real value equal to either.
  const qint64 a = v.toInteger(0);
  const qint64 b = v.toInteger(1);
  // For 7.5, a is 0 and b is 1, so nothing is returned. For 0, both are 0, and the value stands.
  if (a != b) return std::nullopt;
  return a;
}

std::optional<double> readNumber(const QJsonObject& o, QLatin1String key) {
  const QJsonValue v = o.value(key);
  // Unlike readInteger, this accepts any JSON number, fractions included.
  if (!v.isDouble()) return std::nullopt;
  return v.toDouble();
}

std::optional<QJsonObject> readObject(const QJsonObject& o, QLatin1String key) {
  const QJsonValue v = o.value(key);
  if (!v.isObject()) return std::nullopt;
  return v.toObject();
}

using Result = std::optional<VoiceProxyInbound>;

Result decodeMetadata(const QJsonObject& message) {
  const auto nested = readObject(message, QLatin1String("conversation_initiation_metadata_event"));
  // A metadata message without its nested object still confirms the conversation, only without an
  // id. The same holds when the nested object has no string "conversation_id".
  if (!nested) return ConversationConfirmed{};
  return ConversationConfirmed{readString(*nested, QLatin1String("conversation_id"))};
}

Result decodeAudio(const QJsonObject& nested) {
  const auto base64 = readString(nested, QLatin1String("audio_base_64"));
  const auto id = readInteger(nested, QLatin1String("event_id"));
  // Without a whole-number id there is nothing to name in the log, so such a frame is dropped
  // silently.
  if (!base64 || !id) return std::nullopt;
  // The service pads its base64, so the length is a multiple of 4; Qt's decoder alone would also
  // take unpadded text and a lone trailing character. toLatin1 maps characters beyond Latin-1 to
  // '?', which the decoder refuses as well.
  auto decoded = QByteArray::fromBase64Encoding(
      base64->toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  // Text of 3 characters fails the length check even when Qt's decoder would accept it.
  if (base64->size() % 4 != 0 || !decoded) {
    qCWarning(lcVoiceProxy, "audio %lld dropped: not valid base64", static_cast<long long>(*id));
    return std::nullopt;
  }
  // Both the received text and the decoded bytes are kept.
  return VoiceProxyEvent{voiceevent::Audio{*base64, *id, std::move(*decoded)}};
}

Result decodeAgentResponse(const QJsonObject& nested) {
  const auto text = readString(nested, QLatin1String("agent_response"));
  if (!text) return std::nullopt;
  return VoiceProxyEvent{voiceevent::AgentResponse{*text}};
}

Result decodeChatResponsePart(const QJsonObject& nested) {
  const auto text = readString(nested, QLatin1String("text"));
  if (!text) return std::nullopt;
  // A missing or non-string "type" becomes "delta".
  const QString kind = readString(nested, QLatin1String("type")).value_or(QStringLiteral("delta"));
  return VoiceProxyEvent{voiceevent::AgentChatResponsePart{*text, kind}};
}

Result decodeCorrection(const QJsonObject& nested) {
  const auto original = readString(nested, QLatin1String("original_agent_response"));
  const auto corrected = readString(nested, QLatin1String("corrected_agent_response"));
  if (!original || !corrected) return std::nullopt;
  return VoiceProxyEvent{voiceevent::AgentResponseCorrection{*original, *corrected}};
}

Result decodeUserTranscript(const QJsonObject& nested) {
  const auto text = readString(nested, QLatin1String("user_transcript"));
  if (!text) return std::nullopt;
  return VoiceProxyEvent{voiceevent::UserTranscript{*text}};
}

Result decodeInterruption(const QJsonObject& nested) {
  const auto id = readInteger(nested, QLatin1String("event_id"));
  if (!id) return std::nullopt;
  return VoiceProxyEvent{voiceevent::Interruption{*id}};
}

Result decodePing(const QJsonObject& nested) {
  const auto id = readInteger(nested, QLatin1String("event_id"));
  if (!id) return std::nullopt;
  // A missing or non-integer "ping_ms" leaves the ping valid, with no time.
  return VoiceProxyEvent{voiceevent::Ping{*id, readInteger(nested, QLatin1String("ping_ms"))}};
}

Result decodeToolCall(const QJsonObject& nested) {
  const auto name = readString(nested, QLatin1String("tool_name"));
  const auto callID = readString(nested, QLatin1String("tool_call_id"));
  if (!name || !callID) return std::nullopt;
  voiceevent::ClientToolCall call{*name, *callID, {}};
  // Missing or non-object parameters give an empty map. Each value is kept exactly as parsed, and
  // the map orders them by key.
  const QJsonObject parameters = readObject(nested, QLatin1String("parameters")).value_or(QJsonObject());
  for (auto it = parameters.begin(); it != parameters.end(); ++it) {
    call.parameters.emplace(it.key(), AnyCodable{it.value()});
  }
  return VoiceProxyEvent{std::move(call)};
}

Result decodeVadScore(const QJsonObject& nested) {
  const auto score = readNumber(nested, QLatin1String("vad_score"));
  if (!score) return std::nullopt;
  return VoiceProxyEvent{voiceevent::VadScore{*score}};
}

// One row of the dispatch table: the wire type, the key of its nested object, and the function
// that decodes that object.
struct MessageType {
  const char* type;
  const char* nestedKey;
  Result (*decode)(const QJsonObject& nested);
};

// Every type but the metadata message, which may come without its nested object.
constexpr MessageType kMessageTypes[] = {
    {"audio", "audio_event", decodeAudio},
    {"agent_response", "agent_response_event", decodeAgentResponse},
    {"agent_chat_response_part", "text_response_part", decodeChatResponsePart},
    {"agent_response_correction", "agent_response_correction_event", decodeCorrection},
    {"user_transcript", "user_transcription_event", decodeUserTranscript},
    {"interruption", "interruption_event", decodeInterruption},
    {"ping", "ping_event", decodePing},
    {"client_tool_call", "client_tool_call", decodeToolCall},
    {"vad_score", "vad_score_event", decodeVadScore},
};

}  // namespace

std::optional<VoiceProxyInbound> decodeVoiceProxyMessage(const QByteArray& frame) {
  // A frame of exactly kVoiceProxyMaxMessageBytes is still accepted; the size is checked before
  // any parsing.
  if (frame.size() > kVoiceProxyMaxMessageBytes) {
    qCWarning(lcVoiceProxy, "message of %lld bytes dropped: too large", static_cast<long long>(frame.size()));
    return std::nullopt;
  }
  QJsonParseError parseError;
  const QJsonDocument document = QJsonDocument::fromJson(frame, &parseError);
  // A top-level array or scalar is refused, as is any parse error, trailing text included.
  if (parseError.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  const QJsonObject message = document.object();

  const auto type = readString(message, QLatin1String("type"));
  if (!type) return std::nullopt;
  // Checked before the table, because this type alone may lack its nested object.
  if (*type == QLatin1String("conversation_initiation_metadata")) return decodeMetadata(message);
  for (const auto& t : kMessageTypes) {
    if (*type != QLatin1String(t.type)) continue;
    const auto nested = readObject(message, QLatin1String(t.nestedKey));
    // A known type without its nested object gives nothing; the scan does not go on to other rows.
    if (!nested) return std::nullopt;
    return t.decode(*nested);
  }
  // An unknown type gives nothing, without a log.
  return std::nullopt;
}

}  // namespace zv
