// The popover's sections as the user meets them: drawn offscreen over the real state on an
// in-memory defaults store, clicked and pressed like a mouse does.

#include "model/AppSettings.h"
#include "core/AppState.h"
#include "core/SignIn.h"
#include "model/VoicesStore.h"
#include "engine/ConversationManager.h"
#include "engine/RealMicPassthrough.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"
#include "ui/popover/sections/ActiveProfileController.h"
#include "ui/popover/sections/TranscriptController.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using MicMode = AppState::MicMode;

class PopoverSectionsTest : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  test::FakeAudioSystem audio;
  std::unique_ptr<AppState> state;

  void SetUp() override { makeState(); }

  void makeState() {
    state.reset();
    AppEnvironment env = e.env();
    env.audio = &audio;
    state = std::make_unique<AppState>(env);
  }

  // A section as the popover lays it out, 324 px wide (360 less the padding), in a window with
  // room below it for its menus.
  std::unique_ptr<test::QmlView> section(const char* file) {
    return std::make_unique<test::QmlView>(QStringLiteral("popover/sections/") + QLatin1String(file),
                                           QVariantMap{{"appState", QVariant::fromValue(state.get())}, {"width", 324}},
                                           QSize(324, 400));
  }

  std::unique_ptr<test::QmlView> popover() {
    return std::make_unique<test::QmlView>(QStringLiteral("popover/MenubarPopoverView.qml"),
                                           QVariantMap{{"appState", QVariant::fromValue(state.get())}});
  }

  static QString text(test::QmlView& view, const char* name) {
    QQuickItem* it = view.item(QString::fromLatin1(name));
    return it ? it->property("text").toString() : QString();
  }

  // Clicks the open menu's item titled `title` (menus live in the window's overlay, outside the
  // view's own items).
  static void choose(test::QmlView& view, const QString& title) {
    view.grab();  // lays the menu out
    QQuickItem* found = findItem(view.window().contentItem(), "menu: " + title);
    ASSERT_TRUE(found && found->isVisible()) << "no menu item " << title.toStdString();
    const QPointF centre = found->mapToScene(QPointF(found->width() / 2, found->height() / 2));
    QTest::mouseClick(&view.window(), Qt::LeftButton, {}, centre.toPoint());
  }
  static QQuickItem* findItem(QQuickItem* in, const QString& name) {
    if (in->objectName() == name) return in;
    for (QQuickItem* child : in->childItems()) {
      if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
  }

  void settle() { QCoreApplication::processEvents(); QCoreApplication::processEvents(); }
};

// --- Mic source and monitor ------------------------------------------------------------------

TEST_F(PopoverSectionsTest, ATileSelectsItsModeAndWhatReachesTheRingFollows) {
  auto view = section("MicSourcePicker.qml");
  const auto selected = [&](const char* tile) { return view->item(QString::fromLatin1(tile))->property("selected").toBool(); };
  EXPECT_TRUE(selected("silenceTile"));
  EXPECT_FALSE(selected("agentTile"));

  // Passthrough: the real microphone runs and its samples reach the ring writer.
  view->click("realTile");
  EXPECT_EQ(state->micMode(), MicMode::real);
  EXPECT_TRUE(selected("realTile"));
  EXPECT_FALSE(selected("silenceTile"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->realMic().isRunning(); }));
  // (The passthrough puts a little silence ahead of the microphone's first samples.)
  const std::size_t before = state->audioBridge().queuedSamples();
  audio.tap(std::vector<float>(1024, 0.25f));
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->audioBridge().queuedSamples() >= before + 1024; }))
      << before << " then " << state->audioBridge().queuedSamples();

  // Your double: a conversation starts (refused here: no session), and the microphone's samples
  // no longer reach the ring until push-to-talk is held.
  view->click("agentTile");
  EXPECT_EQ(state->micMode(), MicMode::agent);
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->conversation().status().kind == ConversationManager::Status::Kind::noToken; }));
  state->audioBridge().clear();
  EXPECT_TRUE(QTest::qWaitFor([&] { return !state->realMic().tapAllowed(); }));
  audio.tap(std::vector<float>(1024, 0.25f));
  settle();
  EXPECT_EQ(state->audioBridge().queuedSamples(), 0u);

  // Muted: the microphone stops.
  view->click("silenceTile");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !state->realMic().isRunning(); }));
  EXPECT_TRUE(selected("silenceTile"));

  // A mode set elsewhere (the settings window) moves the selection without a tap.
  state->setMicMode(MicMode::agent);
  EXPECT_TRUE(selected("agentTile"));
  EXPECT_FALSE(selected("silenceTile"));
}

