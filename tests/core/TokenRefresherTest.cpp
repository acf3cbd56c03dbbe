/*
 * Specifies how the token refresher behaves, using gtest cases that drive it by hand. A Refresher
 * fixture seeds a session that expires in 100 s and swaps in a manual check timer. Each case then
 * either calls tick directly or fires the timer callback the refresher captured. Requests go to
 * the test environment's loopback server, whose held answers let a case inspect the in-flight
 * state or change the settings before the answer lands. The cases cover which expiries trigger a
 * refresh, the one-minute schedule, single-flight sending, what a success stores and logs, the
 * ten-minute back-off after a failure, and discarding answers for a session that changed.
 */
#include "core/TokenRefresher.h"

#include "model/AppSettings.h"
#include "tests/support/Jwt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace zv {
namespace {

using test::LoopbackHttpServer;

// Log category that the refresher's messages are checked against; a failure must be logged as the
// last line in this category.
const QString kCategory = QStringLiteral("dev.kelmor.zorvane.TokenRefresh");

// Records the interval and callback instead of running a real timer, so a case can fire the
// periodic check on demand and count how often start armed it.
class ManualCheckTimer final : public CheckTimer {
 public:
  void start(int ms, std::function<void()> f) override {
    intervalMs = ms;
    fire = std::move(f);
    ++starts;
  }
  int intervalMs = 0;
  int starts = 0;
  std::function<void()> fire;
};

// A refresher whose session expires in 100 s, so that every tick wants a refresh.
struct Refresher {
  test::TestEnvironment e;
  AppSettings settings{e.defaults};
  // Raw pointer kept after ownership passes to the refresher below, and valid as long as the
  // refresher lives. Member order matters here: timer and settings must be constructed before
  // refresher takes them.
  ManualCheckTimer* timer = new ManualCheckTimer;
  TokenRefresher refresher{settings, e.http, e.clock, std::unique_ptr<CheckTimer>(timer)};

  Refresher() {
    settings.setSessionToken("s1");
    settings.setRefreshToken("r1");
    // 100 s lies inside the 300 s lead that the first expiry table pins down, so a tick on a fresh
    // fixture always wants a refresh.
    settings.setSessionExpiresAt(e.clock.now() + 100);
  }

  // Ticks and, when that starts a refresh, waits until its answer has been handled.
  bool tickAndSettle() {
    refresher.tick();
    const bool started = refresher.inFlight();
    // Called even when nothing started, because qWaitFor returns at once when the condition
    // already holds; the 10 s cap keeps a hung request from blocking the suite.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !refresher.inFlight(); }, 10000));
    return started;
  }

