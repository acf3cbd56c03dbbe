/*
 * Checks the Profiles pane, ProfilesPane.qml with its ProfilesPaneController, over a real AppState
 * whose ProfilesStore reads profiles seeded into test defaults. The tests work the pane as a user
 * does: cards, each card's menu, the editor sheet and the delete alert, for creating, editing,
 * duplicating, deleting and using profiles. After each change, expectStored rereads the defaults
 * with a fresh store to check that the list and the active id would survive a restart.
 * ProfileCard.qml is also tested on its own, as is an agent-mode run where choosing another
 * profile reconnects the voice proxy with that profile's name and prompt.
 */
#include "engine/ConversationManager.h"
#include "platform/defaults/DefaultsStore.h"
#include "tests/support/FakeAudioSystem.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/VoiceProxyPeer.h"
#include "tests/ui/settings/profiles/ProfileTestSupport.h"
#include "ui/settings/profiles/ProfilesPaneController.h"

#include <QAbstractItemModelTester>
#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using Rule = Profile::Rule;

// Each call gets a new random id, so two profiles made with the same name are still different.
Profile named(const QString& name, const QString& tone = {}) {
  Profile p;
  p.id = QUuid::createUuid();
  p.name = name;
  p.tone = tone;
  return p;
}

// The Profiles pane over the whole state; the store starts with `profiles` (the first active).
class ProfilesPaneTest : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  std::unique_ptr<AppState> state;
  std::unique_ptr<test::QmlView> view;

  void open(const std::vector<Profile>& profiles) {
    // The defaults are written before AppState is built, so its store reads them when constructed.
    e.defaults.setData(ProfilesStore::profilesKey, encodeProfiles(profiles));
    state = std::make_unique<AppState>(e.env());
    view = std::make_unique<test::QmlView>("settings/profiles/ProfilesPane.qml",
                                           QVariantMap{{"appState", QVariant::fromValue(state.get())}}, QSize(760, 640));
  }
  ProfilesStore& store() const { return state->profiles(); }
  ui::ProfilesPaneController& controller() const {
    // Dereferenced without a check; open() must have loaded the pane first.
    return *view->root()->findChild<ui::ProfilesPaneController*>();
  }

  // The list and active profile as a new store reads them back from the same defaults: what the
  // user gets at the next start. Checked against what the pane shows now.
  void expectStored() {
    // Reads the same defaults the pane's store writes to.
    ProfilesStore reread(e.defaults);
    EXPECT_EQ(reread.profiles(), store().profiles());
    EXPECT_EQ(reread.activeID(), store().activeID());
  }
  std::vector<QString> names() const {
    std::vector<QString> n;
    for (const Profile& p : store().profiles()) n.push_back(p.name);
    return n;
  }

  // Cards are built anew at every store change.
  QQuickItem* card(int i) {
    // Settles first, so a card is looked up only after the rebuild that follows a store change.
    test::settle(*view);
    return test::windowItem(*view, QStringLiteral("card%1").arg(i));
  }
  QString cardText(int i, const char* name) {
    const QQuickItem* c = card(i);
    // findItem takes a non-const item, so the const is cast away for the search.
    const auto* t = c ? test::findItem(const_cast<QQuickItem*>(c), QString::fromLatin1(name)) : nullptr;
    return t ? t->property("text").toString() : QString();
  }
  bool cardActive(int i) { return card(i) && card(i)->property("isActive").toBool(); }
  // Opens the card's menu, then clicks the named line inside that card; the line must be visible,
  // or the test stops.
  void menu(int i, const char* item) {
    test::clickItem(*view, test::findItem(card(i), "menuButton"));
    QQuickItem* line = test::findItem(card(i), QString::fromLatin1(item));
    ASSERT_TRUE(line && line->isVisible()) << item;
    test::clickItem(*view, line);
  }
  void use(int i) { test::clickItem(*view, test::findItem(card(i), "useButton")); }
  ui::ProfileEditorController* editor() const { return controller().editor(); }
  bool sheetShown() { return test::shownInWindow(*view, "profileEditor"); }
  void typeName(const QString& text) {
    test::clickInWindow(*view, "nameField");
    test::typeText(*view, text);
  }
};

