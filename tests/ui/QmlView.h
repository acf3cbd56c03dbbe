#pragma once

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

namespace zv::test {

// Whether a log message is a warning or error that QML reported (the engine's categories, or a
// message about one of the module's files).
bool isQmlWarning(QtMsgType type, const QString& category, const QString& message);

// One view of the QML module, created offscreen with its required properties (fakes or real
// objects the test owns) in a window of its own, shown and exposed. Every QML warning or error
// while it exists (creation, bindings, console.warn) is collected, and each one fails the running
// test when the view goes. Main thread; the properties' objects must outlive the view.
class QmlView {
 public:
  // `path` under ui/ ("popover/MenubarPopoverView.qml"). `size` empty: the view's implicit size.
  explicit QmlView(const QString& path, const QVariantMap& properties = {}, QSize size = {});
  ~QmlView();
  QmlView(const QmlView&) = delete;
  QmlView& operator=(const QmlView&) = delete;

  // Null when the view did not load (the test has already failed).
  QQuickItem* root() const { return root_.get(); }
  QQuickWindow& window() { return window_; }
  QQmlEngine& engine() { return engine_; }

  // The item named `objectName`; fails the test and returns null when there is none.
  QQuickItem* item(const QString& objectName) const;
  // Whether the item is on screen: visible, with a size, all its ancestors visible.
  bool isShown(const QString& objectName) const;
  // A left click in the middle of the item, as the user makes it.
  void click(const QString& objectName);
  // The window as drawn, at the window's device pixel ratio.
  QImage grab();

  QStringList warnings() const { return warnings_; }

 private:
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuickItem> root_;
  QStringList warnings_;
};

}  // namespace zv::test