  void expectSession(const QString& session, const QString& refresh, double expiry) const {
    EXPECT_EQ(settings.sessionToken(), session);
    EXPECT_EQ(settings.refreshToken(), refresh);
    // Exact double equality is intended, because expiries are stored exactly as received, for
    // example 1800000000.5 from an answer.
    EXPECT_EQ(settings.sessionExpiresAt(), expiry);
  }
};

// The rows fix the boundaries: 299 s ahead refreshes but 300 s does not, an expiry long past still
// refreshes, and a missing token or an unknown expiry (0 or NaN) never sends.
TEST(TokenRefresher, ATickRefreshesOnlyAKnownExpiryWithinTheLead) {
  struct Row {
    const char* name;
    const char* session;
    const char* refresh;
    double expiresIn;  // seconds from now; NaN and 0 are stored as such
    bool sends;
  };
  const double nan = std::nan("");
  const Row rows[] = {
      {"299 s ahead", "s", "r", 299, true},
      {"already expired", "s", "r", -5000, true},
      {"300 s ahead", "s", "r", 300, false},
      {"an hour ahead", "s", "r", 3600, false},
      {"no session token", "", "r", 10, false},
      {"no refresh token", "s", "", 10, false},
      {"unknown expiry", "s", "r", 0, false},
      {"NaN expiry", "s", "r", nan, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Refresher f;
    // A held answer keeps any sent request open, so inFlight right after tick reveals whether a
    // request went out.
    f.e.server.setDefaultAnswer({200, {}, {}, LoopbackHttpServer::kHeld});
    f.settings.setSessionToken(row.session);
    f.settings.setRefreshToken(row.refresh);
    // 0 and NaN are stored raw, because adding them to now would turn 0 into a real time and test
    // a different case.
    const bool absolute = row.expiresIn == 0 || std::isnan(row.expiresIn);
    f.settings.setSessionExpiresAt(absolute ? row.expiresIn : f.e.clock.now() + row.expiresIn);
    f.refresher.tick();
    EXPECT_EQ(f.refresher.inFlight(), row.sends);
    // Gives the request time to reach the HTTP client before its requests are counted.
    QTest::qWait(20);
    EXPECT_EQ(f.e.http.requests().size(), row.sends ? 1u : 0u);
  }
}

TEST(TokenRefresher, StartChecksAtOnceThenEveryMinuteAndOnlyOnce) {
  Refresher f;
  // The new token has no expiry of its own, so the old one, still within the lead, stays and
  // every check wants another refresh.
  f.e.server.setDefaultAnswer(LoopbackHttpServer::json(200, R"({"access_token":"s2"})"));
  // start must arm the timer exactly once with 60000 ms and queue the first check instead of
  // running it inline.
  f.refresher.start();
  EXPECT_EQ(f.timer->starts, 1);
  EXPECT_EQ(f.timer->intervalMs, 60000);
  EXPECT_FALSE(f.refresher.inFlight()) << "the first check runs in a task, not inside start";
  // s2 showing up in the settings proves the queued check ran and its answer was applied.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.settings.sessionToken() == "s2"; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.refresher.inFlight(); }, 5000));

  f.refresher.start();  // no second timer and no second immediate check
  QTest::qWait(50);
  EXPECT_EQ(f.timer->starts, 1);
  EXPECT_EQ(f.e.http.requests().size(), 1u);

  // Calling the captured callback plays one timer period; the old expiry is still within the lead,
  // so this check must send a second request.
  f.timer->fire();
  EXPECT_FALSE(f.refresher.inFlight()) << "the timer's check runs in a task too";
  EXPECT_TRUE(QTest::qWaitFor([&] { return f.e.http.requests().size() == 2; }, 5000));
}

TEST(TokenRefresher, ASecondTickWhileInFlightSendsNothing) {
  Refresher f;
  f.e.server.setDefaultAnswer({200, R"({"access_token":"s2"})", {}, LoopbackHttpServer::kHeld});
  // The second tick comes while the first request is held, so the server must see only one
  // request.
  f.refresher.tick();
  f.refresher.tick();
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.e.server.requests().size() == 1; }, 5000));
  // A third tick after the server already holds the request shows that the guard lasts until the
  // answer arrives, not just until sending.
  f.refresher.tick();
  QTest::qWait(50);
  EXPECT_EQ(f.e.server.requests().size(), 1u);
  // Releases the held answer so the case does not end with a request still open.
  f.e.server.releaseHeld();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !f.refresher.inFlight(); }, 5000));
}

