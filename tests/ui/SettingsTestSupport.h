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

}  // namespace zv::test