TEST_F(PopoverSectionsTest, TappingTheSelectedTileWritesTheModeAgain) {
  auto view = section("MicSourcePicker.qml");
  QSignalSpy writes(state.get(), &AppState::micModeChanged);
  view->click("silenceTile");
  EXPECT_EQ(writes.count(), 1);
  EXPECT_EQ(state->micMode(), MicMode::silence);
}

TEST_F(PopoverSectionsTest, TheMonitorToggleInvertsTheStoredSettingWhichSurvivesARelaunch) {
  {
    auto view = section("ActiveProfileSection.qml");
    QObject* help = view->root()->findChild<QObject*>("monitorHelp");
    ASSERT_TRUE(help);
    EXPECT_EQ(text(*view, "monitorText"), "NOT HEAR DOUBLE");
    EXPECT_EQ(help->property("text").toString(), "Tap to hear what the meeting hears (use headphones).");

    view->click("monitorToggle");
    EXPECT_TRUE(state->settings().monitorAgentVoice());
    EXPECT_EQ(text(*view, "monitorText"), "HEAR DOUBLE");
    EXPECT_EQ(help->property("text").toString(), "Agent voice plays through your speakers. Use headphones.");
  }
  // New settings on the same store, as at the next launch.
  EXPECT_TRUE(AppSettings(e.defaults).monitorAgentVoice());
  makeState();
  auto view = section("ActiveProfileSection.qml");
  EXPECT_EQ(text(*view, "monitorText"), "HEAR DOUBLE");
  view->click("monitorToggle");
  EXPECT_FALSE(AppSettings(e.defaults).monitorAgentVoice());
}

TEST_F(PopoverSectionsTest, TheMonitorHelpWrapsWithinTheWindowBelowTheToggle) {
  auto view = section("ActiveProfileSection.qml");
  QObject* help = view->root()->findChild<QObject*>("monitorHelp");
  ASSERT_TRUE(help);
  help->setProperty("delay", 0);
  const QQuickItem* toggle = view->item("monitorToggle");
  const QRectF toggleAt = toggle->mapRectToScene(QRectF(0, 0, toggle->width(), toggle->height()));
  QTest::mouseMove(&view->window(), toggleAt.center().toPoint());
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    state->settings().setMonitorAgentVoice(on);
    ASSERT_TRUE(QTest::qWaitFor([&] { return help->property("opened").toBool(); }, 5000));
    view->grab();  // lays the help out
    const auto* box = help->property("background").value<QQuickItem*>();
    const auto* words = help->property("contentItem").value<QQuickItem*>();
    ASSERT_TRUE(box && words);
    const QRectF at = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
    EXPECT_GE(at.width(), 120);
    EXPECT_LE(at.width(), 240);
    EXPECT_GE(at.left(), 0);
    EXPECT_LE(at.right(), view->window().width());
    EXPECT_GE(at.top(), toggleAt.bottom());
    // Every word is shown: the text wraps within its box rather than running out of it.
    EXPECT_GE(words->property("lineCount").toInt(), 2);
    EXPECT_LE(words->property("contentWidth").toReal(), words->width() + 0.5);
    EXPECT_LE(words->property("contentHeight").toReal(), words->height() + 0.5);
  }
}

// --- Profile card ------------------------------------------------------------------------------

