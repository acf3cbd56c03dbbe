/*
 * Tests the voice proxy protocol helpers from the outside, mostly through tables of named rows.
 * makeVoiceProxyURL turns a backend address and an optional profile, voice and prompt into a
 * WebSocket address, or into nothing. The outbound builders produce JSON objects that are compared
 * field by field. decodeVoiceProxyMessage turns one raw frame into an inbound event or into
 * nothing. The decoder tests also capture logging: in these cases only the base64 and size drops
 * may leave a line, and every other rejected frame must stay silent.
 */
#include "engine/VoiceProxyProtocol.h"

#include "tests/support/LogCapture.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace zv {
namespace {

using std::nullopt;

// Each row pairs its inputs with the exact encoded address. http and https become ws and wss, and
// any path, query and fragment of the backend are replaced by /voice. Items always go out as
// token, voice_id, system_prompt, profile, even though the function takes profile before voice and
// prompt. A backend with an unsupported scheme, an upper-case scheme, no host or a malformed host
// yields nothing.
TEST(VoiceProxyAddress, SchemePathAndQueryItems) {
  struct Row {
    const char* name;
    QString backend;
    QString token;
    std::optional<QString> profile;
    std::optional<QString> voice;
    std::optional<QString> prompt;
    std::optional<QByteArray> expected;  // the encoded address; nothing when there is none
  };
  // The token is trimmed, but the prompt is kept verbatim. An empty optional string still emits
  // its key with an empty value, while nullopt leaves the key out. A token of only white space
  // becomes "token=" and the address is still made. Values are percent-encoded as UTF-8, so 'ë'
  // becomes %C3%AB, and even '/' and '?' inside a value are escaped.
  const Row rows[] = {
      {"http with a port becomes ws", "http://localhost:4000", "t", nullopt, nullopt, nullopt,
       "ws://localhost:4000/voice?token=t"},
      {"https becomes wss", "https://api.example.test", "t", nullopt, nullopt, nullopt,
       "wss://api.example.test/voice?token=t"},
      {"own path, query and fragment replaced", "wss://api.example.test/v2/x?a=1#top", "t", nullopt,
       nullopt, nullopt, "wss://api.example.test/voice?token=t"},
      {"all items in order", "ws://127.0.0.1:9", "t", QStringLiteral("Sales"), QStringLiteral("v-1"),
       QStringLiteral("Be brief."), "ws://127.0.0.1:9/voice?token=t&voice_id=v-1&system_prompt=Be%20brief.&profile=Sales"},
      {"token trimmed, prompt not", "ws://h.test", " tok\n", nullopt, nullopt,
       QStringLiteral("  Hi\nthere\n"), "ws://h.test/voice?token=tok&system_prompt=%20%20Hi%0Athere%0A"},
      {"empty strings are present", "ws://h.test", "", QString(""), QString(""), nullopt,
       "ws://h.test/voice?token=&voice_id=&profile="},
      {"token of white space only", "ws://h.test", " \n\t", nullopt, nullopt, nullopt,
       "ws://h.test/voice?token="},
      {"delimiters and non-ASCII escaped", "ws://h.test", "a+b&c=d e#f%/?", QStringLiteral("Zoë"),
       nullopt, nullopt, "ws://h.test/voice?token=a%2Bb%26c%3Dd%20e%23f%25%2F%3F&profile=Zo%C3%AB"},
      {"upper-case scheme is not rewritten", "HTTP://h.test", "t", nullopt, nullopt, nullopt, nullopt},
      {"other scheme", "ftp://h.test", "t", nullopt, nullopt, nullopt, nullopt},
      {"space in host", "ws://local host:4000", "t", nullopt, nullopt, nullopt, nullopt},
      {"not an address", "not a url", "t", nullopt, nullopt, nullopt, nullopt},
      {"no host", "ws://", "t", nullopt, nullopt, nullopt, nullopt},
      {"empty", "", "t", nullopt, nullopt, nullopt, nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto url = makeVoiceProxyURL(row.backend, row.token, row.profile, row.voice, row.prompt);
    // Presence is checked first with ASSERT so that a missing address is never dereferenced. An
    // ASSERT failure returns from the whole test, so the rows after a mismatch do not run.
    ASSERT_EQ(url.has_value(), row.expected.has_value());
    if (url) {
      // toEncoded gives the fully percent-encoded bytes, so this pins the exact escaping and not
      // just the decoded value.
      EXPECT_EQ(url->toEncoded(), *row.expected);
    }
  }
}

// Round trip for hostile text. A string with delimiters, a backslash, quotes, control characters,
// leading and trailing spaces, and characters outside ASCII (one of them beyond the Basic
// Multilingual Plane) is passed as profile, voice and prompt. Each of the three query values must
// percent-decode to the same string.
TEST(VoiceProxyAddress, EveryValueDecodesBackUnchanged) {
  const QString odd = QStringLiteral(" +&=#%?/\\\"'<>\n\t\u00e9\u4e2d\U0001F600 ");
  const auto url = makeVoiceProxyURL("ws://h.test", "tok", odd, odd, odd);
  ASSERT_TRUE(url);
  // Splitting the encoded query on '&' works only because every '&' inside a value is escaped.
  // Four items means the token plus three values; an unescaped '&' in the odd string would raise
  // the count.
  const QList<QByteArray> items = url->query(QUrl::FullyEncoded).toLatin1().split('&');
  ASSERT_EQ(items.size(), 4);
  // Index 0 is the token and is skipped. indexOf finds the first '=', which is the key separator
  // because an '=' inside a value is escaped.
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(QUrl::fromPercentEncoding(items[i].mid(items[i].indexOf('=') + 1)), odd);
  }
}

// A literal that fails to parse gives a null document whose object() is empty, so a typo in an
// expected literal shows up as a mismatch rather than a crash.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

// The builders return QJsonObject, so these comparisons are structural and ignore key order and
// white space in the literals.
TEST(VoiceProxyOutbound, Messages) {
  EXPECT_EQ(voiceProxyInitiationMessage(QStringLiteral("Sales")),
            parse(R"({"type":"conversation_initiation_client_data","custom_llm_extra_body":{},
                      "conversation_config_override":{},"dynamic_variables":{"profile_name":"Sales"},
                      "source_info":{"source":"zorvane_swift","version":"0.1.0"}})"));
  // Without a profile, the initiation message still carries profile_name, set to an empty string
  // rather than left out.
  EXPECT_EQ(voiceProxyInitiationMessage(nullopt)["dynamic_variables"].toObject(),
            parse(R"({"profile_name":""})"));

  // Standard alphabet with "+" and "/", padded.
  EXPECT_EQ(voiceProxyAudioChunkMessage(QByteArray("\xfb\xff\x01\x02", 4)),
            parse(R"({"user_audio_chunk":"+/8BAg=="})"));

  // The id goes out as an exact integer, also beyond a double's precision.
  const QByteArray pong =
      QJsonDocument(voiceProxyPongMessage((std::int64_t(1) << 62) + 1)).toJson(QJsonDocument::Compact);
  EXPECT_EQ(QJsonDocument::fromJson(pong).object(), parse(R"({"type":"pong","event_id":4611686018427387905})"));
  // The raw text is checked as well. 2^62+1 has no exact double, so an id that went through a
  // double would print different digits even if the parsed-back object happened to compare equal.
  EXPECT_TRUE(pong.contains("4611686018427387905"));
}

namespace ve = voiceevent;

// Wraps an event so the rows can state their expectation tersely. ConversationConfirmed rows
// convert to the optional result implicitly instead.
VoiceProxyInbound event(VoiceProxyEvent e) { return VoiceProxyInbound(std::move(e)); }

// Each inbound type appears in its valid form and with bad fields. A required field that is
// missing, mistyped or nested under the wrong key drops the whole message. Optional fields fall
// back instead: conversation_id to absent, the chat part kind to "delta", ping_ms to nullopt, and
// tool parameters to an empty map.
TEST(VoiceProxyDecoder, EveryTypeAndEveryBadField) {
  struct Row {
    const char* name;
    QByteArray frame;
    std::optional<VoiceProxyInbound> expected;
    const char* logged = nullptr;  // a log line the drop must leave; nothing else may be logged
  };
  // The two bytes that "AAE=" decodes to, used as the expected PCM of the valid audio rows.
  const QByteArray pcm("\x00\x01", 2);
  // The expected tool parameters: each JSON value is kept as given, including nested arrays, null
  // and objects.
  std::map<QString, AnyCodable> params{
      {"n", {QJsonValue(1)}},
      {"list", {QJsonArray{true, QJsonValue::Null}}},
      {"obj", {QJsonObject{{"d", "e"}}}},
  };
  // An event id must be an integral JSON number within int64. 7.0 is taken as 7 and
  // 9223372036854775807 as INT64_MAX, while 7.5, 1e19, strings and booleans drop the message.
  // Base64 is strict: unpadded, line-broken, non-alphabet or non-ASCII data is refused, with one
  // log line naming the id. Type names match case-sensitively. Non-object, truncated, empty,
  // invalid UTF-8 or 100000-deep frames give nothing, silently.
  const Row rows[] = {
      // Metadata: the nested object and the id are optional.
      {"metadata", R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{"conversation_id":"c1"}})",
       ConversationConfirmed{"c1"}},
      {"metadata without nested object", R"({"type":"conversation_initiation_metadata"})", ConversationConfirmed{}},
      {"metadata nested not an object", R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":"c1"})",
       ConversationConfirmed{}},
      {"metadata id a number", R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{"conversation_id":5}})",
       ConversationConfirmed{}},
      // Audio.
      {"audio", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":5},"extra":1})",
       event(ve::Audio{"AAE=", 5, pcm})},
      {"audio empty", R"({"type":"audio","audio_event":{"audio_base_64":"","event_id":-3}})",
       event(ve::Audio{"", -3, {}})},
      {"audio id written as a whole double", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":7.0}})",
       event(ve::Audio{"AAE=", 7, pcm})},
      {"audio id largest 64-bit", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":9223372036854775807}})",
       event(ve::Audio{"AAE=", INT64_MAX, pcm})},
      {"audio id fractional", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":7.5}})", nullopt},
      {"audio id beyond 64 bits", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":1e19}})", nullopt},
      {"audio id a string", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":"7"}})", nullopt},
      {"audio id a boolean", R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":true}})", nullopt},
      {"audio id missing", R"({"type":"audio","audio_event":{"audio_base_64":"AAE="}})", nullopt},
      {"audio data missing", R"({"type":"audio","audio_event":{"event_id":1}})", nullopt},
      {"audio data not a string", R"({"type":"audio","audio_event":{"audio_base_64":[0,1],"event_id":1}})", nullopt},
      {"audio nested missing", R"({"type":"audio","audio_base_64":"AAE=","event_id":1})", nullopt},
      {"audio nested an array", R"({"type":"audio","audio_event":[]})", nullopt},
      {"audio bad base64 character", R"({"type":"audio","audio_event":{"audio_base_64":"AA$=","event_id":4}})", nullopt,
       "audio 4 dropped: not valid base64"},
      {"audio base64 unpadded", R"({"type":"audio","audio_event":{"audio_base_64":"AAE","event_id":4}})", nullopt,
       "audio 4 dropped: not valid base64"},
      {"audio base64 with a line break", R"({"type":"audio","audio_event":{"audio_base_64":"AA\nE=","event_id":4}})", nullopt,
       "audio 4 dropped: not valid base64"},
      {"audio base64 non-ASCII", R"({"type":"audio","audio_event":{"audio_base_64":"AAÉ=","event_id":4}})", nullopt,
       "audio 4 dropped: not valid base64"},
      // Texts.
      {"agent response", R"({"type":"agent_response","agent_response_event":{"agent_response":"Hello"}})",
       event(ve::AgentResponse{"Hello"})},
      {"agent response a number", R"({"type":"agent_response","agent_response_event":{"agent_response":1}})", nullopt},
      {"chat part with kind", R"({"type":"agent_chat_response_part","text_response_part":{"text":"He","type":"start"}})",
       event(ve::AgentChatResponsePart{"He", "start"})},
      {"chat part kind defaults", R"({"type":"agent_chat_response_part","text_response_part":{"text":"He"}})",
       event(ve::AgentChatResponsePart{"He", "delta"})},
      {"chat part kind mistyped defaults", R"({"type":"agent_chat_response_part","text_response_part":{"text":"He","type":2}})",
       event(ve::AgentChatResponsePart{"He", "delta"})},
      {"chat part text missing", R"({"type":"agent_chat_response_part","text_response_part":{"type":"delta"}})", nullopt},
      {"correction", R"({"type":"agent_response_correction","agent_response_correction_event":{"original_agent_response":"a","corrected_agent_response":"b"}})",
       event(ve::AgentResponseCorrection{"a", "b"})},
      {"correction half", R"({"type":"agent_response_correction","agent_response_correction_event":{"original_agent_response":"a"}})", nullopt},
      {"user transcript", R"({"type":"user_transcript","user_transcription_event":{"user_transcript":"Hi"}})",
       event(ve::UserTranscript{"Hi"})},
      {"user transcript wrong nested key", R"({"type":"user_transcript","user_transcript_event":{"user_transcript":"Hi"}})", nullopt},
      // Interruption and ping.
      {"interruption", R"({"type":"interruption","interruption_event":{"event_id":12}})", event(ve::Interruption{12})},
      {"interruption id a string", R"({"type":"interruption","interruption_event":{"event_id":"12"}})", nullopt},
      {"ping", R"({"type":"ping","ping_event":{"event_id":3,"ping_ms":40}})", event(ve::Ping{3, 40})},
      {"ping without ms", R"({"type":"ping","ping_event":{"event_id":3}})", event(ve::Ping{3, nullopt})},
      {"ping ms fractional", R"({"type":"ping","ping_event":{"event_id":3,"ping_ms":1.5}})", event(ve::Ping{3, nullopt})},
      {"ping without id", R"({"type":"ping","ping_event":{"ping_ms":40}})", nullopt},
      // Tool call.
      {"tool call", R"({"type":"client_tool_call","client_tool_call":{"tool_name":"t","tool_call_id":"c","parameters":{"n":1,"list":[true,null],"obj":{"d":"e"}}}})",
       event(ve::ClientToolCall{"t", "c", params})},
      {"tool call parameters an array", R"({"type":"client_tool_call","client_tool_call":{"tool_name":"t","tool_call_id":"c","parameters":[1]}})",
       event(ve::ClientToolCall{"t", "c", {}})},
      {"tool call without parameters", R"({"type":"client_tool_call","client_tool_call":{"tool_name":"t","tool_call_id":"c"}})",
       event(ve::ClientToolCall{"t", "c", {}})},
      {"tool call without id", R"({"type":"client_tool_call","client_tool_call":{"tool_name":"t"}})", nullopt},
      // VAD score.
      {"vad score", R"({"type":"vad_score","vad_score_event":{"vad_score":0.25}})", event(ve::VadScore{0.25})},
      {"vad score integral", R"({"type":"vad_score","vad_score_event":{"vad_score":1}})", event(ve::VadScore{1.0})},
      {"vad score a string", R"({"type":"vad_score","vad_score_event":{"vad_score":"0.2"}})", nullopt},
      // Types and framing.
      {"unknown type", R"({"type":"agent_thinking","agent_thinking_event":{}})", nullopt},
      {"type differs in case", R"({"type":"Audio","audio_event":{"audio_base_64":"AAE=","event_id":5}})", nullopt},
      {"type missing", R"({"audio_event":{"audio_base_64":"AAE=","event_id":5}})", nullopt},
      {"type a number", R"({"type":1})", nullopt},
      {"not JSON", "hello", nullopt},
      {"truncated JSON", R"({"type":"ping","ping_event":{"event_id":3)", nullopt},
      {"top level an array", R"([{"type":"ping","ping_event":{"event_id":3}}])", nullopt},
      {"top level a string", R"("ping")", nullopt},
      {"empty frame", "", nullopt},
      {"invalid UTF-8", QByteArray("{\"type\":\"agent_response\",\"agent_response_event\":{\"agent_response\":\"\xff\"}}"), nullopt},
      {"deeply nested", QByteArray(100000, '[') + QByteArray(100000, ']'), nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture is made for each row before the call, so lines from earlier rows cannot be
    // counted.
    test::LogCapture log;
    EXPECT_EQ(decodeVoiceProxyMessage(row.frame), row.expected);
    if (row.logged) {
      // The line must come from the voice proxy's logging category; the captured text is printed
      // on failure to show what was logged instead.
      EXPECT_TRUE(log.contains(row.logged, "dev.kelmor.zorvane.VoiceProxy")) << log.text().toStdString();
      // Exactly one line: a drop must neither log twice nor add other output.
      EXPECT_EQ(log.lines().size(), 1u);
    } else {
      // Silent drops are part of the contract. Unknown types, bad framing and mistyped fields must
      // not log anything.
      EXPECT_TRUE(log.lines().empty()) << log.text().toStdString();
    }
  }
}

// The size limit is inclusive. A frame of exactly kVoiceProxyMaxMessageBytes bytes decodes; one
// byte more is dropped.
TEST(VoiceProxyDecoder, AMessageBeyondTheSizeLimitIsDroppedWithALogLine) {
  // The same audio message, padded with JSON white space to exactly the limit and one byte more.
  QByteArray frame = R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":1}})";
  // JSON allows white space after the top-level object, so the padding changes only the frame's
  // size and not its meaning.
  frame.append(QByteArray(kVoiceProxyMaxMessageBytes - frame.size(), ' '));
  EXPECT_TRUE(decodeVoiceProxyMessage(frame));

  frame.append(' ');
  test::LogCapture log;
  EXPECT_FALSE(decodeVoiceProxyMessage(frame));
  // The logged size is the limit plus one, so the limit here is 16777216 bytes.
  EXPECT_TRUE(log.contains("message of 16777217 bytes dropped: too large")) << log.text().toStdString();
}

}  // namespace
}  // namespace zv
