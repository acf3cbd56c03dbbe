/*
 * Tests of VoiceProxyClient run against a local WebSocket peer: how it connects, what it sends and
 * queues, and how it turns incoming frames into state changes and events. They also cover how
 * interruptions drop stale audio, how pings get pongs, and how closes, failures, time-outs and
 * size limits are reported. Recorder turns both callbacks into one ordered list of text lines, so
 * each test can compare the exact sequence the owner was told. Most tests make a fresh peer and
 * client, and FrameRules feeds frames straight into handleMessage with no socket at all.
 */
#include "engine/VoiceProxyClient.h"

#include "tests/support/LogCapture.h"
#include "tests/support/VoiceProxyPeer.h"

#include <QJsonDocument>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono_literals;
using std::nullopt;
namespace ve = voiceevent;

// Merges several lambdas into one callable whose operator() overloads are all of theirs, so
// std::visit picks the lambda matching the variant's current alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide so Overloaded{lambda, ...} can be written without spelling out the lambda types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Every event alternative needs a lambda here or the visit does not compile. A ping without a time
// prints -1 and a close without a reason prints "-", so absent fields still give a fixed line.
QString describe(const VoiceProxyEvent& event) {
  return std::visit(
      Overloaded{
          [](const ve::Metadata& e) { return "metadata " + e.conversationID; },
          [](const ve::Audio& e) { return QStringLiteral("audio %1 (%2 bytes)").arg(e.eventID).arg(e.pcm.size()); },
          [](const ve::AgentResponse& e) { return "agent " + e.text; },
          [](const ve::AgentChatResponsePart& e) { return "part " + e.text; },
          [](const ve::AgentResponseCorrection& e) { return "correction " + e.corrected; },
          [](const ve::UserTranscript& e) { return "user " + e.text; },
          [](const ve::Interruption& e) { return QStringLiteral("interruption %1").arg(e.eventID); },
          [](const ve::Ping& e) { return QStringLiteral("ping %1 %2").arg(e.eventID).arg(e.ms.value_or(-1)); },
          [](const ve::ClientToolCall& e) { return "tool " + e.name; },
          [](const ve::VadScore& e) { return QStringLiteral("vad %1").arg(e.score); },
          [](const ve::Closed& e) { return "closed " + e.reason.value_or("-"); },
          [](const ve::Error& e) { return "error " + e.message; },
      },
      event);
}

// Everything the owner is told, in order: "state <state>" and "event <event>" lines.
struct Recorder {
  // Installing a Recorder replaces any onState or onEvent set before it, so a test that wraps the
  // callbacks must do so after constructing it.
  explicit Recorder(VoiceProxyClient& client) {
    client.onState = [this](const VoiceProxyState& s) { seen << "state " + s.toString(); };
    client.onEvent = [this](const VoiceProxyEvent& e) { seen << "event " + describe(e); };
  }
  // Runs the event loop until the line appears anywhere in seen, not only at its end, and returns
  // false once the time-out passes.
  bool waitFor(const QString& line, int timeoutMs = 5000) {
    return QTest::qWaitFor([&] { return seen.contains(line); }, timeoutMs);
  }
  QStringList seen;
};

constexpr char kToken[] = "secret-token-123";

QByteArray pcmOfSamples(int n) { return QByteArray(n * 2, '\x01'); }

// Connects `client` to `peer` and waits until the service has confirmed the conversation "c".
bool connectConfirmed(VoiceProxyClient& client, test::VoiceProxyPeer& peer, Recorder& rec) {
  // The first message is the initiation, which goes out only after the WebSocket handshake.
  // Waiting for it makes sure the peer's metadata reaches an open connection, and leaves exactly
  // three lines in rec, which later tests skip with mid(3).
  client.connect(peer.backendURL(), kToken, std::nullopt, std::nullopt, std::nullopt);
  if (!peer.waitForMessages(1)) return false;
  peer.sendMetadata(QStringLiteral("c"));
  return rec.waitFor("event metadata c");
}

