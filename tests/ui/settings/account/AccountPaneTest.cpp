/*
 * Tests for the account pane: the static formatting helpers of AccountPaneController (labels,
 * colours, renewal dates, usage fraction) and AccountPane.qml bound to a FakeServicesState. The
 * tests change that state's AppState and settings directly while the view redraws. The local
 * `click` first checks that an item is really on screen; sign-in status is judged only by which
 * items are shown. The last test runs a token refresh against the loopback HTTP server with a held
 * answer, to check a sign-out made while the refresh is under way.
 */
#include "model/AppSettings.h"
#include "core/SignIn.h"
#include "core/TokenRefresher.h"
#include "tests/support/Jwt.h"
#include "tests/ui/FakeServicesState.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/Palette.h"
#include "ui/settings/account/AccountPaneController.h"

#include <QTest>
#include <QUrlQuery>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Subscription = AppState::SubscriptionStatus;
using test::LoopbackHttpServer;
using ui::AccountPaneController;
using ui::Palette;

// Trial and active share the same blue, paused is amber, expired is red, and no subscription is
// muted ink.
TEST(AccountPaneControllerTest, EachSubscriptionHasItsLabelAndColour) {
  struct Row {
    Subscription status;
    const char* label;
    QColor color;
  };
  const Row rows[] = {
      {Subscription::trial, "Free trial", Palette::accentBlue()},
      {Subscription::active, "Active", Palette::accentBlue()},
      {Subscription::paused, "Paused", Palette::accentAmber()},
      {Subscription::expired, "Expired", Palette::alertRed()},
      {Subscription::none, "Not subscribed", Palette::inkMuted()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(AccountPaneController::subscriptionLabel(row.status), row.label);
    EXPECT_EQ(AccountPaneController::subscriptionColor(row.status), row.color);
  }
}

// renewsText converts the instant to the given zone before taking the date. 02:30 UTC is 11:30 the
// same day at +9 h and 21:30 the day before at −5 h. Both nullopt and an invalid QDateTime give an
// em dash.
TEST(AccountPaneControllerTest, TheRenewalDateIsTheDayItFallsOnInTheUsersZone) {
  // 02:30 on 1 March in UTC is still 28 February west of Greenwich.
  const QDateTime renews(QDate(2025, 3, 1), QTime(2, 30), Qt::UTC);
  const QLocale us(QLocale::English, QLocale::UnitedStates);
  EXPECT_EQ(AccountPaneController::renewsText(renews, us, QTimeZone(9 * 3600)), "Mar 1, 2025");
  EXPECT_EQ(AccountPaneController::renewsText(renews, us, QTimeZone(-5 * 3600)), "Feb 28, 2025");
  EXPECT_EQ(AccountPaneController::renewsText(std::nullopt, us, QTimeZone::utc()), "\u2014");
  EXPECT_EQ(AccountPaneController::renewsText(QDateTime(), us, QTimeZone::utc()), "\u2014");
}

// The format derived from each locale must contain no weekday ("ddd") and must use the short month
// name; a fixed day is formatted in four locales to check it.
TEST(AccountPaneControllerTest, TheMediumFormatIsTheLongOneWithoutWeekdayAndWithShortMonths) {
  struct Row {
    QLocale locale;
    const char* date;  // 1 March 2025
  };
  const Row rows[] = {
      {QLocale(QLocale::English, QLocale::UnitedStates), "Mar 1, 2025"},
      {QLocale(QLocale::English, QLocale::UnitedKingdom), "1 Mar 2025"},
      {QLocale(QLocale::German, QLocale::Germany), "1. März 2025"},
      {QLocale(QLocale::Spanish, QLocale::Spain), "1 de mar de 2025"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale.name().toStdString());
    const QString format = AccountPaneController::mediumDateFormat(row.locale);
    EXPECT_FALSE(format.contains("ddd")) << format.toStdString();
    EXPECT_EQ(row.locale.toString(QDate(2025, 3, 1), format), QString::fromUtf8(row.date));
  }
}

// state and settings are references into f.state, bound when the fixture is built; f is declared
// first so they are valid.
class AccountPaneTest : public ::testing::Test {
 protected:
  test::FakeServicesState f;
  AppState& state = *f.state;
  AppSettings& settings = f.state->settings();

  std::unique_ptr<test::QmlView> open() {
    return std::make_unique<test::QmlView>(
        "settings/account/AccountPane.qml", QVariantMap{{"appState", QVariant::fromValue(f.state.get())}}, QSize(720, 900));
  }
  static QString text(test::QmlView& view, const char* name) {
    const QQuickItem* it = test::anyItem(view, name);
    return it ? it->property("text").toString() : QString();
  }
  // An item counts as shown only when its width and height are positive and no item on its parent
  // chain is invisible.
  static bool shown(test::QmlView& view, const char* name) {
    const QQuickItem* it = test::anyItem(view, name);
    if (!it || it->width() <= 0 || it->height() <= 0) return false;
    for (; it; it = it->parentItem()) {
      if (!it->isVisible()) return false;
    }
    return true;
  }
  // An ASSERT failure here leaves only this helper, so the click is skipped while the test goes on
  // with the failure recorded.
  static void click(test::QmlView& view, const char* name) {
    ASSERT_TRUE(shown(view, name)) << name << " is not on screen";
    test::clickItem(view, name);
  }
  // The session-token field's text input, given focus as a click gives it.
  static QQuickItem* focusField(test::QmlView& view, const char* field) {
    // Starts from the first descendant with an empty object name, then prefers a direct child that
    // is a QQuickTextInput. Clicking it gives focus the way a user's click does.
    QQuickItem* input = test::findItem(test::anyItem(view, field), QString());
    for (QQuickItem* child : test::anyItem(view, field)->childItems()) {
      if (child->inherits("QQuickTextInput")) input = child;
    }
    test::clickItem(view, input);
    EXPECT_TRUE(input && input->hasActiveFocus());
    return input;
  }
  // The signed-in items and the signed-out items must be shown in exactly opposite cases.
  void expectSignedIn(test::QmlView& view, bool signedIn) {
    EXPECT_EQ(shown(view, "signedInPill"), signedIn);
    EXPECT_EQ(shown(view, "signOutButton"), signedIn);
    EXPECT_EQ(shown(view, "signInAgainButton"), signedIn);
    EXPECT_EQ(shown(view, "signedInNote"), signedIn);
    EXPECT_EQ(shown(view, "signInButton"), !signedIn);
    EXPECT_EQ(shown(view, "signedOutNote"), !signedIn);
  }
};

// A fresh state shows the annual cycle, no subscription and a quota of 200 with nothing used. The
// dashboard button is disabled, and clicking it opens nothing.
TEST_F(AccountPaneTest, ANewStateShowsThePlanAsCreatedAndNoAccount) {
  auto view = open();
  EXPECT_EQ(text(*view, "planName"), "Zorvane");
  EXPECT_EQ(text(*view, "statusLine"), "ANNUAL \u00B7 NOT SUBSCRIBED");
  EXPECT_EQ(text(*view, "subscriptionText"), "NOT SUBSCRIBED");
  EXPECT_EQ(test::anyItem(*view, "subscriptionText")->property("color").value<QColor>().rgba(), Palette::inkMuted().rgba());
  EXPECT_EQ(text(*view, "minutesText"), "0 / 200 min");
  EXPECT_EQ(test::anyItem(*view, "usageFill")->width(), 0);
  EXPECT_EQ(text(*view, "emailText"), "Not signed in");
  EXPECT_EQ(text(*view, "renewsText"), "\u2014");
  EXPECT_FALSE(test::anyItem(*view, "dashboardButton")->isEnabled());
  test::clickItem(*view, "dashboardButton");
  EXPECT_TRUE(f.env.urlOpener.opened.empty());
  expectSignedIn(*view, false);
}

// The fill fraction is clamped to 0..1 and is 0 when the quota is 0 or below, while the text shows
// the raw numbers. For example, 300 of 200 fills the track and 50 of 0 leaves it empty. The fill
// width must equal the track width times the fraction, and it never starts left of the track.
TEST_F(AccountPaneTest, TheUsageBarStaysInsideItsTrackWhileTheMinutesShowTheTruth) {
  struct Row {
    int used;
    int quota;
    double fill;
    const char* minutes;
  };
  const Row rows[] = {
      {-5, 200, 0, "-5 / 200 min"},   {0, 200, 0, "0 / 200 min"},     {100, 200, 0.5, "100 / 200 min"},
      {200, 200, 1, "200 / 200 min"}, {300, 200, 1, "300 / 200 min"}, {50, 0, 0, "50 / 0 min"},
      {50, -10, 0, "50 / -10 min"},
  };
  auto view = open();
  const QQuickItem* track = test::anyItem(*view, "usageTrack");
  const QQuickItem* fill = test::anyItem(*view, "usageFill");
  ASSERT_GT(track->width(), 100);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.minutes);
    EXPECT_EQ(AccountPaneController::agentSpeechFraction(row.used, row.quota), row.fill);
    state.setMinutesQuota(row.quota);
    state.setMinutesUsed(row.used);
    EXPECT_EQ(text(*view, "minutesText"), row.minutes);
    EXPECT_EQ(fill->width(), track->width() * row.fill);
    EXPECT_GE(fill->x(), 0);
  }
}

