#pragma once

// Helpers of the settings window's tests: finding items that a Repeater made (which QObject
// lookup misses), clicking them, and printing Qt strings in failure messages.

#include "tests/ui/QmlView.h"

#include <QQuickItem>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace zv::test {

// The item named `objectName` under `root`, among its visual children as well; null when none.
inline QQuickItem* findItem(QQuickItem* root, const QString& objectName) {
  if (!root) return nullptr;
  if (root->objectName() == objectName) return root;
  if (auto* found = root->findChild<QQuickItem*>(objectName)) return found;
  for (QQuickItem* child : root->childItems()) {
    if (QQuickItem* found = findItem(child, objectName)) return found;
  }
  return nullptr;
}

// Like QmlView::item, also for items a Repeater made.
inline QQuickItem* anyItem(QmlView& view, const QString& objectName) {
  QQuickItem* found = findItem(view.root(), objectName);
  if (!found) ADD_FAILURE() << "no item named " << objectName.toStdString();
  return found;
}

// A left click at `at` inside the item (its middle by default).
inline void clickItem(QmlView& view, QQuickItem* item, QPointF at = {-1, -1}) {
  if (!item) return;
  if (at.x() < 0) at = QPointF(item->width() / 2, item->height() / 2);
  QTest::mouseClick(&view.window(), Qt::LeftButton, {}, item->mapToScene(at).toPoint());
}

inline void clickItem(QmlView& view, const QString& objectName) { clickItem(view, anyItem(view, objectName)); }

// Checks the vertical scroll bar named `objectName` as the user sees it: while the content
// overflows, shown along its area's right edge, at least 4 wide, with a handle shorter than the
// bar; while the content fits, not shown at all.
inline void expectScrollBar(QmlView& view, const QString& objectName, bool overflowing) {
  SCOPED_TRACE(objectName.toStdString());
  view.grab();  // lays the area out
  QQuickItem* bar = findItem(view.window().contentItem(), objectName);
  ASSERT_TRUE(bar);
  const bool shown = bar->isVisible() && bar->width() >= 4 && bar->height() > 0;
  EXPECT_EQ(shown, overflowing) << "width " << bar->width() << ", size " << bar->property("size").toReal();
  if (!overflowing || !shown) return;
  const auto* handle = bar->property("contentItem").value<QQuickItem*>();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->isVisible() && handle->width() >= 4);
  EXPECT_LT(handle->height(), bar->height());
  EXPECT_NEAR(bar->x() + bar->width(), bar->parentItem()->width(), 0.5);
}

}  // namespace zv::test
