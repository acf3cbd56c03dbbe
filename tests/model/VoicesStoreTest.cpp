/*
 * Tests VoicesStore.refresh against a loopback HTTP server: the request it sends, how it turns a
 * JSON array into voices, what it keeps on errors, and how it drops a refresh made while one is in
 * flight. The fixture starts every test with two voices loaded. Tests wait for the log line that
 * each handled answer writes, then run pending events so the in-flight flag has cleared before the
 * next call.
 */
#include "model/VoicesStore.h"

#include "model/AppSettings.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::LoopbackHttpServer;
using Voice = VoicesStore::Voice;

const QString kCategory = QStringLiteral("dev.kelmor.zorvane.Voices");

class VoicesStoreTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TestEnvironment e;
  AppSettings settings{e.defaults};
  VoicesStore store{settings, e.http};
  // Cleared at the end of setup, so tests count only the voicesChanged signals their own calls
  // cause.
  QSignalSpy changed{&store, &VoicesStore::voicesChanged};

  VoicesStoreTest() {
    settings.setSessionToken("tok");
    e.server.enqueue(LoopbackHttpServer::json(200, R"([{"voice_id":"a","name":"A"},{"voice_id":"b","name":"B"}])"));
    store.refresh();  // starts with two voices
    EXPECT_TRUE(QTest::qWaitFor([&] { return store.voices().size() == 2; }, 5000));
    QCoreApplication::processEvents();  // the in-flight flag clears in a task after the answer
    changed.clear();
  }

  // Refreshes and waits until the request has been handled completely.
  void refreshAndWait() {
    // Both a loaded list and a failure write a log line, so the wait ends when one more line
    // appears. A refresh that logs nothing fails here after 5 s.
    const auto lines = log.lines().size();
    store.refresh();
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.lines().size() > lines; }, 5000)) << "no answer";
    QCoreApplication::processEvents();
  }
};

TEST_F(VoicesStoreTest, TheListFollowsTheAnswerInOrder) {
  // These look at the setup's request: the path, the bearer token taken from settings, and a
  // 60-second time-out.
  EXPECT_EQ(e.server.requests()[0].target, "/api/voice-clone");
  EXPECT_EQ(e.server.requests()[0].headers.value("authorization"), "Bearer tok");
  EXPECT_EQ(e.http.requests()[0].timeoutMs, 60000);

  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    QList<Voice> voices;
  };
  // Elements lacking a string voice_id or a name are skipped and the rest kept in order. A 401, a
  // body that isn't JSON, or an array holding a non-object all give an empty list, and each case
  // logs its count.
  const Row rows[] = {
      {"order kept, extra keys ignored",
       LoopbackHttpServer::json(200, R"([{"voice_id":"z","name":"Zed","x":1},{"voice_id":"m","name":"Em"}])"),
       {{"z", "Zed"}, {"m", "Em"}}},
      {"element without a name skipped",
       LoopbackHttpServer::json(200, R"([{"voice_id":"a"},{"voice_id":"b","name":"B"}])"), {{"b", "B"}}},
      {"non-string id skipped, empty strings kept",
       LoopbackHttpServer::json(200, R"([{"voice_id":1,"name":"N"},{"voice_id":"","name":""}])"), {{"", ""}}},
      {"empty array", LoopbackHttpServer::json(200, "[]"), {}},
      {"401 with an error object", LoopbackHttpServer::json(401, R"({"error":"unauthorized"})"), {}},
      {"an element that is not an object", LoopbackHttpServer::json(200, R"([{"voice_id":"a","name":"A"},3])"), {}},
      {"not JSON", {200, "<html>", {}}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Loading one voice first makes sure an empty result really replaced a list.
    e.server.enqueue(LoopbackHttpServer::json(200, R"([{"voice_id":"x","name":"X"}])"));
    refreshAndWait();  // something to replace
    e.server.enqueue(row.answer);
    refreshAndWait();
    EXPECT_EQ(store.voices(), row.voices);
    EXPECT_TRUE(log.contains(QStringLiteral("loaded %1 voices").arg(row.voices.size()), kCategory));
  }
}

TEST_F(VoicesStoreTest, ATransportErrorKeepsTheList) {
  // Every connection drops, so the answer is a transport error, not a status.
  e.server.setDefaultAnswer({200, {}, {}, 0, true});
  refreshAndWait();
  EXPECT_TRUE(log.contains("refresh failed: ", kCategory)) << log.text().toStdString();
  EXPECT_EQ(store.voices().size(), 2);
  EXPECT_EQ(changed.size(), 0);

  // The in-flight flag cleared: the next refresh is sent.
  e.server.setDefaultAnswer(LoopbackHttpServer::json(200, "[]"));
  refreshAndWait();
  EXPECT_TRUE(store.voices().isEmpty());
}

TEST_F(VoicesStoreTest, ACallWhileInFlightIsDropped) {
  // kHeld keeps the answer back until releaseHeld, so the first refresh is still in flight when
  // the second is called.
  e.server.enqueue({200, "[]", {}, LoopbackHttpServer::kHeld});
  store.refresh();
  store.refresh();
  ASSERT_TRUE(QTest::qWaitFor([&] { return e.server.requests().size() == 2; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(e.server.requests().size(), 2u);  // the one at start and one now
  e.server.releaseHeld();
  ASSERT_TRUE(QTest::qWaitFor([&] { return store.voices().isEmpty(); }, 5000));
}

TEST_F(VoicesStoreTest, TheTokenDecidesWhetherAndHowItIsSent) {
  const auto sent = e.server.requests().size();
  // With an empty token nothing is sent. The next token is trimmed of surrounding whitespace, so "
  // \n tok2\t\n" goes out as "Bearer tok2".
  settings.setSessionToken("");
  store.refresh();
  settings.setSessionToken(" \n tok2\t\n");
  e.server.enqueue(LoopbackHttpServer::json(200, "[]"));
  refreshAndWait();
  ASSERT_EQ(e.server.requests().size(), sent + 1);
  EXPECT_EQ(e.server.requests().back().headers.value("authorization"), "Bearer tok2");

  settings.setSessionToken("  ");
  e.server.enqueue(LoopbackHttpServer::json(200, "[]"));
  refreshAndWait();
  // A token of only spaces trims to empty, yet the request still goes out, with the value "Bearer
  // ".
  EXPECT_EQ(e.http.requests().back().headers[0].second, "Bearer ");

  // A line break inside the token would split the header: nothing is sent, the list stays.
  settings.setSessionToken("to\nken");
  refreshAndWait();
  EXPECT_EQ(e.server.requests().size(), sent + 2);
  EXPECT_TRUE(log.contains("refresh failed: header with a line break refused", kCategory));
  // The refusal is logged without the token's text.
  EXPECT_FALSE(log.text().contains("to\nken"));
}

TEST_F(VoicesStoreTest, AnUnparseableAddressSendsNothingAndLeavesNothingInFlight) {
  const auto sent = e.http.requests().size();
  // The space in the host makes the address unusable. No request goes out, and the next refresh is
  // still sent, so nothing was left in flight.
  settings.setBackendURL("ws://local host");
  store.refresh();
  settings.setBackendURL(e.server.backendURL());
  e.server.enqueue(LoopbackHttpServer::json(200, "[]"));
  refreshAndWait();
  EXPECT_EQ(e.http.requests().size(), sent + 1);
  EXPECT_TRUE(store.voices().isEmpty());
}

}  // namespace
}  // namespace zv