TEST(VoiceProxyClient, ConnectsOnceWithItsAddressAndInitiationThenBecomesActive) {
  test::LogCapture log;
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  Recorder rec(client);

  // The token's trailing newline must not reach the query, while the system prompt keeps its
  // spaces and newline verbatim, as the query check below shows.
  client.connect(peer.backendURL(), QString(kToken) + "\n", QStringLiteral("Sales"), QStringLiteral("v-1"),
                 QStringLiteral("  Be brief.\n"));
  // Ignored because a connection is already held: the state stays connecting and the peer sees
  // only one connection.
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);  // a connection exists
  EXPECT_EQ(client.state(), VoiceProxyState::connecting());
  ASSERT_TRUE(peer.waitForMessages(1));

  EXPECT_EQ(peer.requestURL().path(), "/voice");
  using Item = std::pair<QString, QString>;
  // The query keeps this order, and the profile goes both into the query and into the initiation
  // message.
  EXPECT_EQ(peer.queryItems(), (QList<Item>{{"token", kToken}, {"voice_id", "v-1"},
                                            {"system_prompt", "  Be brief.\n"}, {"profile", "Sales"}}));
  EXPECT_EQ(peer.messages().at(0), voiceProxyInitiationMessage(QStringLiteral("Sales")));

  peer.sendMetadata(QStringLiteral("conv-1"));
  ASSERT_TRUE(rec.waitFor("event metadata conv-1"));
  // The state change is reported before the metadata event that caused it.
  EXPECT_EQ(rec.seen, (QStringList{"state connecting", "state active(conv-1)", "event metadata conv-1"}));
  EXPECT_EQ(client.state(), VoiceProxyState::active(QStringLiteral("conv-1")));
  EXPECT_EQ(peer.connectionCount(), 1);

  EXPECT_TRUE(log.contains("connect ws://127.0.0.1:")) << log.text().toStdString();
  // The logged address shows the query with the token value replaced, and the raw token never
  // appears in any log line.
  EXPECT_TRUE(log.contains("token=redacted&voice_id=v-1"));
  EXPECT_TRUE(log.contains("state -> active(conv-1)"));
  EXPECT_FALSE(log.text().contains(kToken));
}

TEST(VoiceProxyClient, SendsMadeDuringTheHandshakeGoOutInOrderAfterTheInitiation) {
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  client.send(voiceProxyAudioChunkMessage(pcmOfSamples(160)));
  client.send(voiceProxyAudioChunkMessage(pcmOfSamples(320)));
  ASSERT_TRUE(peer.waitForMessages(3));
  EXPECT_EQ(peer.messages().at(0)["type"], "conversation_initiation_client_data");
  // With no profile given, the initiation still carries profile_name, as an empty string.
  EXPECT_EQ(peer.messages().at(0)["dynamic_variables"].toObject()["profile_name"], "");
  EXPECT_EQ(peer.messages().at(1), voiceProxyAudioChunkMessage(pcmOfSamples(160)));
  EXPECT_EQ(peer.messages().at(2), voiceProxyAudioChunkMessage(pcmOfSamples(320)));

  // Once open, a send goes straight out.
  client.send(voiceProxyAudioChunkMessage(pcmOfSamples(1)));
  ASSERT_TRUE(peer.waitForMessages(4));
  EXPECT_EQ(peer.messages().at(3)["user_audio_chunk"], "AQE=");
}

// Sends one frame of each kind in a burst so the order of delivery can be checked against the
// order sent.
TEST(VoiceProxyClient, EventsArriveInOrderStaleAudioIsDroppedAndPingsAreAnswered) {
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  Recorder rec(client);
  std::vector<std::int64_t> interruptIDAtEvent;
  // The wrapper keeps the Recorder's callback by value as inner, so both run, and it samples
  // lastInterruptID as each event is handed over.
  client.onEvent = [&, inner = client.onEvent](const VoiceProxyEvent& e) {
    interruptIDAtEvent.push_back(client.lastInterruptID());
    inner(e);
  };
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  ASSERT_TRUE(peer.waitForMessages(1));

  // Metadata without a conversation id only yields "state active": the metadata event appears
  // solely when an id is present.
  peer.sendMetadata(nullopt);
  peer.sendAgentResponse(QStringLiteral("Hello"));
  peer.sendUserTranscript(QStringLiteral("Hi"));
  peer.sendAudio(pcmOfSamples(4), 1);
  peer.sendInterruption(3);
  peer.sendAudio(pcmOfSamples(4), 2);  // produced before the interruption
  // Dropped like audio 2: audio whose event id is at or below the last interruption id is stale.
  // Audio 4 passes.
  peer.sendAudio(pcmOfSamples(4), 3);
  peer.sendBinary(R"({"type":"vad_score","vad_score_event":{"vad_score":0.5}})");
  // Text that is not JSON yields no event and does not end the connection.
  peer.sendText(QStringLiteral("not json"));
  peer.sendAudio(pcmOfSamples(2), 4);
  peer.sendPing(9, 20);
  ASSERT_TRUE(rec.waitFor("event ping 9 20"));
  ASSERT_TRUE(peer.waitForMessages(2));

  EXPECT_EQ(rec.seen, (QStringList{"state connecting", "state active", "event agent Hello", "event user Hi",
                                   "event audio 1 (8 bytes)", "event interruption 3", "event vad 0.5",
                                   "event audio 4 (4 bytes)", "event ping 9 20"}));
  // The id is set before the interruption event is handed over.
  EXPECT_EQ(interruptIDAtEvent, (std::vector<std::int64_t>{0, 0, 0, 3, 3, 3, 3}));
  EXPECT_EQ(peer.messages().at(1), voiceProxyPongMessage(9));
  EXPECT_EQ(client.state(), VoiceProxyState::active(nullopt));
}