TEST_F(ProfilesPaneTest, TheCountAndTheEmptyState) {
  struct Row {
    int profiles;
    const char* count;
  };
  // Only a count of one uses the singular form.
  for (const Row& row : {Row{0, "0 profiles"}, Row{1, "1 profile"}, Row{2, "2 profiles"}, Row{3, "3 profiles"}}) {
    SCOPED_TRACE(row.profiles);
    std::vector<Profile> list;
    for (int i = 0; i < row.profiles; ++i) list.push_back(named(QStringLiteral("P%1").arg(i)));
    open(list);
    // Warning mode reports model inconsistencies as warnings rather than aborting the test.
    QAbstractItemModelTester tester(controller().profiles(), QAbstractItemModelTester::FailureReportingMode::Warning);
    EXPECT_EQ(view->item("profileCount")->property("text").toString(), row.count);
    EXPECT_EQ(view->isShown("emptyState"), row.profiles == 0);
    EXPECT_EQ(view->isShown("cards"), row.profiles > 0);
    for (int i = 0; i < row.profiles; ++i) EXPECT_EQ(cardText(i, "cardName"), QStringLiteral("P%1").arg(i));
    // The view bound to the old state goes before the next open() replaces that state.
    view.reset();
  }
}

TEST_F(ProfilesPaneTest, NewProfileAddsTheSavedProfileLastOrNothingOnCancel) {
  open({named("Standup")});
  const QUuid active = *store().activeID();

  view->click("newProfile");
  ASSERT_TRUE(sheetShown());
  ASSERT_TRUE(editor());
  const Profile first = editor()->profile();
  // A new profile starts with the rules defer and end call.
  EXPECT_EQ(first.rules, (std::vector{Rule::defer, Rule::endCall}));
  EXPECT_EQ(test::windowItem(*view, "editorTitle")->property("text").toString(), "New profile");
  typeName("Draft");
  test::clickInWindow(*view, "cancelButton");
  // The closed sheet is deleted later, so deferred deletions are flushed before checking that it
  // is gone.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(sheetShown());
  EXPECT_EQ(names(), (std::vector<QString>{"Standup"}));
  expectStored();

  // Each opening starts from a new blank profile.
  view->click("newProfile");
  ASSERT_TRUE(editor());
  EXPECT_NE(editor()->profile().id, first.id);
  EXPECT_EQ(editor()->profile().name, "");
  typeName(" Client call ");
  test::clickInWindow(*view, "saveButton");
  EXPECT_FALSE(controller().editor());
  // Saved names keep their spaces, the new profile goes last, and the active profile does not
  // change.
  EXPECT_EQ(names(), (std::vector<QString>{"Standup", " Client call "}));
  EXPECT_EQ(store().activeID(), active);
  EXPECT_EQ(cardText(1, "cardName"), " Client call ");
  expectStored();
}

TEST_F(ProfilesPaneTest, EditSavesInPlaceAndCancelLeavesTheProfileUntouched) {
  open({named("A"), named("B", "calm"), named("C")});
  store().setActive(store().profiles()[1].id);
  const std::vector<Profile> before = store().profiles();

  // Cancel after changing every field: nothing reaches the store.
  menu(1, "menuEdit");
  ASSERT_TRUE(sheetShown());
  EXPECT_EQ(editor()->profile(), before[1]);
  typeName("x");
  editor()->setTone("loud");
  editor()->setRulesSelection({"take notes"});
  editor()->addFiles({QUrl::fromLocalFile("/tmp/k.txt")});
  test::clickInWindow(*view, "cancelButton");
  EXPECT_FALSE(controller().editor());
  EXPECT_EQ(store().profiles(), before);
  expectStored();

  // A double click edits too; Save keeps the place and the active marking.
  QTest::mouseDClick(&view->window(), Qt::LeftButton, {}, card(1)->mapToScene({60, 10}).toPoint());
  ASSERT_TRUE(editor());
  editor()->setTone(QStringLiteral("warm"));
  test::clickInWindow(*view, "saveButton");
  EXPECT_EQ(names(), (std::vector<QString>{"A", "B", "C"}));
  EXPECT_EQ(store().profiles()[1].tone, "warm");
  EXPECT_EQ(store().activeID(), before[1].id);
  EXPECT_TRUE(cardActive(1));
  EXPECT_EQ(cardText(1, "cardTone"), "warm");
  expectStored();

  // Saving an edit of a profile deleted meanwhile changes nothing.
  menu(2, "menuEdit");
  ASSERT_TRUE(editor());
  // The profile is removed while its editor is still open.
  store().remove(before[2].id);
  test::clickInWindow(*view, "saveButton");
  EXPECT_EQ(names(), (std::vector<QString>{"A", "B"}));
  expectStored();
}