TEST(TokenRefresher, ASuccessReplacesWhatTheAnswerCarries) {
  // JWT whose exp claim supplies the expiry when the answer has no usable numeric expires_at.
  const QString withExp = test::makeJwt({{"exp", 1900000000}});
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    QString session;
    QString refresh;
    double expiry;  // < 0: the expiry stays
  };
  // Precedence shown by the rows: a numeric expires_at wins; a string expires_at is ignored and
  // the token's exp claim is used instead; an empty refresh_token keeps r1; with neither
  // expires_at nor a claim, the old expiry stays. A 201 status counts as success.
  const Row rows[] = {
      {"all three", LoopbackHttpServer::json(200, R"({"access_token":"s2","refresh_token":"r2","expires_at":1800000000.5})"),
       "s2", "r2", 1800000000.5},
      {"201, access token with an exp claim",
       LoopbackHttpServer::json(201, QByteArray(R"({"access_token":")") + withExp.toLatin1() + "\"}"), withExp, "r1",
       1900000000},
      {"access token without a claim", LoopbackHttpServer::json(200, R"({"access_token":"s2"})"), "s2", "r1", -1},
      {"expires_at as a string", LoopbackHttpServer::json(200, QByteArray(R"({"expires_at":"5","access_token":")") + withExp.toLatin1() + "\"}"),
       withExp, "r1", 1900000000},
      {"empty refresh token kept", LoopbackHttpServer::json(200, R"({"access_token":"s2","refresh_token":""})"), "s2", "r1", -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    Refresher f;
    const double before = f.settings.sessionExpiresAt();
    f.e.server.enqueue(row.answer);
    ASSERT_TRUE(f.tickAndSettle());
    // A negative expected expiry means the fixture's original expiry, 100 s past the clock's
    // start, must survive.
    const double expiry = row.expiry < 0 ? before : row.expiry;
    f.expectSession(row.session, row.refresh, expiry);
    // The success line prints the expiry with %f, so 1800000000.5 appears as 1800000000.500000.
    EXPECT_TRUE(log.contains(QString::asprintf("token refreshed; next exp=%f", expiry), kCategory)) << log.text().toStdString();
    EXPECT_FALSE(log.text().contains("s2")) << "a token went into the log";

    // Checks the wire format: a POST to the refresh path, a JSON body carrying only the old
    // refresh token, no authorization header, and a 60 s client timeout.
    const auto& request = f.e.server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/auth/refresh");
    EXPECT_EQ(request.headers.value("content-type"), "application/json");
    EXPECT_FALSE(request.headers.contains("authorization"));
    EXPECT_EQ(request.body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(f.e.http.requests()[0].timeoutMs, 60000);
  }
}

TEST(TokenRefresher, AFailureKeepsTheSessionAndBacksOffTenMinutes) {
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    const char* logged;
    bool prefix = false;  // `logged` begins the line (a transport or parser error follows)
    double timeoutScale = 1;
  };
  // A refusal's body is never logged, only its error code when that is short and plain: a
  // backend may echo the request, and a token may sit anywhere in an answer.
  const Row rows[] = {
      {"401", {401, R"({"error":"invalid refresh token"})", {}}, R"(refresh failed http=401 error="invalid refresh token")"},
      {"400 echoing the request, the token deep inside",
       LoopbackHttpServer::json(400, R"({"error":"invalid_grant","echo":{"request":{"body":{"refresh_token":"r1"}}}})"),
       R"(refresh failed http=400 error="invalid_grant")"},
      {"400 whose error is the request", LoopbackHttpServer::json(400, R"({"error":{"refresh_token":"r1"}})"),
       "refresh failed http=400"},
      {"400 whose error holds the token", LoopbackHttpServer::json(400, R"({"error":"unknown token r1"})"),
       "refresh failed http=400"},
      {"400 whose error is no plain code", LoopbackHttpServer::json(400, R"({"error":"a\nb"})"), "refresh failed http=400"},
      {"204", {204, {}, {}}, "refresh failed http=204"},
      {"202 with a valid body", LoopbackHttpServer::json(202, R"({"access_token":"s2","refresh_token":"r2","n":1})"),
       "refresh failed http=202"},
      {"500 with a body that is not UTF-8", {500, "\xff\xfe", {}}, "refresh failed http=500"},
      {"not JSON", {200, "<html>", {}}, "refresh error: ", true},
      {"empty access token", LoopbackHttpServer::json(200, R"({"access_token":""})"), "refresh response missing access_token"},
      {"access token with a line break", LoopbackHttpServer::json(200, R"({"access_token":"s2\nX"})"),
       "refresh response missing access_token"},
      {"numeric access token", LoopbackHttpServer::json(200, R"({"access_token":5})"), "refresh response missing access_token"},
      {"an array", LoopbackHttpServer::json(200, R"([{"access_token":"s2"}])"), "refresh response missing access_token"},
      {"dropped connection", {200, {}, {}, 0, true}, "refresh error: ", true},
      {"slower than the 60 s time-out", {200, R"({"access_token":"s2"})", {}, 1000}, "refresh error: request timed out",
       true, 0.002},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    Refresher f;
    const double expiry = f.settings.sessionExpiresAt();
    f.e.server.setDefaultAnswer({200, {}, {}, 0, true});  // a dropped connection stays dropped
    f.e.server.enqueue(row.answer);
    // For the slow row, a scale of 0.002 shrinks the 60000 ms timeout to 120 ms, well below that
    // answer's 1000 ms delay; every other row keeps scale 1.
    f.e.http.setTimeoutScale(row.timeoutScale);
    ASSERT_TRUE(f.tickAndSettle());
    // Restored before the follow-up ticks so they run with the normal timeout.
    f.e.http.setTimeoutScale(1);
    f.expectSession("s1", "r1", expiry);
    const auto lines = log.lines();
    // The failure must be the last line logged, at critical level, in the refresher's category.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().category, kCategory);
    EXPECT_EQ(lines.back().type, QtCriticalMsg);
    if (row.prefix) {
      EXPECT_TRUE(lines.back().message.startsWith(row.logged)) << lines.back().message.toStdString();
    } else {
      EXPECT_EQ(lines.back().message.toStdString(), row.logged);
    }
    // None of the four tokens may appear anywhere in the log, even when the answer carried one.
    for (const char* token : {"s1", "r1", "s2", "r2"}) EXPECT_FALSE(log.text().contains(token)) << token;

    f.e.server.setDefaultAnswer(LoopbackHttpServer::json(200, R"({"access_token":"s2"})"));
    // The back-off lasts 600 s: at 599 s a tick sends nothing, and at 600 s it sends and stores s2
    // from the new default answer.
    f.e.clock.advance(599);
    EXPECT_FALSE(f.tickAndSettle()) << "within the back-off";
    f.e.clock.advance(1);
    EXPECT_TRUE(f.tickAndSettle()) << "after the back-off";
    EXPECT_EQ(f.settings.sessionToken(), "s2");
  }
}