TEST_F(PopoverSectionsTest, TheProfileMenuMakesAProfileActiveAndOpensTheSettings) {
  ProfilesStore& profiles = state->profiles();
  ASSERT_GE(profiles.profiles().size(), 2u) << "the built-in profiles";
  const Profile second = profiles.profiles()[1];
  auto view = popover();
  const QString count = QString::number(profiles.profiles().size());
  EXPECT_EQ(text(*view, "profileTitle"), profiles.active()->name);
  EXPECT_EQ(text(*view, "profileStatus"), "v" + count + " \u00B7 ready");

  view->click("profileMenuButton");
  choose(*view, second.name);
  EXPECT_EQ(profiles.activeID(), second.id);
  EXPECT_EQ(text(*view, "profileTitle"), second.name);
  EXPECT_FALSE(view->root()->findChild<QObject*>("profileMenu")->property("visible").toBool()) << "the menu closes";

  for (const char* item : {"New profile\u2026", "Manage profiles\u2026"}) {
    SCOPED_TRACE(item);
    QSignalSpy openSettings(view->root(), SIGNAL(openSettings()));
    view->click("profileMenuButton");
    choose(*view, QString::fromUtf8(item));
    EXPECT_EQ(openSettings.count(), 1);
    EXPECT_EQ(profiles.activeID(), second.id);
  }
}

TEST_F(PopoverSectionsTest, WithoutProfilesTheCardSaysSo) {
  while (!state->profiles().profiles().empty()) state->profiles().remove(state->profiles().profiles()[0].id);
  auto view = section("ActiveProfileSection.qml");
  EXPECT_EQ(text(*view, "profileTitle"), "No profile");
  EXPECT_EQ(text(*view, "profileStatus"), "\u2014");
}

// Agent mode without a session starts nothing: the card says so rather than look ready, and
// reads "ready" again once signed in or out of agent mode.
TEST_F(PopoverSectionsTest, AgentModeSignedOutAsksForASignIn) {
  auto view = section("ActiveProfileSection.qml");
  const QString ready = "v" + QString::number(state->profiles().profiles().size()) + " \u00B7 ready";
  const QColor muted = view->item("profileStatus")->property("color").value<QColor>();
  state->setMicMode(MicMode::agent);
  EXPECT_EQ(text(*view, "profileStatus"), "sign in needed");
  EXPECT_NE(view->item("profileStatus")->property("color").value<QColor>(), muted);
  state->settings().setSessionToken(QStringLiteral("a.b.c"));
  EXPECT_EQ(text(*view, "profileStatus"), ready);
  state->settings().setSessionToken({});
  state->setMicMode(MicMode::real);
  EXPECT_EQ(text(*view, "profileStatus"), ready);
}

TEST_F(PopoverSectionsTest, TheLevelStripLightsWhilePushToTalkIsHeldInSilence) {
  auto view = section("ActiveProfileSection.qml");
  QQuickItem* strip = view->item("levelStrip");
  ASSERT_TRUE(strip);
  const auto bar = [&](int i) { return findItem(strip, QStringLiteral("bar%1").arg(i)); };
  const auto barColor = [&](int i) { return bar(i)->property("color").value<QColor>(); };
  const QColor dark = barColor(0);
  state->setPttHeld(true);
  EXPECT_NE(barColor(0), dark);
  EXPECT_NE(barColor(0).rgb(), barColor(27).rgb()) << "blue, then amber";
  state->setPttHeld(false);
  EXPECT_EQ(barColor(0), dark);
  // The bars fill the width the column offers.
  view->grab();  // lays the strip out
  QQuickItem* last = bar(27);
  EXPECT_NEAR(last->mapToItem(strip, QPointF(last->width(), 0)).x(), 324, 0.01);
}

// --- Voice row ---------------------------------------------------------------------------------

