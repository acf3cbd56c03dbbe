// The self-test window's view over a real engine: a loopback voice-proxy peer plays the service,
// scripted HTTP answers the voice list and a fake audio layer is the microphone.

#include "core/AppState.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/selftest/SelfTestRig.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/Palette.h"
#include "ui/selftest/SelfTestController.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Status = SelfTest::Status;
using Speaker = SelfTest::Turn::Speaker;
using Palette = ui::Palette;
using namespace std::chrono_literals;

// Each test gets an AppState over a test environment and a SelfTestRig, whose engine every view
// from open() shows. Members start in declaration order, so `e` is ready before `state` reads
// e.env(). Views come and go while the rig stays, so engine status and transcript carry over from
// one view to the next.
class SelfTestViewTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::QmlView> open() {
    return std::make_unique<test::QmlView>(
        "selftest/SelfTestView.qml",
        QVariantMap{{"appState", QVariant::fromValue(state.get())}, {"test", QVariant::fromValue(rig.test())}});
  }

  // A missing item yields an invalid QVariant, so the checks below fail by comparison instead of
  // dereferencing null.
  static QVariant property(const test::QmlView& view, const char* item, const char* name) {
    QQuickItem* it = view.item(item);
    return it ? it->property(name) : QVariant();
  }
  static QString badge(const test::QmlView& view) { return property(view, "badge", "text").toString(); }
  static QColor badgeColor(const test::QmlView& view) { return property(view, "badge", "tint").value<QColor>(); }
  static QString voiceLabel(const test::QmlView& view) { return property(view, "voiceLabel", "text").toString(); }

  // The voice menu's lines as shown: "✓" before a checked line, "—" for a separator.
  static QStringList menuLines(test::QmlView& view) {
    QStringList lines;
    const QQuickItem* column = view.item("voiceMenuItems");
    if (!column) return lines;
    for (const QQuickItem* line : column->childItems()) {
      if (!line->property("modelData").isValid()) continue;  // the repeater
      if (line->property("separator").toBool()) {
        lines << QStringLiteral("—");
        continue;
      }
      const QQuickItem* choice = line->childItems().value(1);  // after the separator's line
      // The "✓ " prefix carries a trailing space, matching lines such as "✓ Default (profile
      // voice)".
      lines << (choice->property("checked").toBool() ? QStringLiteral("✓ ") : QString()) +
                   choice->property("text").toString();
    }
    return lines;
  }

  // Rows of the transcript and lines of the menu are delegates, outside the view's object tree:
  // these look for an item in the window's item tree.
  static QQuickItem* visual(QQuickItem* from, const QString& name) {
    // The search is depth-first with parent before children, so the first item with the name wins.
    if (from->objectName() == name) return from;
    for (QQuickItem* child : from->childItems()) {
      if (QQuickItem* found = visual(child, name)) return found;
    }
    return nullptr;
  }
  // An item counts as on screen only with a positive size and every ancestor up to the root
  // visible.
  static bool onScreen(test::QmlView& view, const QString& name) {
    const QQuickItem* it = visual(view.window().contentItem(), name);
    if (!it || it->width() <= 0 || it->height() <= 0) return false;
    for (; it; it = it->parentItem()) {
      if (!it->isVisible()) return false;
    }
    return true;
  }
  static void tap(test::QmlView& view, const QString& name) {
    QTest::qWait(20);  // lines just rebuilt are laid out, the old ones gone
    QQuickItem* it = visual(view.window().contentItem(), name);
    // An ASSERT inside this void helper ends only the helper, so the calling test goes on after a
    // failed tap.
    ASSERT_TRUE(it && onScreen(view, name)) << name.toStdString() << " is not on screen";
    // Clicks the item's centre, mapped to window coordinates.
    QTest::mouseClick(&view.window(), Qt::LeftButton, {}, it->mapToScene({it->width() / 2, it->height() / 2}).toPoint());
  }
  // Until the meter's bar, animated, has the width.
  static bool meterSettlesAt(test::QmlView& view, double width) {
    // The bar animates, so its width is polled and matched within 0.1.
    return QTest::qWaitFor([&] { return std::abs(property(view, "meterBar", "width").toDouble() - width) < 0.1; }, 5000);
  }

  test::TestEnvironment e;
  std::unique_ptr<AppState> state = std::make_unique<AppState>(e.env());
  test::SelfTestRig rig;
};

