/*
 * Checks AppDelegate's launch and URL handling against a test environment whose loopback server
 * records requests without answering them. At launch the delegate must show the account from the
 * stored session token before any reply, send the plan fetch, token refresh and update check, and
 * do so only once. Sign-in links count only when written exactly and after beginSignIn, and the
 * log never carries the token.
 */
#include "app/AppDelegate.h"

#include "core/SignIn.h"
#include "core/UpdaterService.h"
#include "tests/support/Jwt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using test::LoopbackHttpServer;

class AppDelegateTest : public ::testing::Test {
 protected:
  test::LogCapture log;
  test::TestEnvironment e;

  // Every request is held unanswered, so tests see what was sent without any reply changing the
  // state.
  AppDelegateTest() { e.server.setDefaultAnswer({200, {}, {}, LoopbackHttpServer::kHeld}); }

  // Lists recorded requests as "METHOD target" in arrival order, for comparing sequences and for
  // failure messages.
  QStringList targets() const {
    QStringList t;
    for (const auto& r : e.server.requests()) t << QString::fromLatin1(r.method + ' ' + r.target);
    return t;
  }
};

TEST_F(AppDelegateTest, LaunchShowsTheStoredAccountBeforeAnyAnswerAndStartsTheServices) {
  e.defaults.setString(AppSettings::keySessionToken, test::makeJwt({{"email", "ann@x.test"}}));
  e.defaults.setString(AppSettings::keyRefreshToken, "r1");
  e.defaults.setDouble(AppSettings::keyExpiresAt, e.clock.now() + 10);
  AppDelegate delegate(e.env());
  // Before launch the account is not yet read from the stored token.
  EXPECT_FALSE(delegate.state().accountEmail());
  delegate.applicationDidFinishLaunching();
  EXPECT_EQ(delegate.state().accountEmail(), "ann@x.test");

  // The plan fetch, then the refresher's first check in a task; neither answered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return e.server.requests().size() == 2; }, 5000)) << targets().join(", ").toStdString();
  EXPECT_EQ(targets(), QStringList({"GET /api/plan", "POST /api/auth/refresh"}));

  delegate.applicationDidFinishLaunching();  // runs once
  // A short wait gives a repeated launch time to send anything; the count must stay at two.
  QTest::qWait(50);
  EXPECT_EQ(e.server.requests().size(), 2u);
}

TEST_F(AppDelegateTest, LaunchStartsTheUpdateCheck) {
  AppEnvironment env = e.env();
  env.updateFeed = QUrl(QStringLiteral("http://127.0.0.1:%1/appcast.xml").arg(e.server.port()));
  AppDelegate delegate(env);
  // Idle before launch; afterwards the held appcast request keeps the updater in checking.
  EXPECT_EQ(delegate.state().updater().status(), UpdaterService::Status::idle);
  delegate.applicationDidFinishLaunching();
  EXPECT_TRUE(QTest::qWaitFor([&] { return targets().contains("GET /appcast.xml"); }, 5000))
      << targets().join(", ").toStdString();
  EXPECT_EQ(delegate.state().updater().status(), UpdaterService::Status::checking);
}

TEST_F(AppDelegateTest, ATokenWithoutAnAddressLeavesTheAccountAbsent) {
  // An empty token, a JWT with only a subject claim, and a non-JWT string: none yields an email.
  for (const QString& token : {QString(), test::makeJwt({{"sub", "1"}}), QStringLiteral("opaque")}) {
    SCOPED_TRACE(token.toStdString());
    e.defaults.setString(AppSettings::keySessionToken, token);
    AppDelegate delegate(e.env());
    delegate.applicationDidFinishLaunching();
    EXPECT_FALSE(delegate.state().accountEmail());
  }
}

TEST_F(AppDelegateTest, URLEventsReachTheSignInAsWritten) {
  AppDelegate delegate(e.env());
  delegate.applicationDidFinishLaunching();
  const QString jwt = test::makeJwt({{"email", "ann@x.test"}});
  delegate.state().signIn().beginSignIn();  // a link is taken only for a sign-in opened here

  delegate.handleURLEvent("ZORVANE://signed-in?jwt=" + jwt);  // QUrl would lower-case the scheme
  delegate.handleURLEvent("zorvane://signed-in?jwt=" + jwt + " with spaces");  // not a URL
  // Neither of the two malformed links stored a session.
  EXPECT_TRUE(delegate.state().settings().sessionToken().isEmpty());

  delegate.handleURLEvent("zorvane://signed-in?jwt=" + jwt + "&refresh=r9&exp=1750000000");
  EXPECT_EQ(delegate.state().settings().sessionToken(), jwt);
  EXPECT_EQ(delegate.state().settings().refreshToken(), "r9");
  EXPECT_EQ(delegate.state().accountEmail(), "ann@x.test");
  // The log names the link's scheme and host but must not contain the token.
  EXPECT_TRUE(log.contains("URL event for zorvane://signed-in"));
  EXPECT_FALSE(log.text().contains(jwt));
}

}  // namespace
}  // namespace zv