// The subscription pill is alert red at about 10% opacity. The renewal text is compared with
// renewsText in the default locale and the system zone, so the test holds on any machine.
TEST_F(AccountPaneTest, ThePlanCardAndRowsRedrawWhenTheStateChanges) {
  auto view = open();
  state.setPlan("Pro");
  state.setCycle("monthly");
  state.setSubscription(Subscription::expired);
  EXPECT_EQ(text(*view, "planName"), "Pro");
  EXPECT_EQ(text(*view, "statusLine"), "MONTHLY \u00B7 EXPIRED");
  EXPECT_EQ(text(*view, "subscriptionText"), "EXPIRED");
  const QColor pill = test::anyItem(*view, "subscriptionPill")->property("color").value<QColor>();
  EXPECT_EQ(pill.rgb(), Palette::alertRed().rgb());
  EXPECT_NEAR(pill.alphaF(), 0.1, 0.01);

  const QDateTime renews(QDate(2026, 7, 14), QTime(12, 0), Qt::UTC);
  state.setRenewsOn(renews);
  EXPECT_EQ(text(*view, "renewsText"), AccountPaneController::renewsText(renews, QLocale(), QTimeZone::systemTimeZone()));
  EXPECT_NE(text(*view, "renewsText"), "\u2014");
}