TEST(VoiceProxyClient, PingsAreAnsweredWithoutAnEventCallback) {
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  ASSERT_TRUE(peer.waitForMessages(1));
  peer.sendPing(3);
  // A ping without an event id gets no pong, so the pongs to 3 and 4 must land at indices 1 and 2.
  peer.sendText(R"({"type":"ping","ping_event":{"ping_ms":5}})");  // no id: no pong
  peer.sendPing(4);
  ASSERT_TRUE(peer.waitForMessages(3));
  EXPECT_EQ(peer.messages().at(1), voiceProxyPongMessage(3));
  EXPECT_EQ(peer.messages().at(2), voiceProxyPongMessage(4));
}

TEST(VoiceProxyClient, PeerClosingEndsTheConnectionUntilTheOwnerDisconnects) {
  test::LogCapture log;
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  Recorder rec(client);
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  ASSERT_TRUE(peer.waitForMessages(1));
  // Sets the interruption id to 50; the reconnect below checks that it is reset.
  peer.sendInterruption(50);
  peer.close(4001, QStringLiteral("quota exceeded"));

  const QString reason = QStringLiteral("The connection was closed (code 4001): quota exceeded");
  ASSERT_TRUE(rec.waitFor("state error(" + reason + ")"));
  // The interruption is delivered before the close, and the close is reported once as an event and
  // then as the error state with the same text.
  EXPECT_EQ(rec.seen, (QStringList{"state connecting", "event interruption 50", "event closed " + reason,
                                   "state error(" + reason + ")"}));
  EXPECT_TRUE(log.contains("receive: " + reason));

  // No reconnection, and a connect does nothing while the failed connection is still held.
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  QTest::qWait(50);
  EXPECT_EQ(peer.connectionCount(), 1);
  EXPECT_EQ(client.state(), VoiceProxyState::error(reason));

  // A send now fails without touching the connection.
  client.send(voiceProxyAudioChunkMessage(pcmOfSamples(1)));
  // The send error replaces the close reason in the state.
  EXPECT_EQ(client.state(), VoiceProxyState::error("send: Socket is not connected"));
  EXPECT_TRUE(log.contains("send failed: Socket is not connected"));

  // After a disconnect the next conversation starts afresh, with the old interruption forgotten.
  client.disconnect();
  // disconnect keeps the interruption id; only the next connect zeroes it, which is why audio 5 is
  // delivered rather than dropped as stale.
  EXPECT_EQ(client.lastInterruptID(), 50);
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  EXPECT_EQ(client.lastInterruptID(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == 2; }, 5000));
  ASSERT_TRUE(peer.waitForMessages(1));
  peer.sendAudio(pcmOfSamples(1), 5);
  ASSERT_TRUE(rec.waitFor("event audio 5 (2 bytes)"));
  EXPECT_FALSE(log.text().contains(kToken));
}

TEST(VoiceProxyClient, PeerDyingMidConversationIsReportedAsClosedThenError) {
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  Recorder rec(client);
  ASSERT_TRUE(connectConfirmed(client, peer, rec));
  peer.die();
  ASSERT_TRUE(QTest::qWaitFor([&] { return client.state().kind == VoiceProxyState::Kind::error; }, 5000));
  // The reason text comes from the socket and is not fixed here, so it is read back and matched
  // against the event and the state.
  const QString reason = client.state().message;
  EXPECT_FALSE(reason.isEmpty());
  EXPECT_EQ(rec.seen.mid(3), (QStringList{"event closed " + reason, "state error(" + reason + ")"}));
}