TEST_F(PopoverSectionsTest, TheVoiceListIsAskedForEachTimeThePopoverIsShown) {
  state->settings().setSessionToken("a.b.c");
  e.server.setDefaultAnswer(test::LoopbackHttpServer::json(200, R"([{"voice_id":"v1","name":"Mine"}])"));
  auto view = popover();
  EXPECT_TRUE(QTest::qWaitFor([&] { return e.server.requests().size() == std::size_t(1); }));
  EXPECT_TRUE(e.server.requests()[0].target.startsWith("/api/voice-clone"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->voicesStore().voices().size() == 1; }));
  settle();  // the store takes requests again after its answer

  view->window().hide();
  settle();
  EXPECT_EQ(e.server.requests().size(), 1u) << "hiding asks for nothing";
  view->window().show();
  EXPECT_TRUE(QTest::qWaitFor([&] { return e.server.requests().size() == std::size_t(2); }));
}

TEST_F(PopoverSectionsTest, ASignInWhileThePopoverIsOpenBringsTheAccountsVoices) {
  state->settings().setMeetingVoiceID(QString("v1"));
  e.server.setDefaultAnswer(test::LoopbackHttpServer::json(200, R"([{"voice_id":"v1","name":"Mine"}])"));
  auto view = popover();
  settle();
  EXPECT_EQ(text(*view, "voiceLabel"), "Default (profile)");  // signed out: no list to name it

  state->signIn().beginSignIn();
  state->signIn().handleDeepLink("zorvane://signed-in?jwt=a.b.c&refresh=r");
  EXPECT_TRUE(QTest::qWaitFor([&] { return text(*view, "voiceLabel") == "Mine"; }, 5000)) << text(*view, "voiceLabel").toStdString();
}

TEST_F(PopoverSectionsTest, ChoosingAVoiceStoresItAndTheLabelNamesIt) {
  state->settings().setSessionToken("a.b.c");
  e.server.setDefaultAnswer(
      test::LoopbackHttpServer::json(200, R"([{"voice_id":"v1","name":"Mine"},{"voice_id":"v2","name":"Calm"}])"));
  auto view = section("VoiceRow.qml");
  EXPECT_EQ(text(*view, "voiceLabel"), "Default (profile)");
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->voicesStore().voices().size() == 2; }));

  view->click("voiceMenuButton");
  choose(*view, "Calm");
  EXPECT_EQ(state->settings().meetingVoiceID(), QString("v2"));
  EXPECT_EQ(AppSettings(e.defaults).meetingVoiceID(), QString("v2"));
  EXPECT_EQ(text(*view, "voiceLabel"), "Calm");

  // A meeting voice the list doesn't hold reads as the default, and is kept.
  state->settings().setMeetingVoiceID(QString("elsewhere"));
  EXPECT_EQ(text(*view, "voiceLabel"), "Default (profile)");
  EXPECT_EQ(state->settings().meetingVoiceID(), QString("elsewhere"));

  view->click("voiceMenuButton");
  choose(*view, "Default (profile)");
  EXPECT_EQ(state->settings().meetingVoiceID(), std::nullopt);

  // "Refresh" asks again.
  settle();
  const std::size_t asked = e.server.requests().size();
  view->click("voiceMenuButton");
  choose(*view, "Refresh");
  EXPECT_TRUE(QTest::qWaitFor([&] { return e.server.requests().size() == asked + 1; }));
}

// A voice name wider than the window: the menu stays inside it and the name is elided, not cut
// off mid-word at the window's edge.
TEST_F(PopoverSectionsTest, ALongVoiceNameIsElidedInsideTheWindow) {
  state->settings().setSessionToken("a.b.c");
  const QString longName = "Calm narrator for long product walkthroughs and quarterly reviews (studio take 3)";
  e.server.setDefaultAnswer(test::LoopbackHttpServer::json(
      200, QStringLiteral(R"([{"voice_id":"v1","name":"Mine"},{"voice_id":"v2","name":"%1"}])").arg(longName).toUtf8()));
  auto view = section("VoiceRow.qml");
  EXPECT_TRUE(QTest::qWaitFor([&] { return state->voicesStore().voices().size() == 2; }));
  view->click("voiceMenuButton");
  view->grab();  // lays the menu out
  QQuickItem* item = findItem(view->window().contentItem(), "menu: " + longName);
  ASSERT_TRUE(item && item->isVisible());
  QQuickItem* title = findItem(item, "menuItemTitle");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->property("truncated").toBool());
  const QRectF shown = title->mapRectToScene(QRectF(0, 0, title->width(), title->height()));
  EXPECT_GE(shown.left(), 0);
  EXPECT_LE(shown.right(), view->window().width());
  // A short name is shown whole.
  QQuickItem* mine = findItem(findItem(view->window().contentItem(), "menu: Mine"), "menuItemTitle");
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->property("truncated").toBool());
}

