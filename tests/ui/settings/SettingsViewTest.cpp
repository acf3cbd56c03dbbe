/*
 * Tests for the settings window: the section table that maps raw strings to sections, the version
 * text fallbacks, and SettingsView.qml loaded in a test::QmlView with an AppState built on a
 * TestEnvironment. The fixture opens the view on a section name and finds items by object name;
 * sidebar rows are looked up with test::anyItem, which also searches visual children. Tests click
 * rows and then check the selection, the header texts, the pane Loader's source and loaded item,
 * the column sizes, the scroll bar and how lazily the Profiles pane makes its cards.
 */
#include "core/AppState.h"
#include "model/ProfilesStore.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/common/UiNotifications.h"
#include "ui/settings/SettingsSection.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

namespace zv {
namespace {

using ui::SettingsSection;

// The table has exactly five entries. Each raw value must map back to its own section, and
// settingsSectionInfo must return a reference into the same table, which is checked by address.
// Lookup is exact: empty, differently cased, padded or unknown strings all give nullopt.
TEST(SettingsSectionTest, OnlyTheFiveRawValuesMakeASection) {
  const auto sections = ui::allSettingsSections();
  ASSERT_EQ(sections.size(), 5u);
  for (const auto& s : sections) {
    SCOPED_TRACE(s.rawValue);
    EXPECT_EQ(ui::settingsSectionFromRawValue(QString::fromLatin1(s.rawValue)), s.section);
    EXPECT_EQ(&ui::settingsSectionInfo(s.section), &s);
  }
  for (const char* raw : {"", "General", "general ", " about", "account & license", "privacy"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(ui::settingsSectionFromRawValue(QString::fromLatin1(raw)), std::nullopt);
  }
}

// With an empty application version the short version falls back to a default, and versionText
// puts "v" in front of it; a version that is set is used as it is. The saved version is restored
// before the last check so later tests see the original value.
TEST(SettingsSectionTest, TheVersionFallsBackWhenTheApplicationHasNone) {
  const QString saved = QCoreApplication::applicationVersion();
  QCoreApplication::setApplicationVersion({});
  EXPECT_EQ(ui::appShortVersion(), "0.1.0");
  EXPECT_EQ(ui::SettingsViewController().versionText(), "v0.1.0");
  QCoreApplication::setApplicationVersion("2.3.4");
  EXPECT_EQ(ui::SettingsViewController().versionText(), "v2.3.4");
  QCoreApplication::setApplicationVersion(saved);
  EXPECT_FALSE(ui::appBuildNumber().isEmpty());
}

// Members are built in declaration order, so the TestEnvironment exists before AppState is built
// from e.env().
class SettingsViewTest : public ::testing::Test {
 protected:
  test::TestEnvironment e;
  std::unique_ptr<AppState> state = std::make_unique<AppState>(e.env());
  ui::UiNotifications notifications;

  // The view filling a window of `size` (its own size when empty), as the window hosts it.
  std::unique_ptr<test::QmlView> open(const QString& section, QSize size = {}) {
    // The properties are handed to the QML root: the state and the notifications by pointer, and
    // the section as the raw string.
    auto view = std::make_unique<test::QmlView>(
        "settings/SettingsView.qml",
        QVariantMap{{"appState", QVariant::fromValue(state.get())},
                    {"section", section},
                    {"notifications", QVariant::fromValue(&notifications)}},
        size);
    // When a size is given, the root is stretched to fill it as the window would; when the size is
    // empty, the root keeps its own size.
    if (view->root() && !size.isEmpty()) view->root()->setSize(size);
    return view;
  }

  // Returns an empty string when no item has that name.
  static QString text(test::QmlView& view, const QString& name) {
    const QQuickItem* item = view.item(name);
    return item ? item->property("text").toString() : QString();
  }
  // "pane" is a Loader; its "item" property is the loaded pane, which is null while nothing is
  // loaded.
  static QQuickItem* pane(test::QmlView& view) {
    const QQuickItem* loader = view.item("pane");
    return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
  }
  // Checks every sidebar row: only the row whose raw value equals `raw` (qstrcmp, an exact
  // C-string match) may have "selected" true and a selection bar with non-zero alpha. For example,
  // with "about" the About row is selected and the other four rows have transparent bars.
  static void expectSelected(test::QmlView& view, const char* raw) {
    for (const auto& s : ui::allSettingsSections()) {
      SCOPED_TRACE(s.rawValue);
      QQuickItem* row = test::anyItem(view, QStringLiteral("sidebarRow-") + QLatin1String(s.rawValue));
      ASSERT_TRUE(row);
      const bool selected = qstrcmp(s.rawValue, raw) == 0;
      EXPECT_EQ(row->property("selected").toBool(), selected);
      const auto* bar = row->findChild<QQuickItem*>("selectionBar");
      ASSERT_TRUE(bar);
      EXPECT_EQ(bar->property("color").value<QColor>().alpha() > 0, selected);
    }
  }
};

// Clicks each row in table order. The header texts come from that section's table entry, and the
// Loader's source path must be the pane file under the module directory. The ASSERT makes sure the
// Loader actually produced an item.
TEST_F(SettingsViewTest, EachRowShowsItsSectionsHeaderAndPane) {
  auto view = open("general");
  expectSelected(*view, "general");
  EXPECT_EQ(text(*view, "headline"), "How Zorvane behaves.");
  for (const auto& s : ui::allSettingsSections()) {
    SCOPED_TRACE(s.rawValue);
    test::clickItem(*view, QStringLiteral("sidebarRow-") + QLatin1String(s.rawValue));
    expectSelected(*view, s.rawValue);
    EXPECT_EQ(text(*view, "eyebrow"), QString::fromUtf8(s.eyebrow));
    EXPECT_EQ(text(*view, "headline"), QString::fromUtf8(s.headline));
    EXPECT_EQ(view->item("pane")->property("source").toUrl().path(), u'/' + QStringLiteral("Zorvane/") + s.pane);
    ASSERT_TRUE(pane(*view));
  }
}

// QPointer becomes null once the first General pane is destroyed, which lets the test see whether
// a click reloaded it.
TEST_F(SettingsViewTest, TheWholeRowIsClickableAndTheCurrentRowKeepsItsPane) {
  auto view = open("general");
  QPointer<QQuickItem> general = pane(*view);
  ASSERT_TRUE(general);

  // The current row again: the same pane, with whatever state it has.
  test::clickItem(*view, "sidebarRow-general");
  EXPECT_EQ(pane(*view), general.data());

  // The empty space right of a title belongs to its row.
  test::clickItem(*view, test::anyItem(*view, "sidebarRow-about"), {200, 4});
  expectSelected(*view, "about");

  // Back to General: a new pane, the old one gone.
  test::clickItem(*view, "sidebarRow-general");
  // The replaced pane is freed by a deferred delete, so posted deletions are flushed before the
  // QPointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(general);
  EXPECT_TRUE(pane(*view));
}

// Section names are matched exactly, so "About" with a capital letter and "" both open on General.
TEST_F(SettingsViewTest, OpensOnTheGivenSectionOrOnGeneral) {
  struct Row {
    const char* given;
    const char* shown;
  };
  for (const Row& row : {Row{"about", "about"}, Row{"permissions", "permissions"}, Row{"About", "general"},
                         Row{"", "general"}}) {
    SCOPED_TRACE(row.given);
    auto view = open(row.given);
    expectSelected(*view, row.shown);
  }
}

// The detail column starts at x 221 and takes the rest of the width. The view keeps a minimum of
// 820 by 560, so a 600 by 400 window gives a detail 820 − 221 = 599 wide and 560 tall. The
// footer's bottom in scene coordinates is then 560 − 16 = 544.
TEST_F(SettingsViewTest, TheSidebarKeepsItsWidthAndTheContentItsMinimum) {
  struct Row {
    QSize window;
    qreal detailWidth;
  };
  for (const Row& row : {Row{{980, 640}, 980 - 221}, Row{{1400, 900}, 1400 - 221}, Row{{600, 400}, 820 - 221}}) {
    SCOPED_TRACE(row.window.width());
    auto view = open("general", row.window);
    EXPECT_EQ(view->item("sidebar")->width(), 220);
    EXPECT_EQ(view->item("detail")->x(), 221);
    EXPECT_EQ(view->item("detail")->width(), row.detailWidth);
    EXPECT_EQ(view->item("detail")->height(), std::max(560, row.window.height()));
    // The footer sits 16 above the sidebar's bottom.
    const QQuickItem* footer = view->item("versionFooter");
    EXPECT_EQ(footer->mapToScene({0, footer->height()}).y(), std::max(560, row.window.height()) - 16);
    EXPECT_EQ(footer->x(), 22);
  }
}

// At 820 wide, both panes overflow a height of 560 and fit in a height of 1600; expectScrollBar
// checks the bar in each case.
TEST_F(SettingsViewTest, TheDetailColumnShowsAScrollBarOnlyWhileItsPaneOverflows) {
  struct Row {
    const char* section;
    int height;
    bool overflowing;
  };
  for (const Row& row : {Row{"general", 560, true}, Row{"about", 560, true}, Row{"general", 1600, false},
                         Row{"about", 1600, false}}) {
    SCOPED_TRACE(std::string(row.section) + " at " + std::to_string(row.height));
    auto view = open(QString::fromLatin1(row.section), QSize(820, row.height));
    test::expectScrollBar(*view, "detailScrollBar", row.overflowing);
  }
}

// A long list costs what is shown: the Profiles pane makes the cards that fill the view and a
// little more, and the rest as the user scrolls to them, until the last one is on screen.
TEST_F(SettingsViewTest, ProfileCardsAreMadeAsTheyScrollIntoView) {
  // The profiles are added before the pane opens, so it starts with the whole list.
  constexpr int kProfiles = 150;
  for (int i = 0; i < kProfiles; ++i) {
    Profile p;
    p.id = QUuid::createUuid();
    p.name = QStringLiteral("P%1").arg(i);
    state->profiles().add(p);
  }
  // Counts whatever the store holds, which may be more than the 150 added here.
  const int all = int(state->profiles().profiles().size());
  auto view = open("profiles", {980, 640});
  QQuickItem* detail = view->item("detail");
  ASSERT_TRUE(detail);
  // Counts consecutive cards named card0, card1, … up to the first missing name, so any gap ends
  // the count.
  const auto cardsMade = [&] {
    view->window().grabWindow();  // the positioners' layout, as at the next frame
    int made = 0;
    while (test::findItem(view->root(), QStringLiteral("card%1").arg(made))) ++made;
    return made;
  };
  // A small first batch, at least 3 cards and fewer than 40 out of the whole list, shows that
  // cards are made on demand.
  const int first = cardsMade();
  ASSERT_GE(first, 3);
  EXPECT_LT(first, 40);
  // The cards made reach past the bottom of the view.
  const QQuickItem* last = test::findItem(view->root(), QStringLiteral("card%1").arg(first - 1));
  ASSERT_TRUE(last);
  // The bottom of the last card made, mapped into the detail's coordinates, lies below the
  // detail's visible height.
  EXPECT_GT(last->mapToItem(detail, {0, last->height()}).y(), detail->height());

  // Scrolled to the end, again and again as the end moves: every card, the last one in view.
  for (int i = 0; i < 200 && cardsMade() < all; ++i) {
    detail->setProperty("contentY", detail->property("contentHeight").toReal() - detail->height());
  }
  ASSERT_EQ(cardsMade(), all);
  // contentHeight may have grown after the last pass, so the test scrolls to the end once more and
  // lays it out before measuring.
  detail->setProperty("contentY", detail->property("contentHeight").toReal() - detail->height());
  view->window().grabWindow();
  const QQuickItem* end = test::findItem(view->root(), QStringLiteral("card%1").arg(all - 1));
  ASSERT_TRUE(end);
  // The last card shows the last profile added, which ties card order to the store's order.
  EXPECT_EQ(end->property("name").toString(), QStringLiteral("P%1").arg(kProfiles - 1));
  // The last card's bottom lies inside the visible area: below its top and no lower than its
  // height.
  const qreal endBottom = end->mapToItem(detail, {0, end->height()}).y();
  EXPECT_GT(endBottom, 0);
  EXPECT_LE(endBottom, detail->height());
}

}  // namespace
}  // namespace zv
