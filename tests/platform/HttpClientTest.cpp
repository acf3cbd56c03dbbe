/*
 * Tests QtHttpClient.send against loopback servers. An answer with any status is a response with
 * its body. Anything without one (a dropped connection, a time-out, an oversized body, a closed
 * port, a refused request) gives an error and no body. Header line breaks and non-http or relative
 * addresses are refused before anything is sent, and redirects are checked for safety and for
 * where a token may go. A callback is never run once its context object is gone.
 */
#include "platform/http/QtHttpClient.h"

#include "tests/support/LoopbackHttpServer.h"

#include <QScopeGuard>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace zv {
namespace {

using test::LoopbackHttpServer;

class HttpClientTest : public ::testing::Test {
 protected:
  LoopbackHttpServer server;
  QtHttpClient client;
  // A context that lives for the whole test, so every callback is delivered.
  QObject context;

  QUrl url(const char* path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path)); }

  // Sends `request` and waits for its result.
  HttpResult run(const HttpRequest& request) {
    std::optional<HttpResult> result;
    client.send(request, &context, [&](const HttpResult& r) { result = r; });
    // If nothing comes within 10 s, the expectation fails and an empty HttpResult is returned.
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, 10000));
    return result.value_or(HttpResult{});
  }
};

TEST_F(HttpClientTest, APostCarriesItsHeadersAndBodyAndGetsTheAnswer) {
  server.enqueue(LoopbackHttpServer::json(201, R"({"ok":true})"));
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = url("/api/thing?x=1");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer abc"}};
  request.body = R"({"a":1})";

  const HttpResult result = run(request);
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, R"({"ok":true})");
  EXPECT_TRUE(result.error.isEmpty());

  ASSERT_EQ(server.requests().size(), 1u);
  const auto& seen = server.requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/thing?x=1");
  // The server's header map is looked up by lower-case name.
  EXPECT_EQ(seen.headers.value("content-type"), "application/json");
  EXPECT_EQ(seen.headers.value("authorization"), "Bearer abc");
  EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST_F(HttpClientTest, EveryStatusIsAResponseWithItsBody) {
  for (int status : {200, 204, 400, 401, 404, 500}) {
    SCOPED_TRACE(status);
    const QByteArray body = status == 204 ? QByteArray() : "answer " + QByteArray::number(status);
    // An error status with a WWW-Authenticate header still counts as a response.
    server.enqueue({status, body, {{"WWW-Authenticate", "Bearer"}}});
    HttpRequest request;
    request.url = url("/x");
    const HttpResult result = run(request);
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.body, body);
    EXPECT_TRUE(result.error.isEmpty()) << result.error.toStdString();
  }
}

TEST_F(HttpClientTest, NoStatusIsATransportError) {
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    int timeoutMs;
    const char* error;
  };
  const Row rows[] = {
      {"dropped connection", {200, "x", {}, 0, true}, 5000, ""},
      {"slower than the time-out", {200, "late", {}, 3000, false}, 100, "request timed out"},
      {"too large", {200, QByteArray(QtHttpClient::kMaxBodyBytes + 1, 'x'), {}, 0, false}, 10000, "response too large"},
  };
  // The client may send again on a fresh connection when one drops before the answer: every
  // connection drops.
  server.setDefaultAnswer({200, "x", {}, 0, true});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.enqueue(row.answer);
    HttpRequest request;
    request.url = url("/x");
    request.timeoutMs = row.timeoutMs;
    const HttpResult result = run(request);
    EXPECT_FALSE(result.isResponse());
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_FALSE(result.error.isEmpty());
    EXPECT_TRUE(result.error.contains(QLatin1String(row.error))) << result.error.toStdString();
  }
}

TEST_F(HttpClientTest, ASlowAnswerWithinTheTimeOutArrives) {
  server.enqueue({200, "slow", {}, 300, false});
  HttpRequest request;
  request.url = url("/x");
  request.timeoutMs = 5000;
  const HttpResult result = run(request);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "slow");
}

TEST_F(HttpClientTest, AClosedPortIsATransportError) {
  QTcpServer closed;
  // Port 0 takes a free port; closing it leaves nothing listening there.
  ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
  const quint16 port = closed.serverPort();
  closed.close();
  HttpRequest request;
  request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(port));
  const HttpResult result = run(request);
  EXPECT_FALSE(result.isResponse());
  EXPECT_FALSE(result.error.isEmpty());
}

