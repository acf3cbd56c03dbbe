/*
 * Loads one QML view of the module into a window of its own and turns every QML warning or error
 * raised while it lives into a test failure. Warnings come in three ways: the engine's warnings
 * signal, the errors of creating the component, and a process-wide message handler that this file
 * installs. The handler writes through a file-level pointer to the live view's list, so only one
 * view may exist at a time. The constructor installs the handler and the destructor restores the
 * previous one, and the destructor also reports what was collected. The item lookup, the on-screen
 * check and the click all start from the view's root item.
 */
#include "tests/ui/QmlView.h"

#include "ui/UiModule.h"

#include <QQmlComponent>
#include <QTest>

#include <gtest/gtest.h>

namespace zv::test {

namespace {

// Warnings that QML reports through the message handler rather than the engine (console.warn,
// some binding and type warnings); the collecting view is the one that exists (one at a time).
QStringList* collecting = nullptr;
// The handler that was in place before the view's own, kept so that every message still reaches it
// and so that the destructor can put it back.
QtMessageHandler previous = nullptr;

// A null category becomes an empty string, so a message without one is judged by its text alone.
void collect(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QString category = QString::fromLatin1(context.category ? context.category : "");
  // Messages are collected only while a view has set the pointer. Every message is then passed on
  // whether it was collected or not, so it still shows in the output as usual.
  if (collecting && isQmlWarning(type, category, message)) collecting->append(message);
  if (previous) previous(type, context, message);
}

}  // namespace

// Debug and info messages never count. Warnings, criticals and fatals count when their category is
// the engine's own, or when the text names a file in the resources. For example, a warning in the
// default category whose text contains "qrc:/settings/X.qml:3" counts.
bool isQmlWarning(QtMsgType type, const QString& category, const QString& message) {
  if (type == QtDebugMsg || type == QtInfoMsg) return false;
  return category == u"qml" || category == u"js" || category.startsWith(u"qt.qml") ||
         category.startsWith(u"qt.quick") || message.contains(u"qrc:/");
}

// The renderer is switched only when it is not already the software one, so a program that chose
// it before creating its application is left as it is.
QmlView::QmlView(const QString& path, const QVariantMap& properties, QSize size) {
  // Drawn by the software renderer: the same pictures on every machine, no GPU needed.
  if (QQuickWindow::sceneGraphBackend() != QLatin1String("software")) {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  }
  ui::configureEngine(engine_);
  // With this off, the engine's warnings arrive only through the signal below. They are collected
  // there and are not also printed.
  engine_.setOutputWarningsToStandardError(false);
  QObject::connect(&engine_, &QQmlEngine::warnings, [this](const QList<QQmlError>& errors) {
    for (const QQmlError& e : errors) warnings_.append(e.toString());
  });
  // The handler goes in before the component is created, so that console.warn calls and binding
  // warnings raised during creation are caught as well.
  collecting = &warnings_;
  previous = qInstallMessageHandler(collect);

  QQmlComponent component(&engine_, ui::viewUrl(path));
  // Required properties are set as part of creation, before any bindings run, so a view that needs
  // appState never sees it as null.
  std::unique_ptr<QObject> object(component.createWithInitialProperties(properties));
  // Creation errors such as a missing import or an unset required property join the warnings, and
  // the destructor turns each of them into a failure.
  for (const QQmlError& e : component.errors()) warnings_.append(e.toString());
  // A root object that is not a QQuickItem leaves root_ null. The unique_ptr still owns the object
  // and deletes it on the early return.
  root_.reset(qobject_cast<QQuickItem*>(object.get()));
  if (!root_) {
    ADD_FAILURE() << path.toStdString() << " did not load as an item";
    return;
  }
  // Ownership moves to root_ only after the cast has succeeded, so the object is never owned
  // twice.
  object.release();
  root_->setParentItem(window_.contentItem());
  window_.setColor(Qt::white);
  // The size falls back in two steps: the size given, then the root's own width and height, then
  // its implicit size. A QSize() given for a root sized 0×0 therefore ends at the implicit size.
  if (size.isEmpty()) size = QSizeF(root_->width(), root_->height()).toSize();
  if (size.isEmpty()) size = QSizeF(root_->implicitWidth(), root_->implicitHeight()).toSize();
  window_.resize(size);
  window_.show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
}

QmlView::~QmlView() {
  // The root is destroyed while the handler is still installed, so warnings raised during
  // teardown, such as bindings that fail as objects go, are still collected.
  root_.reset();
  qInstallMessageHandler(previous);
  collecting = nullptr;
  previous = nullptr;
  // Each collected warning is reported to the running test as a failure of its own.
  for (const QString& w : warnings_) ADD_FAILURE() << "QML: " << w.toStdString();
}

QQuickItem* QmlView::item(const QString& objectName) const {
  // findChild searches the QObject children recursively but never matches the object it is called
  // on. The root is therefore checked by name separately.
  QQuickItem* found = root_ ? root_->findChild<QQuickItem*>(objectName) : nullptr;
  if (!found && root_ && root_->objectName() == objectName) found = root_.get();
  if (!found) ADD_FAILURE() << "no item named " << objectName.toStdString();
  return found;
}

bool QmlView::isShown(const QString& objectName) const {
  const QQuickItem* it = item(objectName);
  // An item with zero width or height counts as not shown, even when it is visible.
  if (!it || it->width() <= 0 || it->height() <= 0) return false;
  // The walk goes up through the parent items to the window's content item. A hidden ancestor
  // anywhere along it hides the item.
  for (; it; it = it->parentItem()) {
    if (!it->isVisible()) return false;
  }
  return true;
}

void QmlView::click(const QString& objectName) {
  QQuickItem* it = item(objectName);
  if (!it) return;
  // The test fails when the item is off screen, but the click is still sent to the item's centre.
  EXPECT_TRUE(isShown(objectName)) << objectName.toStdString() << " is not on screen";
  const QPointF centre = it->mapToScene(QPointF(it->width() / 2, it->height() / 2));
  QTest::mouseClick(&window_, Qt::LeftButton, {}, centre.toPoint());
}

QImage QmlView::grab() { return window_.grabWindow(); }

}  // namespace zv::test