// On first opening the window is 560 × 560, with an idle badge, an empty transcript and the meter
// at its grey 2-wide minimum. No voice list was scripted, so the menu holds only the checked
// profile line.
TEST_F(SelfTestViewTest, TheFirstOpeningBeforeTheVoicesArrive) {
  auto view = open();
  EXPECT_EQ(view->root()->width(), 560);
  EXPECT_EQ(view->root()->height(), 560);
  EXPECT_EQ(badge(*view), "IDLE");
  EXPECT_EQ(badgeColor(*view), Palette::inkMuted());
  EXPECT_EQ(voiceLabel(*view), "Default (profile)");
  EXPECT_TRUE(view->isShown("emptyState"));
  EXPECT_TRUE(view->isShown("startButton"));
  EXPECT_FALSE(view->isShown("stopButton"));
  EXPECT_FALSE(view->isShown("spinner"));
  EXPECT_EQ(property(*view, "meterBar", "width").toDouble(), 2);
  EXPECT_EQ(property(*view, "meterBar", "color").value<QColor>(), Palette::inkMuted());

  // Shown: the voice list is asked for once.
  ASSERT_EQ(rig.http.requests.size(), 1u);
  EXPECT_TRUE(rig.http.requests[0].url.path().endsWith("/api/voice-clone"));

  view->click("voiceButton");
  EXPECT_TRUE(view->isShown("voiceMenuItems"));
  EXPECT_EQ(menuLines(*view), QStringList({"✓ Default (profile voice)"}));
}

// Walks the view through connecting, active and stopped, with the rig playing the service.
TEST_F(SelfTestViewTest, EachStatusHasItsBadgeAndActions) {
  auto view = open();
  QSignalSpy closed(view->root(), SIGNAL(close()));

  // While connecting, only the spinner and its text show, with neither Start nor Stop.
  view->click("startButton");
  ASSERT_TRUE(rig.waitConnecting());
  EXPECT_EQ(badge(*view), "CONNECTING…");
  EXPECT_EQ(badgeColor(*view), Palette::accentAmber());
  EXPECT_TRUE(view->isShown("spinner"));
  EXPECT_TRUE(view->isShown("connectingText"));
  EXPECT_FALSE(view->isShown("startButton"));
  EXPECT_FALSE(view->isShown("stopButton"));

  ASSERT_TRUE(rig.confirm());
  EXPECT_EQ(badge(*view), "LIVE");
  EXPECT_EQ(badgeColor(*view), Palette::accentBlue());
  EXPECT_TRUE(view->isShown("stopButton"));
  EXPECT_FALSE(view->isShown("spinner"));
  ASSERT_TRUE(rig.say(Speaker::user, "hello"));
  // Level 0.02 settles the bar at 0.02 × 1750 = 35, the controller's meter rule.
  ASSERT_TRUE(rig.feedLevel(0.02f));
  EXPECT_TRUE(meterSettlesAt(*view, 35));

  // Stop: idle, the transcript and the last level stay.
  view->click("stopButton");
  EXPECT_EQ(rig.engine->status(), Status::idle());
  EXPECT_EQ(badge(*view), "IDLE");
  EXPECT_TRUE(view->isShown("startButton"));
  EXPECT_TRUE(onScreen(*view, "turn0"));
  EXPECT_FALSE(view->isShown("emptyState"));
  EXPECT_TRUE(meterSettlesAt(*view, 35));
  EXPECT_EQ(property(*view, "meterBar", "color").value<QColor>(), Palette::accentBlue());
  // Stop differs from Close: it emits no close signal.
  EXPECT_EQ(closed.count(), 0);
}