TEST_F(HttpClientTest, RefusedRequestsAreNeverSentAndAnswerLater) {
  struct Row {
    const char* name;
    QUrl url;
    QByteArray headerName;
    QByteArray headerValue;
  };
  const Row rows[] = {
      {"line feed in a value", url("/x"), "Authorization", "Bearer a\nX-Evil: 1"},
      {"carriage return in a value", url("/x"), "Authorization", "Bearer a\r"},
      {"line break in a name", url("/x"), "X-A\nB", "v"},
      {"not http", QUrl("file:///etc/passwd"), "Accept", "*/*"},
      {"relative", QUrl("/api/plan"), "Accept", "*/*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpRequest request;
    request.url = row.url;
    request.headers = {{row.headerName, row.headerValue}};
    bool called = false;
    HttpResult result;
    client.send(request, &context, [&](const HttpResult& r) {
      called = true;
      result = r;
    });
    // Even a refused request answers later, from the event loop, never inside send.
    EXPECT_FALSE(called) << "called back inside send";
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, 5000));
    EXPECT_FALSE(result.isResponse());
    EXPECT_FALSE(result.error.isEmpty());
  }
  QTest::qWait(50);
  // No refused request reached the server at all.
  EXPECT_TRUE(server.requests().empty());
}

LoopbackHttpServer::Answer redirectTo(const QString& target) {
  // A 302 with an empty body, pointing at the target through its Location header.
  return {302, {}, {{"Location", target.toUtf8()}}, 0, false};
}

// Redirects are followed to addresses no less safe than the one asked for, also to another host
// (an update feed may move); a request that carries a token of its own stays within its origin.
// Both ends are real loopback servers, the https ones with a certificate this test trusts.
TEST_F(HttpClientTest, RedirectsAreFollowedUnlessLessSafeAndTokensStayWithTheirOrigin) {
  QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
  const QSslConfiguration original = trusting;
  trusting.addCaCertificate(LoopbackHttpServer::certificate());
  // The test certificate is trusted through the default configuration, and the scope guard
  // restores the original even when an assertion returns early.
  QSslConfiguration::setDefaultConfiguration(trusting);
  const auto restore = qScopeGuard([&] { QSslConfiguration::setDefaultConfiguration(original); });

  using Scheme = LoopbackHttpServer::Scheme;
  struct Row {
    const char* name;
    bool withToken;
    Scheme from;
    Scheme to;  // of a second server: another origin
    bool sameOrigin;
    bool followed;
  } rows[] = {
      {"same origin", false, Scheme::http, Scheme::http, true, true},
      {"http to another origin", false, Scheme::http, Scheme::http, false, true},
      {"http to https", false, Scheme::http, Scheme::https, false, true},
      {"https to another https origin", false, Scheme::https, Scheme::https, false, true},
      {"https to http", false, Scheme::https, Scheme::http, false, false},
      {"token, same origin", true, Scheme::https, Scheme::https, true, true},
      {"token, another origin", true, Scheme::https, Scheme::https, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackHttpServer from(row.from);
    LoopbackHttpServer other(row.to);
    // On same-origin rows the redirect points back to the first server itself.
    LoopbackHttpServer& to = row.sameOrigin ? from : other;
    from.enqueue(redirectTo(to.origin() + "/moved.xml"));
    to.enqueue({200, "here", {}, 0, false});
    HttpRequest request;
    request.url = QUrl(from.origin() + "/feed.xml");
    if (row.withToken) request.headers = {{"Authorization", "Bearer token"}};
    const HttpResult result = run(request);
    // A redirect not followed gives no response, and the second server is never contacted.
    if (!row.followed) {
      EXPECT_FALSE(result.isResponse());
      EXPECT_TRUE(other.requests().empty());
      continue;
    }
    EXPECT_EQ(result.status, 200) << result.error.toStdString();
    EXPECT_EQ(result.body, "here");
    ASSERT_FALSE(to.requests().empty());
    EXPECT_EQ(to.requests().back().target, "/moved.xml");
    // The Authorization header reaches the target only on token rows; all of them that get this
    // far are same-origin.
    EXPECT_EQ(to.requests().back().headers.value("authorization"), row.withToken ? "Bearer token" : "");
  }
}

TEST_F(HttpClientTest, AGoneContextIsNeverCalledBack) {
  // Held, so the answer arrives only after owner has been destroyed.
  server.enqueue({200, "late", {}, LoopbackHttpServer::kHeld, false});
  auto owner = std::make_unique<QObject>();
  bool called = false;
  HttpRequest request;
  request.url = url("/x");
  client.send(request, owner.get(), [&](const HttpResult&) { called = true; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() == 1; }, 5000));
  owner.reset();
  server.releaseHeld();
  QTest::qWait(100);
  EXPECT_FALSE(called);

  // Also when the request was refused and its answer only queued.
  owner = std::make_unique<QObject>();
  // The line break makes send refuse the request and queue its error answer; owner is destroyed
  // before the event loop runs it.
  request.headers = {{"X", "a\nb"}};
  client.send(request, owner.get(), [&](const HttpResult&) { called = true; });
  owner.reset();
  QTest::qWait(50);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace zv
