/*
 * Checks the flow layout that places children left to right and wraps them into rows, first as
 * plain functions and then through the FlowChips QML item that draws rule chips. flowSizeThatFits
 * gives the total size and flowPlace gives each child's top-left corner, both with a spacing of 6.
 * The QML tests compare each chip's position with what flowPlace gives for the same sizes. They
 * also check that a toggle emits selectionEdited with the new list of strings.
 */
#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"
#include "ui/settings/profiles/FlowLayout.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zv {
namespace {

using ui::flowPlace;
using ui::flowSizeThatFits;

// With an unbounded width no right edge can cross it, so every child stays on one row; the
// reported width is then infinite too.
constexpr qreal kOpen = std::numeric_limits<qreal>::infinity();

TEST(FlowLayoutTest, WrapsOnlyWhenAChildCrossesTheWidth) {
  struct Row {
    const char* name;
    qreal width;
    std::vector<QSizeF> sizes;
    std::vector<QPointF> corners;
    qreal height;
  };
  // Each row traces the wrap rule with spacing 6. At width 99, the second child would start at
  // 50+6=56 and end at 100, which is past 99, so it moves to y=20+6=26 and the height is 26+20=46.
  // At width 40, a first child of width 50 wraps below an empty row of height 0, so it lands at
  // y=6 and the height is 26.
  const Row rows[] = {
      {"no children", 100, {}, {}, 0},
      {"a right edge exactly on the width stays", 100, {{50, 20}, {44, 20}}, {{0, 0}, {56, 0}}, 20},
      {"one past the width wraps", 99, {{50, 20}, {44, 20}}, {{0, 0}, {0, 26}}, 46},
      {"the spacing after a row's last child is not counted", 50, {{50, 20}, {50, 20}}, {{0, 0}, {0, 26}}, 46},
      {"an open width keeps one row", kOpen, {{50, 20}, {80, 30}, {40, 10}}, {{0, 0}, {56, 0}, {142, 0}}, 30},
      {"rows are as tall as their tallest child", 100, {{40, 30}, {40, 10}, {40, 20}},
       {{0, 0}, {46, 0}, {0, 36}}, 56},
      {"a first child wider than the width starts below an empty row", 40, {{50, 20}}, {{0, 6}}, 26},
      {"a wide child after others goes alone, the next one further down", 100, {{30, 20}, {150, 20}, {30, 20}},
       {{0, 0}, {0, 26}, {0, 52}}, 72},
      {"a zero width puts every child on its own row", 0, {{10, 10}, {10, 10}}, {{0, 6}, {0, 22}}, 32},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The returned width is always the width asked for, not the widest row.
    const QSizeF size = flowSizeThatFits(row.sizes, row.width, 6);
    EXPECT_EQ(size.width(), row.width);
    EXPECT_EQ(size.height(), row.height);
    // The bounds height is 0 here and 300 below with the same corners, so only the bounds' x, y
    // and width affect placement.
    EXPECT_EQ(flowPlace(row.sizes, QRectF(0, 0, row.width, 0), 6), row.corners);
    // Placed within bounds away from the origin, the same walk moves with them.
    std::vector<QPointF> moved;
    for (QPointF c : row.corners) moved.push_back(c + QPointF(12, 7));
    EXPECT_EQ(flowPlace(row.sizes, QRectF(12, 7, row.width, 300), 6), moved);
  }
}

// The chips as the editor shows the rules, in a FlowChips of a given width.
class FlowChipsTest : public ::testing::Test {
 protected:
  // Listed in the same order as ProfileEditorController::ruleOptions().
  static inline const QStringList kRules = {"skip question", "defer", "take notes", "schedule follow-up", "end call"};

  // The window is 20 wider than the flow so that the flow is not clipped. The root is null when
  // the QML fails to load, so later item lookups in the tests would fail.
  std::unique_ptr<test::QmlView> open(const QStringList& options, const QStringList& selected, qreal width) {
    auto view = std::make_unique<test::QmlView>("settings/profiles/FlowChips.qml",
                                                QVariantMap{{"options", options}, {"selected", selected}},
                                                QSize(int(width) + 20, 200));
    if (view->root()) view->root()->setWidth(width);
    return view;
  }
  static QQuickItem* chip(test::QmlView& view, const QString& option) {
    return test::anyItem(view, QStringLiteral("chip-") + option);
  }
  // Requires at least one emission; reads the string list carried by the last one.
  static QStringList written(const QSignalSpy& spy) { return spy.last().at(0).toStringList(); }
};

TEST_F(FlowChipsTest, ChipsTakeTheirPlacesByTheRuleAndFollowTheWidth) {
  for (qreal width : {520.0, 230.0, 90.0}) {
    SCOPED_TRACE(width);
    auto view = open(kRules, {}, width);
    QQuickItem* flow = view->item("chipFlow");
    ASSERT_TRUE(flow);
    // Positioning happens at polish, so corners read before this would all still be at the origin.
    flow->ensurePolished();
    std::vector<QSizeF> sizes;
    std::vector<QPointF> corners;
    for (const QString& option : kRules) {
      QQuickItem* c = chip(*view, option);
      ASSERT_TRUE(c);
      sizes.emplace_back(c->implicitWidth(), c->implicitHeight());
      corners.push_back(c->position());
      EXPECT_EQ(c->size(), sizes.back());
    }
    // The QML layout and the C++ walk must agree for every width, including 90, where the chips
    // wrap.
    EXPECT_EQ(corners, flowPlace(sizes, QRectF(0, 0, width, 0), 6));
    EXPECT_EQ(view->root()->implicitHeight(), flowSizeThatFits(sizes, width, 6).height());
  }
  // All five fit on one row at the editor's width; at a narrow width each goes on its own row.
  auto wide = open(kRules, {}, 520);
  wide->item("chipFlow")->ensurePolished();
  // "end call" is the last chip, so a y of 0 shows that no chip wrapped.
  EXPECT_EQ(chip(*wide, "end call")->y(), 0);
}

TEST_F(FlowChipsTest, AToggleWritesOnlyItsOptionAndKeepsOtherStrings) {
  auto view = open(kRules, {"defer", "not a rule"}, 520);
  QSignalSpy spy(view->root(), SIGNAL(selectionEdited(QVariant)));
  view->item("chipFlow")->ensurePolished();

  test::clickItem(*view, chip(*view, "take notes"));
  ASSERT_EQ(spy.count(), 1);
  // The new option is appended, and the unknown string "not a rule" is kept.
  EXPECT_EQ(written(spy), (QStringList{"defer", "not a rule", "take notes"}));

  // The chip was drawn on, so pressing it takes its option out.
  test::clickItem(*view, chip(*view, "defer"));
  // This list is built from the stored selection, not from the first emission, which the owner
  // never wrote back, so "take notes" is absent.
  EXPECT_EQ(written(spy), (QStringList{"not a rule"}));
  EXPECT_TRUE(chip(*view, "defer")->property("isOn").toBool());  // the owner has not stored it
}

TEST_F(FlowChipsTest, NoOptionsMeansNoChipsAndNoHeight) {
  auto view = open({}, {"defer"}, 300);
  QSignalSpy spy(view->root(), SIGNAL(selectionEdited(QVariant)));
  view->item("chipFlow")->ensurePolished();
  EXPECT_EQ(view->root()->implicitHeight(), 0);
  // With no chips, a click on the bare root must not emit.
  test::clickItem(*view, view->root());
  EXPECT_EQ(spy.count(), 0);
}

}  // namespace
}  // namespace zv
