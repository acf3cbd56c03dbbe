#include "tests/ui/QmlView.h"
#include "ui/common/Icon.h"
#include "ui/common/Palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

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
    // The letter spacing after the last letter is no part of the text: 8 px either side.
    EXPECT_EQ(pill->width(), label->implicitWidth() - 2 + 16);
    EXPECT_EQ(pill->height(), label->implicitHeight() + 6);
    EXPECT_EQ(pill->property("radius").toDouble(), pill->height() / 2);

    // Drawn: the padding left of the text is the tint at 10 % over the window.
    const QImage image = view.grab();
    const double dpr = view.window().devicePixelRatio();
    const QColor padding = image.pixelColor(QPoint(int(6 * dpr), int(pill->height() / 2 * dpr)));
    EXPECT_TRUE(near(padding, onWhite(row.tint, 0.1))) << padding.name().toStdString();

    // The letters sit in the middle: as much room left of the first as right of the last.
    int first = image.width(), last = -1;
    for (int x = 0; x < image.width(); ++x) {
      for (int y = 0; y < image.height(); ++y) {
        if (!near(image.pixelColor(x, y), padding) && image.pixelColor(x, y).alpha() == 255 &&
            std::abs(image.pixelColor(x, y).lightness() - padding.lightness()) > 40) {
          first = std::min(first, x);
          last = std::max(last, x);
        }
      }
    }
    ASSERT_LT(first, last);
    EXPECT_LE(std::abs(first - (int(pill->width() * dpr) - 1 - last)), int(std::ceil(dpr)))
        << "left " << first << ", right " << int(pill->width() * dpr) - 1 - last;
  }
}

// WCAG's contrast ratio of two opaque colours.
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& c) {
    const auto lin = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The grey icons (muted, and the base image) carry no hue to tell them from the panel: most of
// what they draw must stand out by brightness, on a light panel as on a dark one.
TEST(TrayIcon, TheGreyIconsStandOutOnLightAndDarkPanels) {
  const QColor panels[] = {QColor("#ffffff"), QColor("#f6f5f4"), QColor("#eff0f1"), QColor("#2b2d33"),
                           QColor("#000000")};
  for (const char* name : {"MenubarIcon-muted", "MenubarIcon"}) {
    const auto icon = ui::renderIcon(QString::fromLatin1(name), QSize(44, 44));
    ASSERT_TRUE(icon) << name;
    for (const QColor& panel : panels) {
      SCOPED_TRACE(std::string(name) + " on " + panel.name().toStdString());
      int drawn = 0, clear = 0;
      for (int y = 0; y < icon->height(); ++y) {
        for (int x = 0; x < icon->width(); ++x) {
          const QColor c = icon->pixelColor(x, y);
          if (c.alphaF() < 0.9) continue;
          ++drawn;
          if (contrast(c, panel) >= 3) ++clear;
        }
      }
      ASSERT_GT(drawn, 0);
      EXPECT_GE(double(clear) / drawn, 0.5) << clear << " of " << drawn << " pixels stand out";
    }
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