TEST(VoiceProxyClient, AConnectionThatCannotBeMadeSaysWhy) {
  // An encrypted socket reports its disconnect before the error that says why; a plain one the
  // other way round. Port 1 on the loopback is closed.
  for (const char* url : {"wss://127.0.0.1:1", "ws://127.0.0.1:1"}) {
    SCOPED_TRACE(url);
    test::LogCapture log;
    VoiceProxyClient client;
    Recorder rec(client);
    client.connect(QString::fromLatin1(url), kToken, nullopt, nullopt, nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return client.state().kind == VoiceProxyState::Kind::error; }, 5000));
    QTest::qWait(20);  // a late second report would show here
    // Whichever order the socket reports in, the owner sees exactly one closed event and one
    // error.
    EXPECT_EQ(rec.seen.join(" | ").toStdString(),
              "state connecting | event closed Connection refused | state error(Connection refused)");
    EXPECT_TRUE(log.contains("receive: Connection refused"));
  }
}

TEST(VoiceProxyClient, AHandshakeThatIsNeverAnsweredTimesOut) {
  test::VoiceProxyPeer peer;
  peer.neverAnswerHandshake();
  // A handshake time-out of 30 ms; the send queued while connecting neither delays it nor shows up
  // in the reported lines.
  VoiceProxyClient client(30ms);
  Recorder rec(client);
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  client.send(voiceProxyAudioChunkMessage(pcmOfSamples(1)));
  ASSERT_TRUE(rec.waitFor("state error(The request timed out.)"));
  EXPECT_EQ(rec.seen, (QStringList{"state connecting", "event closed The request timed out.",
                                   "state error(The request timed out.)"}));
}

TEST(VoiceProxyClient, DisconnectClosesWithGoingAwayAndReportsNothingMore) {
  test::LogCapture log;
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  Recorder rec(client);
  ASSERT_TRUE(connectConfirmed(client, peer, rec));

  client.disconnect();
  peer.sendAgentResponse(QStringLiteral("late"));
  ASSERT_TRUE(peer.waitForDisconnect());
  // 1001 is the WebSocket going-away close code.
  EXPECT_EQ(peer.clientCloseCode(), 1001);
  QTest::qWait(20);
  // Neither the late agent response nor the close itself is reported after "state ended".
  EXPECT_EQ(rec.seen.mid(3), QStringList{"state ended"});

  const auto linesBefore = log.lines().size();
  client.send(voiceProxyAudioChunkMessage(pcmOfSamples(1)));
  EXPECT_EQ(log.lines().size(), linesBefore);
  // Only the initiation ever reached the peer: a send after disconnect goes nowhere and logs
  // nothing.
  EXPECT_EQ(peer.messages().size(), 1);
}

TEST(VoiceProxyClient, DisconnectDuringTheHandshakeAbandonsIt) {
  test::VoiceProxyPeer peer;
  peer.neverAnswerHandshake();
  VoiceProxyClient client(30ms);
  Recorder rec(client);
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  client.disconnect();
  QTest::qWait(80);  // past the handshake time-out
  // The handshake time-out, which would have fired at 30 ms, reports nothing after an abandoned
  // connect.
  EXPECT_EQ(rec.seen, (QStringList{"state connecting", "state ended"}));
}

TEST(VoiceProxyClient, WithoutAConnection) {
  test::LogCapture log;
  VoiceProxyClient client;
  Recorder rec(client);

  // Disconnect always ends in `ended` and reports it; a send sends and logs nothing.
  client.disconnect();
  client.send(voiceProxyPongMessage(1));
  EXPECT_EQ(rec.seen, QStringList{"state ended"});

  client.connect(QStringLiteral("ws://bad host"), kToken, nullopt, nullopt, nullopt);
  // A host with a space fails the URL check synchronously, before any socket is opened or a
  // "connect" line is logged.
  EXPECT_EQ(client.state(), VoiceProxyState::error("Invalid backend URL"));
  EXPECT_TRUE(log.contains("state -> error(Invalid backend URL)"));
  EXPECT_FALSE(log.contains("connect "));

  // A later connect may try again.
  test::VoiceProxyPeer peer;
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  EXPECT_EQ(client.state(), VoiceProxyState::connecting());
  EXPECT_TRUE(peer.waitForConnection());
}