TEST_F(ProfilesPaneTest, DuplicateAddsACopyLastWithANewIdAndTheSameContent) {
  Profile client = named("Client Discovery", "curious");
  client.systemPrompt = QStringLiteral("Ask.");
  client.rules = {Rule::takeNotes};
  client.knowledgeFiles = {{QUuid::createUuid(), QStringLiteral("deck.pdf"), QByteArray("file:///deck.pdf")}};
  client.voiceClipPath = QStringLiteral("/v.wav");
  client.voiceID = QStringLiteral("voice-9");
  // The third profile has an empty name, which the duplicate of it checks below.
  open({named("Other"), client, named("")});

  menu(1, "menuDuplicate");
  EXPECT_FALSE(sheetShown());
  ASSERT_EQ(store().profiles().size(), 4u);
  // Apart from its id and name, the copy must equal the original field by field, including files,
  // rules and voice.
  Profile copy = store().profiles()[3];
  EXPECT_NE(copy.id, client.id);
  EXPECT_EQ(copy.name, "Client Discovery copy");
  copy.id = client.id;
  copy.name = client.name;
  EXPECT_EQ(copy, client);
  EXPECT_TRUE(cardActive(0));
  EXPECT_FALSE(cardActive(3));
  EXPECT_EQ(cardText(3, "cardName"), "Client Discovery copy");
  expectStored();

  // An empty name gives " copy", shown as it is.
  menu(2, "menuDuplicate");
  // An empty name plus the suffix gives " copy". The card shows "Untitled" only for an empty name.
  EXPECT_EQ(store().profiles()[4].name, " copy");
  EXPECT_EQ(cardText(2, "cardName"), "Untitled");
  EXPECT_EQ(cardText(4, "cardName"), " copy");
  expectStored();
}

// Cards are made as they come into view: a profile added while every card is made and the list
// fits the window gets its card at once, with nothing to scroll.
TEST_F(ProfilesPaneTest, AProfileAddedWhenEveryCardIsMadeGetsItsCard) {
  std::vector<Profile> list;
  // Exactly kFirstCards profiles, so every card is made at the start.
  for (int i = 0; i < ui::ProfilesPaneController::kFirstCards; ++i) list.push_back(named(QStringLiteral("P%1").arg(i)));
  open(list);
  ASSERT_TRUE(card(ui::ProfilesPaneController::kFirstCards - 1));
  menu(0, "menuDuplicate");
  EXPECT_EQ(cardText(ui::ProfilesPaneController::kFirstCards, "cardName"), "P0 copy");
}

TEST_F(ProfilesPaneTest, DeleteAsksFirstAndMovesTheActiveMarking) {
  open({named("A"), named(""), named("C")});
  store().setActive(store().profiles()[2].id);

  // Cancel: nothing removed.
  menu(0, "menuDelete");
  // Either the alert or its title counts as shown.
  ASSERT_TRUE(test::shownInWindow(*view, "deleteAlert") || test::shownInWindow(*view, "deleteTitle"));
  EXPECT_EQ(test::windowItem(*view, "deleteTitle")->property("text").toString(), "Delete A?");
  test::clickInWindow(*view, "deleteCancel");
  EXPECT_FALSE(controller().confirmingDelete());
  EXPECT_EQ(store().profiles().size(), 3u);

  // A profile that is not active: the marking stays.
  menu(1, "menuDelete");
  // The title uses the stored name as it is, so an empty name leaves nothing between "Delete" and
  // "?".
  EXPECT_EQ(test::windowItem(*view, "deleteTitle")->property("text").toString(), "Delete ?");
  test::clickInWindow(*view, "deleteConfirm");
  EXPECT_EQ(names(), (std::vector<QString>{"A", "C"}));
  // C was active and now sits at index 1, still marked.
  EXPECT_TRUE(cardActive(1));
  expectStored();

  // The active one: the first remaining becomes active.
  menu(1, "menuDelete");
  test::clickInWindow(*view, "deleteConfirm");
  EXPECT_EQ(names(), (std::vector<QString>{"A"}));
  EXPECT_TRUE(cardActive(0));
  expectStored();

  // The last one: none active, the empty state back.
  menu(0, "menuDelete");
  test::clickInWindow(*view, "deleteConfirm");
  EXPECT_TRUE(store().profiles().empty());
  // With no profiles left, no id is active.
  EXPECT_EQ(store().activeID(), std::nullopt);
  EXPECT_TRUE(view->isShown("emptyState"));
  EXPECT_EQ(view->item("profileCount")->property("text").toString(), "0 profiles");
  expectStored();
}

