#pragma once

// Helpers of the profile views' tests: items anywhere in the window (sheets, alerts and menus
// live in its overlay, outside the view's root), and a file picker the tests drive.

#include "tests/ui/QmlView.h"
#include "tests/ui/settings/SettingsTestSupport.h"

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QWindow>

namespace zv::test {

// After a model change: the old delegates gone and the new ones laid out (positioners place them at
// the next polish, until then they all sit at the top), as the user sees them at the next frame.
inline void settle(QmlView& view) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  view.window().grabWindow();
}

// The item named `objectName` anywhere in the view's window; null when none.
inline QQuickItem* windowItem(QmlView& view, const QString& objectName) {
  return findItem(view.window().contentItem(), objectName);
}

// Whether the item is on screen: found, visible with a size, and all its ancestors visible.
inline bool shownInWindow(QmlView& view, const QString& objectName) {
  const QQuickItem* it = windowItem(view, objectName);
  if (!it || it->width() <= 0 || it->height() <= 0) return false;
  for (; it; it = it->parentItem()) {
    if (!it->isVisible()) return false;
  }
  return true;
}

inline void clickInWindow(QmlView& view, const QString& objectName) {
  QQuickItem* it = windowItem(view, objectName);
  if (!it) ADD_FAILURE() << "no item named " << objectName.toStdString() << " in the window";
  clickItem(view, it);
}

// Types `text` (ASCII) into whatever has the focus, key by key.
inline void typeText(QmlView& view, const QString& text) {
  for (QChar c : text) QTest::keyClick(&view.window(), c.toLatin1());
}

// Stands in for the open-files dialog: counts openings; the test chooses files with accept().
class FakeFilePicker : public QObject {
  Q_OBJECT
  Q_PROPERTY(QList<QUrl> selectedFiles READ selectedFiles NOTIFY accepted)

 public:
  int opened = 0;

  QList<QUrl> selectedFiles() const { return selected_; }
  Q_INVOKABLE void open(QWindow*) { ++opened; }
  void accept(QList<QUrl> files) {
    selected_ = std::move(files);
    Q_EMIT accepted();
  }
  void reject() { Q_EMIT rejected(); }

 Q_SIGNALS:
  void accepted();
  void rejected();

 private:
  QList<QUrl> selected_;
};

}  // namespace zv::test
