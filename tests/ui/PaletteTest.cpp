#include "tests/ui/QmlView.h"
#include "ui/common/Palette.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using ui::Palette;

// `over` at `alpha` on white, as the pill's background is drawn in a white window.
QColor onWhite(const QColor& over, double alpha) {
  const auto mix = [alpha](double c) { return int(std::lround(255 * (alpha * c + (1 - alpha)))); };
  return QColor(mix(over.redF()), mix(over.greenF()), mix(over.blueF()));
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 && std::abs(a.blue() - b.blue()) <= 2;
}

TEST(StatusPill, DrawsItsTextAsGivenInTheTintOnTheTintAtTenPercent) {
  struct Row {
    const char* text;
    QColor tint;
  };
  const Row rows[] = {
      {"GRANTED", Palette::accentBlue()},
      {"INSTALLED", Palette::accentBlue()},
      {"WAITING", Palette::accentAmber()},
      {"INSTALLING…", Palette::inkMuted()},
      {"signed in", Palette::accentBlue()},  // the pill never changes case
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    test::QmlView view("common/StatusPill.qml", {{"text", QString::fromUtf8(row.text)}, {"tint", row.tint}});
    QQuickItem* pill = view.root();
    ASSERT_TRUE(pill);
    QQuickItem* label = pill->childItems().value(0);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->property("text").toString(), QString::fromUtf8(row.text));
    EXPECT_EQ(label->property("color").value<QColor>().rgba(), row.tint.rgba());
    EXPECT_EQ(pill->width(), label->implicitWidth() + 16);
    EXPECT_EQ(pill->height(), label->implicitHeight() + 6);
    EXPECT_EQ(pill->property("radius").toDouble(), pill->height() / 2);

    // Drawn: the padding left of the text is the tint at 10 % over the window.
    const QImage image = view.grab();
    const double dpr = view.window().devicePixelRatio();
    const QColor padding = image.pixelColor(QPoint(int(6 * dpr), int(pill->height() / 2 * dpr)));
    EXPECT_TRUE(near(padding, onWhite(row.tint, 0.1))) << padding.name().toStdString();
  }
}

TEST(Palette, QmlSeesTheSameColoursAsCxx) {
  // QtQuick has a Palette type of its own; the views must reach ours.
  test::QmlView view("common/SectionCaption.qml", {{"text", "voice"}});
  ASSERT_TRUE(view.root());
  EXPECT_EQ(view.root()->property("color").value<QColor>().rgba(), Palette::inkMuted().rgba());
  EXPECT_EQ(view.root()->property("text").toString(), "voice");  // shown in capitals, stored as given
}

}  // namespace
}  // namespace zv