// --- Push-to-talk ------------------------------------------------------------------------------

class HoldButtonTest : public PopoverSectionsTest {
 protected:
  std::unique_ptr<test::QmlView> view;

  void SetUp() override {
    PopoverSectionsTest::SetUp();
    view = section("PushToTalkCard.qml");
  }

  QPoint centre() {
    QQuickItem* button = view->item("holdButton");
    return button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
  }
  void press(QPoint at) { QTest::mousePress(&view->window(), Qt::LeftButton, {}, at); }
  void move(QPoint to) { QTest::mouseMove(&view->window(), to); }
  void release(QPoint at) { QTest::mouseRelease(&view->window(), Qt::LeftButton, {}, at); }
};

TEST_F(HoldButtonTest, AClickHoldsUntilTheRelease) {
  QSignalSpy writes(state.get(), &AppState::pttHeldChanged);
  press(centre());
  EXPECT_TRUE(state->pttHeld());
  EXPECT_EQ(text(*view, "modeBadgeText"), "MUTED");
  release(centre());
  EXPECT_FALSE(state->pttHeld());
  EXPECT_EQ(writes.count(), 2);
  EXPECT_EQ(state->audioBridge().queuedSamples(), 0u);
}

TEST_F(HoldButtonTest, DraggingOffTheButtonKeepsItHeldUntilTheRelease) {
  QSignalSpy writes(state.get(), &AppState::pttHeldChanged);
  press(centre());
  move(centre() + QPoint(10, 0));
  move(centre() + QPoint(200, 30));
  EXPECT_TRUE(state->pttHeld());
  EXPECT_EQ(writes.count(), 1) << "one write per press, however far it moves";
  release(centre() + QPoint(200, 30));
  EXPECT_FALSE(state->pttHeld());
}

TEST_F(HoldButtonTest, ACancelledPressReleases) {
  press(centre());
  ASSERT_TRUE(state->pttHeld());
  view->item("holdButton")->ungrabMouse();  // another item or the system takes the pointer
  EXPECT_FALSE(state->pttHeld());

  // The popover going away in the middle of a press.
  press(centre());
  ASSERT_TRUE(state->pttHeld());
  view.reset();
  EXPECT_FALSE(state->pttHeld());
}

TEST_F(HoldButtonTest, OnlyTheCircleTakesPresses) {
  QQuickItem* button = view->item("holdButton");
  const QPoint corner = button->mapToScene(QPointF(2, 2)).toPoint();
  press(corner);
  EXPECT_FALSE(state->pttHeld());
  release(corner);
}

TEST_F(HoldButtonTest, TheHotKeyAndTheButtonShareTheFlag) {
  state->setMicMode(MicMode::agent);
  EXPECT_EQ(text(*view, "modeBadgeText"), "AGENT");
  state->setPttHeld(true);  // the hot key goes down
  EXPECT_EQ(text(*view, "modeBadgeText"), "YOU");

  QSignalSpy writes(state.get(), &AppState::pttHeldChanged);
  press(centre());
  EXPECT_EQ(writes.count(), 0) << "a held flag is not written again";
  release(centre());
  EXPECT_FALSE(state->pttHeld()) << "the release ends the hold, though the key is still down";
  EXPECT_EQ(text(*view, "modeBadgeText"), "AGENT");
}