// An account email alone enables the dashboard, even with an empty session token.
TEST_F(AccountPaneTest, AnEmailEnablesTheDashboardEvenAfterSignOut) {
  state.setAccountEmail("ada@example.com");
  settings.setSessionToken("");
  auto view = open();
  EXPECT_EQ(text(*view, "emailText"), "ada@example.com");
  ASSERT_TRUE(test::anyItem(*view, "dashboardButton")->isEnabled());
  click(*view, "dashboardButton");
  ASSERT_EQ(f.env.urlOpener.opened.size(), 1u);
  EXPECT_EQ(f.env.urlOpener.opened[0], QUrl("https://zorvane.app/dashboard"));
}

// A ws backend on port 4000 leads to an http login page on the same host at port 3000, with the
// desktop and redirect query. The sign-in then waits for its answer, and no error is shown.
TEST_F(AccountPaneTest, SignInOpensTheLoginPageOfTheBackendsWebSite) {
  settings.setBackendURL("ws://localhost:4000");
  auto view = open();
  click(*view, "signInButton");
  ASSERT_EQ(f.env.urlOpener.opened.size(), 1u);
  const QUrl page = f.env.urlOpener.opened[0];
  EXPECT_EQ(page.scheme(), "http");
  EXPECT_EQ(page.host(), "localhost");
  EXPECT_EQ(page.port(), 3000);
  EXPECT_EQ(page.path(), "/login");
  EXPECT_EQ(page.query(), "desktop=1&redirect=/dashboard");
  EXPECT_TRUE(state.signIn().isPending());
  EXPECT_FALSE(shown(*view, "pageError"));
}