TEST(TokenRefresher, AnAnswerForASessionThatChangedIsDiscarded) {
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    void (*change)(AppSettings&);
    const char* session;
    const char* refresh;
  };
  const Row rows[] = {
      {"signed out, success", LoopbackHttpServer::json(200, R"({"access_token":"s2","refresh_token":"r2","expires_at":9})"),
       [](AppSettings& s) { s.setSessionToken(""); }, "", "r1"},
      {"signed in again, success", LoopbackHttpServer::json(200, R"({"access_token":"s2","refresh_token":"r2","expires_at":9})"),
       [](AppSettings& s) {
         s.setSessionToken("new");
         s.setRefreshToken("new-r");
       },
       "new", "new-r"},
      {"signed in again, failure", {401, "no", {}},
       [](AppSettings& s) {
         s.setSessionToken("new");
         s.setRefreshToken("new-r");
       },
       "new", "new-r"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    Refresher f;
    const double expiry = f.settings.sessionExpiresAt();
    // Holding the answer lets the row change the session after the request has left but before its
    // answer lands.
    LoopbackHttpServer::Answer held = row.answer;
    held.delayMs = LoopbackHttpServer::kHeld;
    f.e.server.enqueue(held);
    f.refresher.tick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.e.server.requests().size() == 1; }, 5000));
    row.change(f.settings);
    f.e.server.releaseHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.refresher.inFlight(); }, 5000));
    // The settings keep the row's change and the original expiry, so neither the success nor the
    // failure was applied or logged.
    f.expectSession(row.session, row.refresh, expiry);
    EXPECT_FALSE(log.contains("token refreshed"));
    EXPECT_FALSE(log.contains("refresh failed"));

    // No back-off was taken for the old session: the new one refreshes at the next tick.
    f.e.server.enqueue(LoopbackHttpServer::json(200, R"({"access_token":"s3"})"));
    // The signed-out row expects no send, because its session token is empty.
    EXPECT_EQ(f.tickAndSettle(), !QString(row.session).isEmpty());
  }
}

}  // namespace
}  // namespace zv