TEST_F(SelfTestViewTest, StartInTheErrorStateBeginsAgainAndEachAttemptIsSeen) {
  rig.settings.setSessionToken("");
  auto view = open();
  // A 100 ms minimum keeps the connecting badge on screen even when the engine refuses at once, as
  // it does with no token.
  view->root()->findChild<ui::SelfTestController*>()->setMinimumAttemptShown(100ms);
  QStringList badges;  // each badge the view shows, in order
  QObject::connect(view->root()->findChild<ui::SelfTestController*>(), &ui::SelfTestController::statusChanged,
                   view->root(), [&] {
                     // Records a badge only when it differs from the last one recorded. value(-1)
                     // on an empty list gives an empty string, so the first badge is always kept.
                     if (badges.value(badges.size() - 1) != badge(*view)) badges << badge(*view);
                   });
  const auto settlesAt = [&](const QString& text) {
    return QTest::qWaitFor([&] { return badge(*view) == text; }, 5000);
  };
  // The engine refuses at once; the attempt still shows before its error.
  view->click("startButton");
  EXPECT_EQ(badge(*view), "CONNECTING…");
  EXPECT_TRUE(view->isShown("spinner"));
  ASSERT_TRUE(settlesAt("ERROR — Sign in first."));
  EXPECT_EQ(badgeColor(*view), Palette::alertRed());
  EXPECT_TRUE(view->isShown("startButton"));

  // Still no token: stopped, then the same error again from a fresh attempt, which is seen.
  badges.clear();
  view->click("startButton");
  // Waits for exactly two badges, then 150 ms more, past the 100 ms minimum, to show that nothing
  // follows the error.
  ASSERT_TRUE(QTest::qWaitFor([&] { return badges.size() == 2; }, 5000));
  QTest::qWait(150);
  EXPECT_EQ(badges, QStringList({"CONNECTING…", "ERROR — Sign in first."}));

  // A microphone that won't start: the engine's message, cut to 40 characters.
  rig.settings.setSessionToken("tok");
  // A zero rate and channel count keep the fake microphone from starting, so the engine leaves
  // connecting for error and confirm() returns false.
  rig.fakeAudio.inputFormat = {0, 0, SampleFormat::float32};
  view->click("startButton");
  ASSERT_TRUE(rig.waitConnecting());
  ASSERT_FALSE(rig.confirm());
  // The 41-character message loses its full stop, the same cut the controller test checks.
  ASSERT_TRUE(settlesAt("ERROR — No input device. Plug in a mic and retry"));
  // Too long for one line beside the title: the badge takes two, the window keeps its width.
  const QQuickItem* close = view->item("closeButton");
  // The close button's right edge stays 22 from the 560-wide window's edge.
  EXPECT_EQ(close->mapToScene({close->width(), 0}).x(), 560 - 22);

  // With a microphone: a new connection, which the peer confirms.
  rig.fakeAudio.inputFormat = {16000, 1, SampleFormat::float32};
  view->click("startButton");
  ASSERT_TRUE(rig.waitConnecting());
  EXPECT_EQ(badge(*view), "CONNECTING…");
  ASSERT_TRUE(rig.confirm());
  EXPECT_EQ(badge(*view), "LIVE");

  // Close right after Start in error: the new test never begins.
  rig.engine->stop();
  rig.settings.setSessionToken("");
  rig.engine->start();
  view->click("startButton");
  view->click("closeButton");
  QTest::qWait(50);
  EXPECT_EQ(rig.engine->status(), Status::idle());
}

TEST_F(SelfTestViewTest, CloseStopsTheTestFirstInEveryState) {
  struct Row {
    const char* name;
    std::function<bool(test::SelfTestRig&)> reach;
  };
  // Each row brings the engine to one status before any view exists. The error row needs no wait
  // because a start without a token fails at once.
  const Row rows[] = {
      {"idle", [](test::SelfTestRig&) { return true; }},
      {"connecting",
       [](test::SelfTestRig& r) {
         r.engine->start();
         return r.waitConnecting();
       }},
      {"active", [](test::SelfTestRig& r) { return r.activate(); }},
      {"error",
       [](test::SelfTestRig& r) {
         r.settings.setSessionToken("");
         r.engine->start();
         return r.engine->status().kind == Status::Kind::error;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stopping and restoring the token first keeps the previous row's state out of the next.
    rig.engine->stop();
    rig.settings.setSessionToken("tok");
    ASSERT_TRUE(row.reach(rig));
    auto view = open();
    QSignalSpy closed(view->root(), SIGNAL(close()));
    view->click("closeButton");
    EXPECT_EQ(rig.engine->status(), Status::idle());
    EXPECT_EQ(closed.count(), 1);
  }
}

TEST_F(SelfTestViewTest, TheVoiceMenuChoosesAndFollowsTheList) {
  // Scripted before open(), this answers the request that showing the view makes.
  rig.answerVoices({{"v1", "Ada"}, {"v2", "<b>Bea</b>"}});
  auto view = open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine->voices().size() == 2; }, 5000));
  view->click("voiceButton");
  EXPECT_EQ(menuLines(*view), QStringList({"✓ Default (profile voice)", "—", "Ada", "<b>Bea</b>"}));

  // Index 3 counts the separator: profile is 0, separator 1, Ada 2 and Bea 3.
  tap(*view, "voiceMenuItem3");
  EXPECT_EQ(rig.engine->selectedVoiceID(), "v2");
  EXPECT_FALSE(view->isShown("voiceMenuItems"));  // the menu closed
  EXPECT_EQ(voiceLabel(*view), "<b>Bea</b>");
  // Plain text, so the markup in the name shows as typed.
  EXPECT_EQ(property(*view, "voiceLabel", "textFormat").toInt(), Qt::PlainText);

  // A refresh without the chosen voice: the label falls back, nothing is checked, the choice stays.
  rig.answerVoices({{"v1", "Ada"}});
  view->click("refreshButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine->voices().size() == 1; }, 5000));
  EXPECT_EQ(voiceLabel(*view), "Default (profile)");
  view->click("voiceButton");
  EXPECT_EQ(menuLines(*view), QStringList({"Default (profile voice)", "—", "Ada"}));
  EXPECT_EQ(rig.engine->selectedVoiceID(), "v2");

  // An empty list takes the separator and the voices away; the profile's voice is chosen again.
  rig.answerVoices({});
  // The empty answer is read only by the next refresh, while this tap on the profile line clears
  // the selection first.
  tap(*view, "voiceMenuItem0");
  EXPECT_EQ(rig.engine->selectedVoiceID(), std::nullopt);
  view->click("refreshButton");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine->voices().isEmpty(); }, 5000));
  view->click("voiceButton");
  EXPECT_EQ(menuLines(*view), QStringList({"✓ Default (profile voice)"}));
  // Three requests: the one on showing plus two refreshes.
  EXPECT_EQ(rig.http.requests.size(), 3u);
}