// With a file URL nothing opens, the sign-in does not wait, and the error names the unsupported
// scheme. After switching to wss, the same open view succeeds and hides the error, so the backend
// is read at click time.
TEST_F(AccountPaneTest, ABackendOfAnotherSchemeOpensNothingAndSaysSo) {
  settings.setBackendURL("file:///tmp/login");
  auto view = open();
  click(*view, "signInButton");
  EXPECT_TRUE(f.env.urlOpener.opened.empty());
  EXPECT_FALSE(state.signIn().isPending());
  ASSERT_TRUE(shown(*view, "pageError"));
  EXPECT_EQ(text(*view, "pageError"), QString::fromLatin1(SignIn::kUnsupportedScheme));

  settings.setBackendURL("wss://api.example.com");
  click(*view, "signInButton");
  EXPECT_EQ(f.env.urlOpener.opened.size(), 1u);
  EXPECT_FALSE(shown(*view, "pageError"));
}

// A token of only a space counts as signed in. Signing in again opens the page but keeps the old
// token. Signing out stores an empty string and keeps the refresh token, the expiry and the email,
// so the dashboard stays enabled.
TEST_F(AccountPaneTest, AnyTokenIsSignedInAndSignOutClearsOnlyTheToken) {
  settings.setSessionToken(" ");
  settings.setRefreshToken("r1");
  settings.setSessionExpiresAt(1234);
  state.setAccountEmail("ada@example.com");
  auto view = open();
  expectSignedIn(*view, true);

  click(*view, "signInAgainButton");
  EXPECT_EQ(f.env.urlOpener.opened.size(), 1u);
  EXPECT_EQ(settings.sessionToken(), " ") << "kept until the link replaces it";

  click(*view, "signOutButton");
  expectSignedIn(*view, false);
  EXPECT_EQ(f.env.defaults.string(AppSettings::keySessionToken), QString("")) << "the empty string is stored";
  EXPECT_EQ(settings.refreshToken(), "r1");
  EXPECT_EQ(settings.sessionExpiresAt(), 1234);
  EXPECT_EQ(text(*view, "emailText"), "ada@example.com");
  EXPECT_TRUE(test::anyItem(*view, "dashboardButton")->isEnabled());
}

// The developer fields stay hidden until toggled open. Every keystroke in the token field is
// written at once to the settings and to the stored defaults: typing "a" signs in and Backspace
// signs out. Show/Hide changes only the echo mode, never the text. In the backend field, End and
// then Space append a space that is stored untrimmed.
TEST_F(AccountPaneTest, TheDeveloperFieldsWriteEveryEditAndShowOnlyChangesTheMask) {
  auto view = open();
  EXPECT_FALSE(shown(*view, "developerFields")) << "collapsed at first";
  click(*view, "developerOptionsToggle");
  ASSERT_TRUE(shown(*view, "developerFields"));

  QQuickItem* token = focusField(*view, "tokenField");
  QTest::keyClick(&view->window(), Qt::Key_A);
  EXPECT_EQ(settings.sessionToken(), "a");
  EXPECT_EQ(f.env.defaults.string(AppSettings::keySessionToken), QString("a"));
  expectSignedIn(*view, true);
  QTest::keyClick(&view->window(), Qt::Key_Backspace);
  EXPECT_EQ(settings.sessionToken(), "");
  expectSignedIn(*view, false);

  for (Qt::Key key : {Qt::Key_T, Qt::Key_O, Qt::Key_K}) QTest::keyClick(&view->window(), key);
  EXPECT_EQ(token->property("echoMode").toInt(), 2) << "masked";  // TextInput.Password
  EXPECT_EQ(text(*view, "revealButton"), "Show");
  click(*view, "revealButton");
  EXPECT_EQ(token->property("echoMode").toInt(), 0) << "in clear";  // TextInput.Normal
  EXPECT_EQ(text(*view, "revealButton"), "Hide");
  EXPECT_EQ(token->property("text").toString(), "tok");
  EXPECT_EQ(settings.sessionToken(), "tok");
  click(*view, "revealButton");
  EXPECT_EQ(token->property("echoMode").toInt(), 2);

  const QString before = settings.backendURL();
  focusField(*view, "backendField");
  QTest::keyClick(&view->window(), Qt::Key_End);
  QTest::keyClick(&view->window(), Qt::Key_Space);
  EXPECT_EQ(settings.backendURL(), before + " ") << "written as typed, untrimmed";
  EXPECT_EQ(f.env.defaults.string(AppSettings::keyBackendURL), before + " ");
}