TEST_F(ProfilesPaneTest, TheDeleteDialogHoldsItsTitleMessageAndButtonsOnItsOwnBackground) {
  // One name of many words and one of 90 unbroken characters test how the dialog wraps text that
  // cannot break.
  const QString words = QStringLiteral("Quarterly planning with the regional sales leads and finance ").repeated(2);
  const QString unbroken(90, u'W');
  open({named("A"), named(""), named(words), named(unbroken)});
  const auto text = [](const QRectF& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    menu(i, "menuDelete");
    test::settle(*view);
    const QObject* alert = view->root()->findChild<QObject*>("deleteAlert");
    // The alert is found as a child object of the root, and it must be modal.
    ASSERT_TRUE(alert && alert->property("modal").toBool());
    const auto* background = alert->property("background").value<QQuickItem*>();
    ASSERT_TRUE(background && background->isVisible());
    const QRectF behind = background->mapRectToScene(QRectF(0, 0, background->width(), background->height()));
    // The alert's background must lie inside the window, and every part of the dialog inside that
    // background.
    EXPECT_TRUE(QRectF(QPointF(0, 0), view->window().size()).contains(behind)) << text(behind);
    for (const char* part : {"deleteTitle", "deleteMessage", "deleteCancel", "deleteConfirm"}) {
      const QQuickItem* it = test::windowItem(*view, part);
      ASSERT_TRUE(it) << part;
      const QRectF at = it->mapRectToScene(QRectF(0, 0, it->width(), it->height()));
      EXPECT_FALSE(at.isEmpty()) << part;
      EXPECT_TRUE(behind.contains(at)) << part << " at " << text(at) << " outside " << text(behind);
    }
    test::clickInWindow(*view, "deleteCancel");
  }
  EXPECT_EQ(store().profiles().size(), 4u);
}

TEST_F(ProfilesPaneTest, UseMakesTheCardActiveAndOnlyInactiveCardsOfferIt) {
  open({named("A"), named("B")});
  // The active card shows a badge instead of a Use button.
  EXPECT_FALSE(test::findItem(card(0), "useButton")->isVisible());
  EXPECT_TRUE(test::findItem(card(0), "activeBadge")->isVisible());
  use(1);
  EXPECT_EQ(store().activeID(), store().profiles()[1].id);
  EXPECT_FALSE(cardActive(0));
  EXPECT_TRUE(cardActive(1));
  EXPECT_TRUE(test::findItem(card(0), "useButton")->isVisible());
  EXPECT_FALSE(test::findItem(card(1), "useButton")->isVisible());
  expectStored();
}

TEST(ProfileCardTest, ShowsTheProfileAsStored) {
  struct Row {
    const char* name;
    QVariantMap fields;
    QString shownName;
    bool toneShown;
    QString files;
    bool voiceShown;
  };
  // Each row starts from these fields and overrides a few of them.
  const QVariantMap base{{"name", "Standup"}, {"tone", "Terse"}, {"fileCount", 0}, {"ruleCount", 0},
                         {"hasVoice", false}, {"isActive", false}};
  const auto with = [&](QVariantMap changes) {
    QVariantMap m = base;
    m.insert(changes);
    return m;
  };
  const Row rows[] = {
      {"as stored", base, "Standup", true, "0 files", false},
      {"an empty name", with({{"name", ""}}), "Untitled", true, "0 files", false},
      {"a leading space", with({{"name", " copy"}}), " copy", true, "0 files", false},
      {"no tone, one file, a voice", with({{"tone", ""}, {"fileCount", 1}, {"hasVoice", true}}), "Standup", false,
       "1 files", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::QmlView view("settings/profiles/ProfileCard.qml", row.fields, QSize(600, 90));
    view.root()->setWidth(600);
    EXPECT_EQ(view.item("cardName")->property("text").toString(), row.shownName);
    EXPECT_EQ(view.isShown("cardTone"), row.toneShown);
    // The file count is the text of the last child of the document count item.
    EXPECT_EQ(test::anyItem(view, "count-doc.text")->childItems().last()->property("text").toString(), row.files);
    EXPECT_EQ(test::anyItem(view, "count-waveform")->isVisible(), row.voiceShown);
  }
}

// A long name and its duplicate differ only at the end: the card keeps the end in sight.
TEST(ProfileCardTest, ALongNameAndItsCopyLookDifferent) {
  // At width 360 this name is truncated, so the only visible difference from its copy is at the
  // end of the name.
  const QString name = QStringLiteral("Quarterly business review with the enterprise customer advisory board");
  QImage shown[2];
  for (int i = 0; i < 2; ++i) {
    test::QmlView view("settings/profiles/ProfileCard.qml",
                       {{"name", i == 0 ? name : name + " copy"}, {"tone", ""}, {"fileCount", 0}, {"ruleCount", 0},
                        {"hasVoice", false}, {"isActive", false}},
                       QSize(360, 90));
    view.root()->setWidth(360);
    QQuickItem* text = view.item("cardName");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->property("truncated").toBool());
    const double dpr = view.window().devicePixelRatio();
    const QRectF area = text->mapRectToScene(QRectF(0, 0, text->width(), text->height()));
    // Scene coordinates are scaled by the device pixel ratio to cut the name's area out of the
    // grabbed image.
    shown[i] = view.grab().copy(QRectF(area.topLeft() * dpr, area.size() * dpr).toRect());
  }
  EXPECT_NE(shown[0], shown[1]) << "the copy's name is drawn as its original's";
}