TEST_F(SelfTestViewTest, ChoosingAnotherVoiceWhileLiveStartsAgain) {
  rig.answerVoices({{"v1", "Ada"}, {"v2", "Bea"}});
  auto view = open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine->voices().size() == 2; }, 5000));
  ASSERT_TRUE(rig.activate());
  ASSERT_TRUE(rig.say(Speaker::agent, "hi there"));
  QStringList badges;
  // Connected to the engine's own signal, this records each badge the view shows as the status
  // moves.
  const auto conn = QObject::connect(rig.engine.get(), &SelfTest::statusChanged, [&] {
    if (badges.value(badges.size() - 1) != badge(*view)) badges << badge(*view);
  });

  // The one already chosen changes nothing.
  view->click("voiceButton");
  // Item 0 is the profile voice, which is already the selection, so the test stays active.
  tap(*view, "voiceMenuItem0");
  EXPECT_EQ(rig.engine->status(), Status::active());

  const int connections = rig.peer.connectionCount();
  view->click("voiceButton");
  // Item 2 is Ada. Choosing a different voice while active stops the test, empties the transcript
  // and opens a new connection.
  tap(*view, "voiceMenuItem2");
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.peer.connectionCount() == connections + 1; }, 5000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rig.engine->status() == Status::connecting(); }, 5000));
  EXPECT_EQ(badges, QStringList({"IDLE", "CONNECTING…"}));
  EXPECT_TRUE(view->isShown("emptyState"));
  // The lambda captures the view, so the connection is cut before the view goes at scope end while
  // the engine lives on.
  QObject::disconnect(conn);
}

TEST_F(SelfTestViewTest, MicrophoneAndSpeakerButtonsToggleTheEngine) {
  // Activated before opening, so the view's first state is already live.
  ASSERT_TRUE(rig.activate());
  auto view = open();
  EXPECT_EQ(property(*view, "micButton", "text"), "Mic on");
  EXPECT_EQ(property(*view, "micButton", "symbol"), "mic.fill");
  EXPECT_EQ(property(*view, "speakerButton", "text"), "Speaker");

  view->click("micButton");
  EXPECT_TRUE(rig.engine->micMuted());
  EXPECT_EQ(property(*view, "micButton", "text"), "Mic off");
  EXPECT_EQ(property(*view, "micButton", "symbol"), "mic.slash.fill");
  EXPECT_EQ(property(*view, "micButton", "tint").value<QColor>(), Palette::alertRed());
  // Muted, the microphone still runs: the meter moves.
  ASSERT_TRUE(rig.feedLevel(0.5f));
  EXPECT_EQ(property(*view, "meterBar", "color").value<QColor>(), Palette::accentBlue());

  view->click("speakerButton");
  EXPECT_TRUE(rig.engine->muted());
  EXPECT_EQ(property(*view, "speakerButton", "text"), "Speaker off");
  EXPECT_EQ(property(*view, "speakerButton", "tint").value<QColor>(), Palette::alertRed());

  view->click("micButton");
  view->click("speakerButton");
  EXPECT_FALSE(rig.engine->micMuted());
  EXPECT_FALSE(rig.engine->muted());
  // Unmuted, the mic tint is blue and the speaker's tint returns to inkSecondary.
  EXPECT_EQ(property(*view, "micButton", "tint").value<QColor>(), Palette::accentBlue());
  EXPECT_EQ(property(*view, "speakerButton", "tint").value<QColor>(), Palette::inkSecondary());
}