// A refresh answer for the session the user just signed out of must not sign them back in,
// whether the request was already sent or only decided on when "Sign out" was clicked.
TEST_F(AccountPaneTest, SignOutWhileATokenRefreshIsUnderWayLeavesTheUserSignedOut) {
  // Each case builds its own FakeServicesState, so the two runs share no server, settings or
  // refresher.
  for (const bool requestSent : {true, false}) {
    SCOPED_TRACE(requestSent ? "request sent" : "refresh decided, request not yet sent");
    test::FakeServicesState g;
    AppSettings& s = g.state->settings();
    // The token carries an email claim and expires 100 seconds from the fake clock's now, so the
    // refresher's tick decides to refresh.
    s.setSessionToken(test::makeJwt({{"email", "ada@example.com"}}));
    s.setRefreshToken("r1");
    s.setSessionExpiresAt(g.env.clock.now() + 100);
    LoopbackHttpServer::Answer answer =
        LoopbackHttpServer::json(200, R"({"access_token":"fresh","refresh_token":"r2","expires_at":9999999999})");
    // A held answer is not sent until releaseHeld, which keeps the refresh in flight while the
    // user signs out.
    answer.delayMs = LoopbackHttpServer::kHeld;
    g.env.server.enqueue(answer);
    test::QmlView view("settings/account/AccountPane.qml", {{"appState", QVariant::fromValue(g.state.get())}}, QSize(720, 900));

    TokenRefresher& refresher = g.state->tokenRefresher();
    // One tick starts the refresh; the test asserts it is in flight before signing out.
    refresher.tick();
    ASSERT_TRUE(refresher.inFlight());
    if (requestSent) {
      // In the sent case, the test waits up to 5 s for the request to reach the server, then
      // clicks Sign out with the mouse.
      ASSERT_TRUE(QTest::qWaitFor([&] { return g.env.server.requests().size() == 1; }, 5000));
      click(view, "signOutButton");
    } else {
      // The button's own signal, so that no event runs between the check and the sign-out.
      QMetaObject::invokeMethod(test::anyItem(view, "signOutButton"), "clicked");
    }
    // Sign-out must clear the session token at once, whichever case ran.
    ASSERT_EQ(s.sessionToken(), "");
    // Either the refresh gives up or its request reaches the server; then the server answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !refresher.inFlight() || !g.env.server.requests().empty(); }, 5000));
    g.env.server.releaseHeld();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !refresher.inFlight(); }, 5000));
    // A short extra wait lets queued handlers of the reply run before the checks.
    QTest::qWait(20);

    // The session token stays empty in memory and in storage, and the refresh token is still r1,
    // not the r2 from the answer.
    EXPECT_EQ(s.sessionToken(), "");
    EXPECT_EQ(g.env.defaults.string(AppSettings::keySessionToken), QString(""));
    EXPECT_EQ(s.refreshToken(), "r1");
    // The view must still show the signed-out items after the refresh has finished.
    expectSignedIn(view, false);
  }
}

}  // namespace
}  // namespace zv