TEST(ProfileCardTest, OnlyADoubleClickEdits) {
  test::QmlView view("settings/profiles/ProfileCard.qml",
                     {{"name", "A"}, {"tone", ""}, {"fileCount", 0}, {"ruleCount", 2}, {"hasVoice", false},
                      {"isActive", true}},
                     QSize(600, 90));
  view.root()->setWidth(600);
  QSignalSpy edits(view.root(), SIGNAL(edit()));
  // Far apart, so the single click and the double click are not one triple click.
  QTest::mouseClick(&view.window(), Qt::LeftButton, {}, view.root()->mapToScene({60, 30}).toPoint());
  EXPECT_EQ(edits.count(), 0);
  QTest::mouseDClick(&view.window(), Qt::LeftButton, {}, view.root()->mapToScene({400, 40}).toPoint());
  EXPECT_EQ(edits.count(), 1);
  // The card is active, so it offers no Use button.
  EXPECT_FALSE(view.item("useButton")->isVisible());  // active: no "Use"
}

// The whole state against a fake audio layer and a loopback voice-proxy peer, signed in, in agent
// mode with a conversation running.
TEST(ProfilesPaneAgentTest, UsingAnotherProfileRestartsTheConversationWithIt) {
  test::VoiceProxyPeer peer;
  test::FakeAudioSystem audio;
  test::TestEnvironment e;
  // The backend URL points at the loopback peer, and the session token counts as signed in.
  e.defaults.setString(AppSettings::keyBackendURL, peer.backendURL());
  e.defaults.setString(AppSettings::keySessionToken, QStringLiteral("tok"));
  Profile second = named("Second");
  second.systemPrompt = QStringLiteral("Be the second.");
  e.defaults.setData(ProfilesStore::profilesKey, encodeProfiles({named("First"), second}));
  AppEnvironment env = e.env();
  env.audio = &audio;
  AppState state(env);

  state.setMicMode(AppState::MicMode::agent);
  // Agent mode opens the first connection. The metadata for conv-1 then makes the conversation
  // active.
  ASSERT_TRUE(peer.waitForConnection());
  peer.sendMetadata(QStringLiteral("conv-1"));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return state.conversation().status() == ConversationManager::Status::active("conv-1"); }, 5000));

  test::QmlView view("settings/profiles/ProfilesPane.qml", {{"appState", QVariant::fromValue(&state)}}, QSize(760, 640));
  test::clickItem(view, test::findItem(test::windowItem(view, "card1"), "useButton"));
  // Using card 1 must open a second connection to the peer.
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.connectionCount() == 2; }, 5000));
  QString profile, prompt;
  // The profile name and system prompt arrive as query items of the new connection.
  for (const auto& [k, v] : peer.queryItems()) {
    if (k == "profile") profile = v;
    if (k == "system_prompt") prompt = v;
  }
  EXPECT_EQ(profile, "Second");
  EXPECT_EQ(prompt, "Be the second.");
}

}  // namespace
}  // namespace zv