// Whether the transcript's last row ends at the bottom edge of its visible area.
bool lastTurnAtBottom(test::QmlView& view) {
  QQuickItem* list = view.item("transcript");
  const int count = list->property("count").toInt();
  QQuickItem* last = nullptr;
  // itemAtIndex returns null for a delegate not yet created, which counts as not at the bottom.
  QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, count - 1));
  if (!last) return false;
  // The visible bottom is contentY plus the list's height, and a gap under 1 px counts as aligned.
  const double visibleBottom = list->property("contentY").toDouble() + list->height();
  const double gap = visibleBottom - (last->y() + last->height());
  return std::abs(gap) < 1;
}

TEST_F(SelfTestViewTest, TheTranscriptFollowsItsLastTurnAlsoPastTheCap) {
  ASSERT_TRUE(rig.activate());
  auto view = open();
  QQuickItem* list = view->item("transcript");
  ASSERT_TRUE(list);
  const double top = list->property("contentY").toDouble();

  ASSERT_TRUE(rig.say(Speaker::user, "<i>plain</i>"));
  ASSERT_TRUE(rig.say(Speaker::agent, "An answer."));
  EXPECT_TRUE(onScreen(*view, "turn1"));
  EXPECT_FALSE(view->isShown("emptyState"));
  // Two short turns fit, so contentY stays where it was and no scroll bar shows.
  EXPECT_EQ(list->property("contentY").toDouble(), top);  // all in sight: nothing to scroll
  test::expectScrollBar(*view, "transcriptScrollBar", false);

  // Two turns are already there, so after turn i the list holds i + 3, capped at kMaxTurns. It is
  // checked at i = 20 and at every turn from the cap on, where the oldest rows leave.
  for (int i = 0; i < SelfTest::kMaxTurns + 5; ++i) {
    ASSERT_TRUE(rig.say(i % 2 ? Speaker::agent : Speaker::user, QStringLiteral("turn %1 of a long talk").arg(i)));
    if (i == 20 || i >= SelfTest::kMaxTurns) {
      SCOPED_TRACE(i);
      ASSERT_EQ(list->property("count").toInt(), std::min(i + 3, SelfTest::kMaxTurns));
      EXPECT_TRUE(QTest::qWaitFor([&] { return lastTurnAtBottom(*view); }, 5000));
      test::expectScrollBar(*view, "transcriptScrollBar", true);
    }
  }

  // Opened again over the same transcript: it stays at the top until a new turn comes.
  view.reset();
  view = open();
  list = view->item("transcript");
  // Allows 300 ms for any scroll to happen, and none should before a new turn arrives.
  QTest::qWait(300);
  EXPECT_FALSE(lastTurnAtBottom(*view));
  ASSERT_TRUE(rig.say(Speaker::user, "one more"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return lastTurnAtBottom(*view); }, 5000));
}

TEST_F(SelfTestViewTest, TurnsShowTheirSpeakerAndTextVerbatim) {
  ASSERT_TRUE(rig.activate());
  // The turns are said before open(), so the view's delegates come from an existing transcript.
  ASSERT_TRUE(rig.say(Speaker::user, "<b>me</b>"));
  ASSERT_TRUE(rig.say(Speaker::agent, "the double"));
  auto view = open();
  struct Row {
    const char* item;
    const char* label;
    QColor labelColor;
    const char* text;
  };
  const Row rows[] = {{"turn0", "YOU", Palette::inkMuted(), "<b>me</b>"},
                      {"turn1", "DOUBLE", Palette::accentBlue(), "the double"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    QQuickItem* turn = visual(view->window().contentItem(), row.item);
    ASSERT_TRUE(turn);
    QStringList texts;
    QList<QColor> colours;
    // Only QQuickText items count, in findChildren order: the speaker label, then the turn's text.
    // Each must be plain text so markup shows as typed.
    for (QQuickItem* t : turn->findChildren<QQuickItem*>()) {
      if (t->metaObject()->className() == QByteArray("QQuickText")) {
        texts << t->property("text").toString();
        colours << t->property("color").value<QColor>();
        EXPECT_EQ(t->property("textFormat").toInt(), Qt::PlainText);
      }
    }
    EXPECT_EQ(texts, QStringList({row.label, row.text}));
    // Only the label's colour is checked, compared through rgba().
    EXPECT_EQ(colours.value(0).rgba(), row.labelColor.rgba());
  }
}

}  // namespace
}  // namespace zv
