/*
 * Drives the menubar popover's QML view over a real AppState built from a test environment and
 * checks what the view shows and what it sends. The fixture's open() stores a session token in the
 * environment's defaults, builds a fresh AppState from them and hands that state to a new view.
 * Each test or table row therefore starts from the token it names, then acts on the state, the
 * window or the buttons.
 */
#include "core/AppState.h"
#include "core/SignIn.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

class PopoverViewTest : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  std::unique_ptr<AppState> state;

  // The view keeps a raw pointer to `state`, and the next call replaces `state`, so a view from an
  // earlier call must be gone before opening again; each loop here drops its view at the end of
  // the row.
  std::unique_ptr<test::QmlView> open(const QString& token) {
    e.defaults.setString(AppSettings::keySessionToken, token);
    state = std::make_unique<AppState>(e.env());
    return std::make_unique<test::QmlView>("popover/MenubarPopoverView.qml",
                                           QVariantMap{{"appState", QVariant::fromValue(state.get())}});
  }
};

TEST_F(PopoverViewTest, TheSignInCardShowsWhileNoTokenIsStored) {
  struct Row {
    const char* name;
    QString token;
    bool card;
  };
  // Only the empty string shows the card: three spaces already count as a stored token. The quit
  // button shows in every row.
  const Row rows[] = {{"no token", "", true}, {"spaces count as a token", "   ", false}, {"a token", "a.b.c", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto view = open(row.token);
    EXPECT_EQ(view->isShown("signInCard"), row.card);
    EXPECT_TRUE(view->isShown("quitButton"));
  }

  // Signing out while the popover is open brings the card back; a stored token takes it away.
  auto view = open("a.b.c");
  // Changes made through the state's settings must reach the open view without reopening it.
  state->settings().setSessionToken("");
  EXPECT_TRUE(view->isShown("signInCard"));
  state->settings().setSessionToken("x.y.z");
  EXPECT_FALSE(view->isShown("signInCard"));
}

// A sign-in link that came too late brings the card with a line saying so, also over a stored
// session; closing the popover ends the notice.
TEST_F(PopoverViewTest, ALateSignInLinkShowsTheCardWithAnExpiredLineUntilClosed) {
  for (const char* token : {"", "a.b.c"}) {
    // `*token` is the first character, so the empty string reads as signed out.
    SCOPED_TRACE(*token ? "signed in" : "signed out");
    auto view = open(token);
    EXPECT_FALSE(view->isShown("linkExpiredLine"));
    state->signIn().handleDeepLink("zorvane://signed-in?jwt=x.y.z");
    EXPECT_TRUE(view->isShown("signInCard"));
    EXPECT_TRUE(view->isShown("linkExpiredLine"));
    EXPECT_EQ(view->item("linkExpiredLine")->property("text").toString(),
              "That sign-in link has expired. Sign in again.");

    // Hiding the window is what clears the engine's expired flag. When the window shows again, the
    // card stays only if no token was stored, and the link has not changed the stored token.
    view->window().hide();
    EXPECT_FALSE(state->signIn().linkExpired());
    view->window().show();
    EXPECT_FALSE(view->isShown("linkExpiredLine"));
    EXPECT_EQ(view->isShown("signInCard"), !*token);
    EXPECT_EQ(state->settings().sessionToken(), token);
  }
}

// The frame is 360 wide with 18 of padding, so the card starts at (18, 18) and is 360 − 36 = 324
// wide.
TEST_F(PopoverViewTest, TheFrameKeepsItsWidthAndPadding) {
  auto view = open("");
  QQuickItem* card = view->item("signInCard");
  ASSERT_TRUE(card);
  EXPECT_EQ(view->root()->width(), 360);
  EXPECT_EQ(card->mapToScene({0, 0}), QPointF(18, 18));
  EXPECT_EQ(card->width(), 360 - 2 * 18);
  // The footer: 12 from the edges, under the divider.
  const QQuickItem* test = view->item("testButton");
  const QQuickItem* quit = view->item("quitButton");
  EXPECT_EQ(test->mapToScene({0, 0}).x(), 12);
  EXPECT_EQ(quit->mapToScene({quit->width(), 0}).x(), 360 - 12);
  // The footer starts more than 18 below the card's bottom, and the frame ends 8 below the quit
  // button.
  EXPECT_GT(test->mapToScene({0, 0}).y(), card->mapToScene({0, card->height()}).y() + 18);
  EXPECT_EQ(view->root()->height(), quit->mapToScene({0, quit->height()}).y() + 8);
}

TEST_F(PopoverViewTest, SignInOnlyOpensTheBrowser) {
  auto view = open("");
  view->click("signInButton");
  // Exactly one URL reaches the opener, and the card stays because no token was stored.
  ASSERT_EQ(e.urlOpener.opened.size(), 1u);
  EXPECT_TRUE(e.urlOpener.opened[0].toString().contains("/login"));
  EXPECT_TRUE(view->isShown("signInCard"));
}

TEST_F(PopoverViewTest, EachFooterButtonSendsItsOwnAction) {
  const char* const buttons[] = {"testButton", "settingsButton", "quitButton"};
  // A fresh view per button keeps every spy at zero before its click. The expected list is
  // one-hot: pressed 1 gives {0, 1, 0}.
  for (int pressed = 0; pressed < 3; ++pressed) {
    SCOPED_TRACE(buttons[pressed]);
    auto view = open("a.b.c");
    QSignalSpy selfTest(view->root(), SIGNAL(openSelfTest()));
    QSignalSpy settings(view->root(), SIGNAL(openSettings()));
    QSignalSpy quit(view->root(), SIGNAL(quit()));
    view->click(buttons[pressed]);
    EXPECT_EQ(QList<int>({int(selfTest.count()), int(settings.count()), int(quit.count())}),
              QList<int>({pressed == 0, pressed == 1, pressed == 2}));
  }
}

}  // namespace
}  // namespace zv