// handleMessage parses frames directly, so the state, the interruption id and the event rules can
// be checked without a socket.
TEST(VoiceProxyClient, FrameRules) {
  VoiceProxyClient client;
  const auto audio = [](int id) {
    return QStringLiteral(R"({"type":"audio","audio_event":{"audio_base_64":"AAE=","event_id":%1}})").arg(id).toUtf8();
  };
  const auto interruption = [](int id) {
    return QStringLiteral(R"({"type":"interruption","interruption_event":{"event_id":%1}})").arg(id).toUtf8();
  };

  // Without an event callback the state change and the interruption id still happen.
  client.handleMessage(R"({"type":"conversation_initiation_metadata"})");
  EXPECT_EQ(client.state(), VoiceProxyState::active(nullopt));
  client.handleMessage(interruption(7));
  EXPECT_EQ(client.lastInterruptID(), 7);

  Recorder rec(client);
  // Dropped because 7 is not above the interruption id 7; 8 passes.
  client.handleMessage(audio(7));
  client.handleMessage(audio(8));
  // The threshold follows the latest interruption even when it is lower, so audio 3, which is
  // above 2, passes.
  client.handleMessage(interruption(2));  // a smaller id lowers the threshold again
  client.handleMessage(audio(3));
  client.handleMessage(R"({"type":"conversation_initiation_metadata","conversation_initiation_metadata_event":{"conversation_id":"x"}})");
  EXPECT_EQ(rec.seen, (QStringList{"event audio 8 (2 bytes)", "event interruption 2", "event audio 3 (2 bytes)",
                                   "state active(x)", "event metadata x"}));
}

TEST(VoiceProxyClient, AnOwnerThatDisconnectsFromItsCallbackHearsNothingMoreOfThatFrame) {
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  QStringList seen;
  client.onState = [&](const VoiceProxyState& s) {
    seen << s.toString();
    // Disconnecting here must suppress the metadata event of the very frame that made the state
    // active, leaving only "ended" after it.
    if (s.kind == VoiceProxyState::Kind::active) client.disconnect();
  };
  client.onEvent = [&](const VoiceProxyEvent& e) { seen << describe(e); };
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);
  ASSERT_TRUE(peer.waitForMessages(1));
  peer.sendMetadata(QStringLiteral("c"));
  ASSERT_TRUE(peer.waitForDisconnect());
  QTest::qWait(20);
  EXPECT_EQ(seen, (QStringList{"connecting", "active(c)", "ended"}));
}

TEST(VoiceProxyClient, OversizedTrafficFailsBothWays) {
  test::LogCapture log;
  test::VoiceProxyPeer peer;
  VoiceProxyClient client;
  Recorder rec(client);
  client.connect(peer.backendURL(), kToken, nullopt, nullopt, nullopt);

  // More than the handshake queue holds: that send fails, the connection carries on.
  client.send(voiceProxyAudioChunkMessage(QByteArray(VoiceProxyClient::kMaxQueuedBytes, '\0')));
  EXPECT_EQ(client.state(), VoiceProxyState::error("send: send queue full"));
  EXPECT_TRUE(log.contains("send failed: send queue full"));
  ASSERT_TRUE(peer.waitForMessages(1));
  peer.sendMetadata(QStringLiteral("c"));
  // The failed send set an error state, yet the connection survives and later metadata still moves
  // it to active.
  ASSERT_TRUE(rec.waitFor("state active(c)"));
}

TEST(VoiceProxyClient, AnOversizedInboundMessageEndsTheConnectionWithCloseCode1009) {
  struct Row {
    const char* name;
    bool oneFrame;
    const char* reason;
  };
  const Row rows[] = {
      {"a message of many frames", false, "Received message is too big."},
      // The client stops reading at the frame's header, with the rest of it still arriving.
      {"one frame", true, "Maximum framesize exceeded."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::VoiceProxyPeer peer;
    VoiceProxyClient client;
    Recorder rec(client);
    ASSERT_TRUE(connectConfirmed(client, peer, rec));

    // One byte over the inbound limit, in the two forms of the rows above.
    const QString text(kVoiceProxyMaxMessageBytes + 1, QLatin1Char(' '));
    if (row.oneFrame) {
      peer.sendTextAsOneFrame(text);
    } else {
      peer.sendText(text);
    }
    const QString reason = QStringLiteral("The connection was closed (code 1009): ") + row.reason;
    // The long wait allows for transmitting the oversized message before the client closes.
    ASSERT_TRUE(rec.waitFor("state error(" + reason + ")", 20000)) << rec.seen.join('\n').toStdString();
    EXPECT_TRUE(rec.seen.contains("event closed " + reason));
    // The service is told why: the close frame goes out before the connection is dropped.
    ASSERT_TRUE(peer.waitForDisconnect());
    EXPECT_EQ(peer.clientCloseCode(), 1009);
    // The close frame is not counted as a message, so only the initiation is there.
    EXPECT_EQ(peer.messages().size(), 1);
  }
}

}  // namespace
}  // namespace zv
