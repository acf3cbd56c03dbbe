/*
 * Tests PlanFetcher through the AppState that owns it, with a loopback HTTP server answering the
 * plan request and a log capture counting failures. A fetch that parses emits planChanged before
 * minutesQuotaChanged whatever the HTTP status; one that fails writes one log line with the
 * plan-fetch prefix under the plan category and leaves the plan name and quota unchanged. The
 * backend address is read from settings at each fetch, and an answer arriving after its AppState
 * is destroyed is dropped without a log.
 */
#include "core/PlanFetcher.h"

#include "core/AppState.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::LoopbackHttpServer;

constexpr char kPlanLog[] = "plan fetch failed: ";
const QString kCategory = QStringLiteral("dev.kelmor.zorvane.Plan");

// Quota is spliced in as raw JSON text, so a quoted or fractional value can be tested; extra goes
// before the closing brace.
QByteArray planBody(const char* quota = "600", const char* extra = "") {
  return QByteArray(R"({"name":"Pro","priceMonthly":19,"priceAnnual":190,"minutesQuota":)") + quota +
         R"(,"refundDays":14,"currency":"EUR")" + extra + "}";
}

class PlanFetcherTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TestEnvironment e;
  AppState state{e.env()};

  int failures() const {
    int n = 0;
    // Counts only lines with both the prefix and the plan category, so other components' lines
    // don't count.
    for (const auto& line : log.lines()) n += line.message.startsWith(kPlanLog) && line.category == kCategory;
    return n;
  }
};

TEST_F(PlanFetcherTest, APlanSetsNameThenQuotaWhateverTheStatus) {
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    int quota;
  };
  const Row rows[] = {
      {"all keys and extra ones", LoopbackHttpServer::json(200, planBody("600", R"(,"tier":{"x":1})")), 600},
      {"an error status with a plan body", LoopbackHttpServer::json(500, planBody("450")), 450},
      {"a quota of 0", LoopbackHttpServer::json(200, planBody("0")), 0},
      {"a whole number written with a fraction", LoopbackHttpServer::json(200, planBody("30.0")), 30},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Resetting the name each row makes planChanged fire again when the fetch sets it to Pro.
    state.setPlan("Zorvane");
    e.server.enqueue(row.answer);
    QStringList order;
    auto c1 = QObject::connect(&state, &AppState::planChanged, [&] { order << "plan:" + state.plan(); });
    auto c2 = QObject::connect(&state, &AppState::minutesQuotaChanged, [&] { order << "quota"; });
    state.planFetcher().fetch();
    EXPECT_TRUE(QTest::qWaitFor([&] { return order.size() == 2; }, 5000));
    // Disconnected each pass so earlier rows' lambdas don't add to the next order list.
    QObject::disconnect(c1);
    QObject::disconnect(c2);
    EXPECT_EQ(order, QStringList({"plan:Pro", "quota"}));
    // 30.0 is accepted as 30 while 1.5 fails in the next test: the quota must be a whole number,
    // not an integer literal.
    EXPECT_EQ(state.minutesQuota(), row.quota);
  }
  EXPECT_EQ(failures(), 0) << log.text().toStdString();

  const auto& request = e.server.requests().back();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/plan");
  // The plan is fetched without credentials.
  EXPECT_FALSE(request.headers.contains("authorization"));
  EXPECT_EQ(e.http.requests().back().timeoutMs, 5000);
}

TEST_F(PlanFetcherTest, AFailureLogsOnceAndKeepsTheValues) {
  struct Row {
    const char* name;
    LoopbackHttpServer::Answer answer;
    const char* reason;
    double timeoutScale = 1;
  };
  const Row rows[] = {
      {"401 with an error object", LoopbackHttpServer::json(401, R"({"error":"unauthorized"})"), "name"},
      {"not JSON", {200, "<html>busy</html>", {}}, "not JSON"},
      {"an array", LoopbackHttpServer::json(200, "[]"), "not a JSON object"},
      {"empty body", {204, {}, {}}, "not JSON"},
      {"without currency", LoopbackHttpServer::json(200, R"({"name":"P","priceMonthly":1,"priceAnnual":1,"minutesQuota":1,"refundDays":1})"), "currency"},
      {"quota as a string", LoopbackHttpServer::json(200, planBody(R"("600")")), "minutesQuota"},
      {"quota with a fraction", LoopbackHttpServer::json(200, planBody("1.5")), "minutesQuota"},
      {"null name", LoopbackHttpServer::json(200, R"({"name":null,"priceMonthly":1,"priceAnnual":1,"minutesQuota":1,"refundDays":1,"currency":"E"})"), "name"},
      {"dropped connection", {200, {}, {}, 0, true}, ""},
      {"slower than the 5 s time-out", {200, planBody(), {}, 1000}, "timed out", 0.02},
  };
  // Any request beyond the queued answer meets a dropped connection, not a plan.
  e.server.setDefaultAnswer({200, {}, {}, 0, true});  // a dropped connection stays dropped
  int expected = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    e.server.enqueue(row.answer);
    // Shrinks the effective time-out to 5000 × 0.02 = 100 ms, so the answer delayed 1000 ms times
    // out quickly while the recorded timeoutMs stays 5000.
    e.http.setTimeoutScale(row.timeoutScale);
    state.planFetcher().fetch();
    ++expected;
    ASSERT_TRUE(QTest::qWaitFor([&] { return failures() == expected; }, 5000)) << log.text().toStdString();
    EXPECT_TRUE(log.lines().back().message.contains(row.reason)) << log.lines().back().message.toStdString();
    EXPECT_EQ(state.plan(), "Zorvane");
    // The values AppState starts with survive every failure.
    EXPECT_EQ(state.minutesQuota(), 200);
  }
  EXPECT_EQ(e.http.requests().back().timeoutMs, 5000);
}

TEST_F(PlanFetcherTest, TheAddressIsReadAtEachFetch) {
  e.server.setDefaultAnswer(LoopbackHttpServer::json(200, planBody()));
  // A space in the host makes this address invalid, so only the second fetch reaches the server.
  state.settings().setBackendURL("ws://local host:4000");
  state.planFetcher().fetch();
  state.settings().setBackendURL(e.server.backendURL() + "/");
  state.planFetcher().fetch();
  ASSERT_TRUE(QTest::qWaitFor([&] { return state.plan() == "Pro"; }, 5000));
  // The address keeps the double slash (Qt's HTTP stack collapses it on the wire).
  ASSERT_EQ(e.http.requests().size(), 1u);
  // The trailing slash of the address is joined to /api/plan as is.
  EXPECT_EQ(e.http.requests()[0].url.path(), "//api/plan");
  EXPECT_EQ(failures(), 0);
}

TEST_F(PlanFetcherTest, AnAnswerAfterTheFetcherIsGoneIsDropped) {
  // A held answer is released only by releaseHeld, so the reply comes after gone is destroyed.
  e.server.enqueue({200, planBody(), {}, LoopbackHttpServer::kHeld});
  {
    AppState gone(e.env());
    gone.planFetcher().fetch();
    ASSERT_TRUE(QTest::qWaitFor([&] { return e.server.requests().size() == 1; }, 5000));
  }
  e.server.releaseHeld();
  QTest::qWait(100);
  // A dropped answer logs no failure.
  EXPECT_EQ(failures(), 0);
}

}  // namespace
}  // namespace zv
