/*
 * Checks two things: how claims are read from a token's payload segment, and how sign-in links are
 * handled. Each link test builds an AppState over a test environment that already holds an earlier
 * session. It then opens the sign-in page or not, hands SignIn a link, and checks which path the
 * link took. An accepted link stores the tokens and e-mail, brings the popover forward and starts
 * the session with two requests. A refused, ignored or late link leaves the earlier session as it
 * was. Every path is also checked to keep tokens out of the log, and beginSignIn is checked to
 * turn each backend address into the web page it opens, or into none.
 */
#include "core/SignIn.h"

#include "core/AppState.h"
#include "tests/support/Jwt.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnvironment.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace zv {
namespace {

using test::makeJwt;

// The category the sign-in code logs under; only lines in it are compared, so other components'
// logging can't upset the checks.
const QString kCategory = QStringLiteral("dev.kelmor.zorvane.SignIn");

// Unpadded base64url, the encoding of token segments, used here to build payloads by hand.
QString b64url(const QByteArray& bytes) {
  return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

TEST(Jwt, ClaimsAreReadFromThePayloadOnly) {
  struct Row {
    const char* name;
    QString token;
    std::optional<QString> email;
    std::optional<double> exp;
  };
  const QString payload = b64url(R"({"email":"a@x.test","exp":1800000000})");
  // The e-mail falls back to user_metadata.email when the top-level one is empty or null. A
  // non-string e-mail gives none, and exp counts only as a JSON number, fractions kept. Empty
  // segments are dropped before the payload is picked, and a single segment yields nothing.
  const Row rows[] = {
      {"top-level claims", makeJwt({{"email", "a@x.test"}, {"exp", 1800000000}}), "a@x.test", 1800000000},
      {"empty e-mail falls through to user_metadata",
       makeJwt({{"email", ""}, {"user_metadata", QJsonObject{{"email", "in@x.test"}}}}), "in@x.test", {}},
      {"null e-mail falls through", makeJwt({{"email", QJsonValue()}, {"user_metadata", QJsonObject{{"email", "in@x.test"}}}}),
       "in@x.test", {}},
      {"numeric e-mail and no metadata", makeJwt({{"email", 5}}), {}, {}},
      {"metadata that is not an object", makeJwt({{"user_metadata", "in@x.test"}}), {}, {}},
      {"empty metadata e-mail", makeJwt({{"user_metadata", QJsonObject{{"email", ""}}}}), {}, {}},
      {"fractional exp", makeJwt({{"exp", 1.5}}), {}, 1.5},
      {"exp as a string of digits", makeJwt({{"exp", "1800000000"}}), {}, {}},
      {"exp null", makeJwt({{"exp", QJsonValue()}}), {}, {}},
      {"two segments", "h." + payload, "a@x.test", 1800000000},
      {"empty segments dropped", "h.." + payload + ".", "a@x.test", 1800000000},
      {"one segment", payload, {}, {}},
      {"leading dot and one segment", "." + payload, {}, {}},
      {"length leaving a remainder of 1", "h." + payload + "A.s", {}, {}},
      {"outside the alphabet", "h.eyJ*IjoxfQ.s", {}, {}},
      {"padding inside", "h.ey=hIjoxfQ.s", {}, {}},
      {"not JSON", "h." + b64url("not json") + ".s", {}, {}},
      {"a JSON array", "h." + b64url("[1]") + ".s", {}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(jwtEmail(row.token), row.email);
    EXPECT_EQ(jwtExpiry(row.token), row.exp);
  }

  // base64url's "-" and "_" stand for "+" and "/".
  const QString urlSafe = makeJwt({{"email", "a?>>~@x.test"}});
  ASSERT_TRUE(urlSafe.contains('-') || urlSafe.contains('_'));
  EXPECT_EQ(jwtEmail(urlSafe), "a?>>~@x.test");
}

// The four paths a link can take, each checked by its own branch below.
enum class Outcome { accepted, refused, ignored, unknownHost };

// A state holding an earlier session, so that a link that changes nothing can be seen to, with
// the sign-in page opened (a link is taken only then) unless asked otherwise.
class SignInFixture {
 public:
  test::TestEnvironment e;
  AppState state{e.env()};
  // Counts showPopover emissions; expectUnchanged requires none.
  QSignalSpy popover{&state.signIn(), &SignIn::showPopover};

  // The earlier session's values are distinct, with expiry 42, so any write by a rejected link
  // shows up in expectUnchanged.
  explicit SignInFixture(bool openPage = true) {
    state.settings().setSessionToken("old.session");
    state.settings().setRefreshToken("old-refresh");
    state.settings().setSessionExpiresAt(42);
    state.setAccountEmail(QString("old@x.test"));
    if (openPage) state.signIn().beginSignIn();
  }

  // Unchanged also means no popover and no HTTP request: a rejected link must not start a session.
  void expectUnchanged() const {
    EXPECT_EQ(state.settings().sessionToken(), "old.session");
    EXPECT_EQ(state.settings().refreshToken(), "old-refresh");
    EXPECT_EQ(state.settings().sessionExpiresAt(), 42);
    EXPECT_EQ(state.accountEmail(), "old@x.test");
    EXPECT_EQ(popover.size(), 0);
    EXPECT_TRUE(e.http.requests().empty());
  }
};

TEST(SignIn, DeepLinks) {
  const QString jwt = makeJwt({{"email", "ann@x.test"}, {"exp", 1800000000}});
  const QString noExp = makeJwt({{"sub", "1"}});
  struct Row {
    const char* name;
    QString link;
    Outcome outcome;
    QString token = {};
    QString refresh = {};
    double expiry = 0;
    const char* hostLogged = "";
  };
  const QString base = "zorvane://signed-in?jwt=" + jwt;
  // exp must parse as a whole number, fractions allowed. Otherwise (12abc, a leading space, empty,
  // nan) the token's exp claim is used, or 0 without one. Plus signs stay literal while escapes
  // decode, and only the first jwt counts. The scheme must match exactly in lower case, and the
  // host in its exact case.
  const Row rows[] = {
      {"all three items", base + "&refresh=r1&exp=1750000000", Outcome::accepted, jwt, "r1", 1750000000},
      {"fractional exp", base + "&refresh=r1&exp=1750000000.5", Outcome::accepted, jwt, "r1", 1750000000.5},
      {"no refresh", base + "&exp=1750000000", Outcome::accepted, jwt, "", 1750000000},
      {"refresh without a value", base + "&refresh&exp=7", Outcome::accepted, jwt, "", 7},
      {"no exp: the token's claim", base + "&refresh=r1", Outcome::accepted, jwt, "r1", 1800000000},
      {"exp with trailing letters", base + "&exp=12abc", Outcome::accepted, jwt, "", 1800000000},
      {"exp with a leading space", base + "&exp=%2012", Outcome::accepted, jwt, "", 1800000000},
      {"empty exp", base + "&exp=", Outcome::accepted, jwt, "", 1800000000},
      {"exp nan", base + "&exp=nan", Outcome::accepted, jwt, "", 1800000000},
      {"bad exp and no claim", "zorvane://signed-in?jwt=" + noExp + "&exp=soon", Outcome::accepted, noExp, "", 0},
      {"a token that is not a JWT", "zorvane://signed-in?jwt=opaque&refresh=r", Outcome::accepted, "opaque", "r", 0},
      {"plus stays plus, escapes decode", "zorvane://signed-in?jwt=a+b%2Bc&refresh=%2F", Outcome::accepted, "a+b+c", "/"},
      {"the first jwt counts", base + "&jwt=second", Outcome::accepted, jwt, "", 1800000000},
      {"port and fragment", "zorvane://signed-in:9/x?jwt=opaque#frag", Outcome::accepted, "opaque", "", 0},
      {"refresh but no jwt", "zorvane://signed-in?refresh=r1&exp=5", Outcome::refused},
      {"empty jwt", "zorvane://signed-in?jwt=&refresh=r1", Outcome::refused},
      {"jwt without a value", "zorvane://signed-in?jwt&refresh=r1", Outcome::refused},
      {"no query", "zorvane://signed-in", Outcome::refused},
      {"empty query", "zorvane://signed-in?", Outcome::refused},
      {"a token with a line break", "zorvane://signed-in?jwt=" + jwt + "%0A.x&refresh=r", Outcome::refused},
      {"a token with a carriage return", "zorvane://signed-in?jwt=abc%0D", Outcome::refused},
      {"broken percent-encoding", "zorvane://signed-in?jwt=ab%zz", Outcome::refused},
      {"wrong scheme", "https://signed-in?jwt=" + jwt, Outcome::ignored},
      {"scheme in capitals", "ZORVANE://signed-in?jwt=" + jwt, Outcome::ignored},
      {"no scheme", "signed-in?jwt=" + jwt, Outcome::ignored},
      {"wrong host", "zorvane://signed-out?jwt=" + jwt, Outcome::unknownHost, {}, {}, 0, "signed-out"},
      {"host in another case", "zorvane://Signed-In?jwt=" + jwt, Outcome::unknownHost, {}, {}, 0, "Signed-In"},
      {"no host", "zorvane:signed-in?jwt=" + jwt, Outcome::unknownHost, {}, {}, 0, "nil"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    SignInFixture f;
    f.state.signIn().handleDeepLink(row.link);
    // Only lines in the sign-in category are kept, in order.
    const auto signInLines = [&] {
      QStringList lines;
      for (const auto& l : log.lines())
        if (l.category == kCategory) lines << l.message;
      return lines;
    }();
    switch (row.outcome) {
      case Outcome::accepted:
        EXPECT_EQ(f.state.settings().sessionToken(), row.token);
        EXPECT_EQ(f.state.settings().refreshToken(), row.refresh);
        EXPECT_EQ(f.state.settings().sessionExpiresAt(), row.expiry);
        // The e-mail always follows the new token's claim, including none when the token has no
        // claim.
        EXPECT_EQ(f.state.accountEmail(), jwtEmail(row.token));
        EXPECT_FALSE(f.state.signIn().lastError());
        EXPECT_EQ(signInLines, QStringList{"signed in via deep-link"});
        EXPECT_EQ(f.popover.size(), 1);
        // The session starts: its plan is fetched, and its voices with the new token.
        ASSERT_EQ(f.e.http.requests().size(), 2u);
        EXPECT_TRUE(f.e.http.requests()[0].url.path().endsWith("/api/plan"));
        EXPECT_TRUE(f.e.http.requests()[1].url.path().endsWith("/api/voice-clone"));
        EXPECT_TRUE(std::any_of(f.e.http.requests()[1].headers.begin(), f.e.http.requests()[1].headers.end(),
                                [&](const auto& h) { return h.second == "Bearer " + row.token.toUtf8(); }));
        break;
      case Outcome::refused:
        f.expectUnchanged();
        EXPECT_EQ(f.state.signIn().lastError(), "Sign-in link missing token");
        EXPECT_TRUE(signInLines.isEmpty());
        break;
      case Outcome::ignored:
        f.expectUnchanged();
        EXPECT_FALSE(f.state.signIn().lastError());
        EXPECT_TRUE(signInLines.isEmpty());
        break;
      case Outcome::unknownHost:
        f.expectUnchanged();
        EXPECT_FALSE(f.state.signIn().lastError());
        EXPECT_EQ(signInLines, QStringList{QString("unknown URL host: ") + row.hostLogged});
        break;
    }
    // Checked on every path, including rejections: the token never appears in the log.
    EXPECT_FALSE(log.text().contains(jwt)) << "a token went into the log";
  }
}

TEST(SignIn, AnAcceptedLinkClearsTheLastErrorAndTheEmailFollowsTheToken) {
  SignInFixture f;
  f.state.signIn().handleDeepLink("zorvane://signed-in?refresh=r");
  ASSERT_TRUE(f.state.signIn().lastError());
  f.state.signIn().handleDeepLink("zorvane://signed-in?jwt=opaque");
  EXPECT_FALSE(f.state.signIn().lastError());
  // The refused link set an error, which the accepted one clears. The opaque token has no claim,
  // so the e-mail becomes absent instead of keeping the old address.
  EXPECT_FALSE(f.state.accountEmail());  // no claim: absent, not the old address
  EXPECT_EQ(f.state.settings().sessionToken(), "opaque");
}

TEST(SignIn, ALinkIsTakenOnlyWhileASignInOpenedHereIsPending) {
  const QString link = "zorvane://signed-in?jwt=" + makeJwt({{"email", "ann@x.test"}}) + "&refresh=r1";
  struct Row {
    const char* name;
    std::function<void(SignInFixture&)> before;  // after the fixture opened the page, or not
    bool openPage;
    bool accepted;
  };
  // The wait lasts under 15 minutes: 899.5 s is accepted, 900 s is not, and a clock set back
  // counts as not pending. Opening again restarts the wait, a refused link leaves it pending, and
  // an accepted link ends it.
  const Row rows[] = {
      {"page opened", [](SignInFixture&) {}, true, true},
      {"no page opened", [](SignInFixture&) {}, false, false},
      {"just before 15 minutes", [](SignInFixture& f) { f.e.clock.advance(15 * 60 - 0.5); }, true, true},
      {"15 minutes later", [](SignInFixture& f) { f.e.clock.advance(15 * 60); }, true, false},
      {"a day later", [](SignInFixture& f) { f.e.clock.advance(86400); }, true, false},
      {"clock set back", [](SignInFixture& f) { f.e.clock.advance(-60); }, true, false},
      {"opened again restarts the wait",
       [](SignInFixture& f) {
         f.e.clock.advance(14 * 60);
         f.state.signIn().beginSignIn();
         f.e.clock.advance(14 * 60);
       },
       true, true},
      {"a refused link keeps it pending",
       [](SignInFixture& f) {
         f.state.signIn().handleDeepLink("zorvane://signed-in?refresh=r");
         ASSERT_TRUE(f.state.signIn().lastError());
       },
       true, true},
      {"a first link was accepted",
       [](SignInFixture& f) { f.state.signIn().handleDeepLink("zorvane://signed-in?jwt=first.link&refresh=r0"); }, true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SignInFixture f(row.openPage);
    row.before(f);
    const QString tokenBefore = f.state.settings().sessionToken();
    const auto popoversBefore = f.popover.size();
    test::LogCapture log;
    f.state.signIn().handleDeepLink(link);
    // Whatever the row, no sign-in is pending after the link: it was either used up or was never
    // pending.
    EXPECT_EQ(f.state.signIn().isPending(), false);
    if (row.accepted) {
      EXPECT_EQ(f.state.settings().refreshToken(), "r1");
      EXPECT_EQ(f.state.accountEmail(), "ann@x.test");
      EXPECT_EQ(f.popover.size(), popoversBefore + 1);
    } else {
      EXPECT_EQ(f.state.settings().sessionToken(), tokenBefore);
      EXPECT_NE(f.state.settings().refreshToken(), "r1");
      EXPECT_NE(f.state.accountEmail(), "ann@x.test");
      EXPECT_TRUE(log.contains("sign-in link ignored: no sign-in opened by this application is pending", kCategory));
    }
    // A link that came too late is not dropped in silence: the popover comes forward and says so.
    EXPECT_EQ(f.state.signIn().linkExpired(), !row.accepted);
    // Every link brings the popover forward once; when the link is rejected, the popover shows the
    // expired notice.
    EXPECT_EQ(f.popover.size(), popoversBefore + 1);
    EXPECT_FALSE(log.text().contains("jwt=")) << "a token went into the log";
  }
}

TEST(SignIn, TheExpiredLinkNoticeLastsUntilSeenOrTheNextSignIn) {
  const QString link = "zorvane://signed-in?jwt=opaque&refresh=r1";
  struct Row {
    const char* name;
    std::function<void(SignInFixture&)> then;
  };
  const Row rows[] = {
      {"the popover closed", [](SignInFixture& f) { f.state.signIn().dismissLinkExpired(); }},
      {"a new sign-in opened", [](SignInFixture& f) { f.state.signIn().beginSignIn(); }},
      {"a new sign-in whose link is accepted", [&](SignInFixture& f) {
         f.state.signIn().beginSignIn();
         f.state.signIn().handleDeepLink(link);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SignInFixture f(false);
    QSignalSpy changed(&f.state.signIn(), &SignIn::linkExpiredChanged);
    // Two late links raise the notice only once, so the change signal fires once; dismissing it or
    // opening a new sign-in clears it with one more change.
    f.state.signIn().handleDeepLink(link);
    f.state.signIn().handleDeepLink(link);
    EXPECT_TRUE(f.state.signIn().linkExpired());
    EXPECT_EQ(changed.size(), 1);
    row.then(f);
    EXPECT_FALSE(f.state.signIn().linkExpired());
    EXPECT_EQ(changed.size(), 2);
  }
}

TEST(SignIn, OnlyAWebPageIsOpenedForSignIn) {
  struct Row {
    const char* backend;
    const char* opened;  // empty: nothing
    bool saysSo;
  };
  // Only web addresses open a page: wss and ws map to https and http, schemes are lowercased, and
  // a local ws address on port 4000 opens port 3000. Other schemes open nothing and set the
  // unsupported-scheme message. An address that doesn't parse opens nothing and says nothing.
  const Row rows[] = {
      {"wss://api.x.test", "https://api.x.test/login?desktop=1&redirect=/dashboard", false},
      {"ws://localhost:4000", "http://localhost:3000/login?desktop=1&redirect=/dashboard", false},
      {"https://api.x.test", "https://api.x.test/login?desktop=1&redirect=/dashboard", false},
      {"HTTP://api.x.test", "http://api.x.test/login?desktop=1&redirect=/dashboard", false},
      {"file:///etc/passwd", "", true},
      {"ftp://api.x.test", "", true},
      {"javascript:alert(1)", "", true},
      {"ws://bad host:4000", "", false},  // not an address at all: nothing to say about its scheme
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.backend);
    test::TestEnvironment e;
    AppState state(e.env());
    QSignalSpy pageError(&state.signIn(), &SignIn::pageErrorChanged);
    state.settings().setBackendURL(row.backend);
    state.signIn().beginSignIn();
    if (*row.opened) {
      ASSERT_EQ(e.urlOpener.opened.size(), 1u);
      EXPECT_EQ(e.urlOpener.opened[0].toString(QUrl::FullyEncoded), row.opened);
    } else {
      EXPECT_TRUE(e.urlOpener.opened.empty());
    }
    EXPECT_EQ(state.signIn().pageError(), row.saysSo ? QString(SignIn::kUnsupportedScheme) : QString());
    EXPECT_EQ(pageError.size(), row.saysSo ? 1 : 0);
    // Nothing opened, nothing pending.
    EXPECT_EQ(state.signIn().isPending(), *row.opened != '\0');

    // A good address afterwards opens the page and clears the message.
    state.settings().setBackendURL("wss://api.x.test");
    state.signIn().beginSignIn();
    EXPECT_TRUE(state.signIn().pageError().isEmpty());
    EXPECT_TRUE(state.signIn().isPending());
  }
}

TEST(SignIn, TheSignInPageOpensInTheBrowser) {
  test::TestEnvironment e;
  AppState state(e.env());
  state.settings().setBackendURL("ws://localhost:4000");
  state.signIn().beginSignIn();
  ASSERT_EQ(e.urlOpener.opened.size(), 1u);
  EXPECT_EQ(e.urlOpener.opened[0].toString(QUrl::FullyEncoded),
            "http://localhost:3000/login?desktop=1&redirect=/dashboard");

  // An address that doesn't parse opens no second page; the first stays the only one.
  state.settings().setBackendURL("ws://bad host:4000");
  state.signIn().beginSignIn();
  EXPECT_EQ(e.urlOpener.opened.size(), 1u);
}

}  // namespace
}  // namespace zv