TEST_F(HoldButtonTest, TheCardPlacesTheCompactKeyField) {
  QQuickItem* field = view->item("keyField");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->property("compact").toBool());
  EXPECT_EQ(text(*view, "keyText"), "Super+Shift+V");
  view->click("keyField");
  EXPECT_EQ(text(*view, "keyText"), "press keys\u2026");
  EXPECT_FALSE(view->isShown("keyFieldHint"));
  // A key push-to-talk can't take: the card says so under the field, inside its width.
  QTest::keyClick(&view->window(), Qt::Key_Left, Qt::MetaModifier);
  ASSERT_TRUE(view->isShown("keyFieldHint"));
  QQuickItem* hint = view->item("keyFieldHint");
  EXPECT_TRUE(text(*view, "keyFieldHint").startsWith("Super+Left can\u2019t"));
  EXPECT_LE(hint->mapToItem(view->root(), QPointF(hint->width(), 0)).x(), view->root()->width());
  QTest::keyClick(&view->window(), Qt::Key_K, Qt::MetaModifier);
  EXPECT_FALSE(view->isShown("keyFieldHint"));
  EXPECT_EQ(text(*view, "keyText"), "Super+K");
}

// --- Transcript --------------------------------------------------------------------------------

TEST_F(PopoverSectionsTest, TheTranscriptShowsEachTextWhileItIsNotEmpty) {
  auto view = section("TranscriptCard.qml");
  ConversationManager& conversation = state->conversation();
  QQuickItem* strip = view->item("transcriptStrip");
  ASSERT_TRUE(strip);
  const auto shown = [&] {
    return QList<bool>{view->isShown("idleLine"), view->isShown("userRow"), view->isShown("agentRow")};
  };
  EXPECT_EQ(shown(), QList<bool>({true, false, false}));
  EXPECT_TRUE(QTest::qWaitFor([&] { return strip->height() == 52; }));  // at least 52 px below the header

  conversation.handleServerEvent(voiceevent::AgentResponse{"Sure, Friday works."});
  EXPECT_EQ(shown(), QList<bool>({false, false, true}));
  EXPECT_EQ(text(*view, "agentRowText"), "Sure, Friday works.");

  conversation.handleServerEvent(voiceevent::UserTranscript{" "});
  EXPECT_EQ(shown(), QList<bool>({false, true, true})) << "a blank is not empty";

  // A long reply: the strip stops at 80 px and scrolls.
  conversation.handleServerEvent(voiceevent::AgentResponse{QString("All right, let me go through the plan once more. ").repeated(8)});
  EXPECT_TRUE(QTest::qWaitFor([&] { return strip->height() == 80; }));  // after the column's layout
  EXPECT_GT(strip->property("contentHeight").toDouble(), 80);

  // A restart empties both: the idle line returns.
  conversation.restart();
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == QList<bool>({true, false, false}); }));
}

// A turn of the conversation redraws the transcript card alone, and other changes leave the card
// alone, so the popover's cost in a conversation does not grow with what the other sections show.
TEST_F(PopoverSectionsTest, ATranscriptTextNotifiesTheTranscriptCardOnly) {
  ui::TranscriptController transcript;
  ui::ActiveProfileController profile;
  transcript.setAppState(state.get());
  profile.setAppState(state.get());
  QSignalSpy transcriptChanges(&transcript, &ui::SectionController::changed);
  QSignalSpy profileChanges(&profile, &ui::SectionController::changed);

  state->conversation().handleServerEvent(voiceevent::UserTranscript{"Where are we on the roadmap?"});
  state->conversation().handleServerEvent(voiceevent::AgentResponse{"On track."});
  EXPECT_EQ(transcriptChanges.size(), 2);
  EXPECT_EQ(profileChanges.size(), 0);
  EXPECT_EQ(transcript.user(), "Where are we on the roadmap?");

  state->setMicMode(MicMode::real);
  state->settings().setMonitorAgentVoice(true);
  EXPECT_EQ(transcriptChanges.size(), 2);
  EXPECT_GE(profileChanges.size(), 2);

  // A restart empties the texts and changes the status: each told of its own.
  const auto before = profileChanges.size();
  state->conversation().restart();
  EXPECT_EQ(transcriptChanges.size(), 4);
  EXPECT_GT(profileChanges.size(), before);
}

}  // namespace
}  // namespace zv
