#include "ui/popover/QtMenubarSurfaces.h"

#include "core/AppState.h"
#include "platform/log/Log.h"
#include "ui/UiModule.h"
#include "ui/common/Icon.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <QtMath>

#include <xcb/xcb.h>

#include <cstdlib>

#include <malloc.h>

ZV_LOG_CATEGORY(lcUi, "Ui")

namespace zv::ui {

namespace {

// Loads `url` with its required properties; a view that fails to load logs its errors and stays
// empty.
void loadView(QQuickView& view, const QUrl& url, const QVariantMap& properties) {
  view.setInitialProperties(properties);
  view.setSource(url);
  for (const QQmlError& e : view.errors()) qCWarning(lcUi, "%s", qPrintable(e.toString()));
}

// The tray icon, shown once it has an image (shown without one, Qt warns and the tray may keep an
// empty slot). Animation frames replace the icon every frame period; removing the animation puts
// the last image set back.
class TrayStatusButton final : public StatusButton {
 public:
  TrayStatusButton() {
    QObject::connect(&tray_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger && action_) action_();
    });
    QObject::connect(&tray_, &QSystemTrayIcon::messageClicked, [this] {
      if (messageClicked_) messageClicked_();
    });
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      if (frames_.empty()) return;
      frame_ = (frame_ + 1) % frames_.size();
      tray_.setIcon(frames_[frame_]);
    });
  }

  void setImage(const StatusImage& image) override {
    icon_ = QIcon(QPixmap::fromImage(image.image));
    icon_.setIsMask(image.isTemplate);
    if (animationKey_.isEmpty()) tray_.setIcon(icon_);
    if (!tray_.icon().isNull()) tray_.show();
  }
  void setToolTip(const QString& text) override { tray_.setToolTip(text); }
  void setAction(std::function<void()> action) override { action_ = std::move(action); }

  bool hasAnimation(const QString& key) const override { return !key.isEmpty() && key == animationKey_; }
  void addAnimation(const QString& key, std::vector<QImage> frames, int frameMs) override {
    if (hasAnimation(key) || frames.empty()) return;
    animationKey_ = key;
    frames_.clear();
    for (const QImage& f : frames) frames_.push_back(QIcon(QPixmap::fromImage(f)));
    frame_ = 0;
    tray_.setIcon(frames_[0]);
    tray_.show();
    timer_.start(frameMs);
  }
  void removeAnimation(const QString& key) override {
    if (!hasAnimation(key)) return;
    timer_.stop();
    animationKey_.clear();
    frames_.clear();
    tray_.setIcon(icon_);
  }

  QRect geometry() const override { return tray_.geometry(); }

  void showMessage(const QString& title, const QString& text, std::function<void()> onClicked) override {
    messageClicked_ = std::move(onClicked);
    tray_.showMessage(title, text, QSystemTrayIcon::Information);
  }

 private:
  QSystemTrayIcon tray_;
  QTimer timer_;
  QIcon icon_;
  std::function<void()> action_;
  std::function<void()> messageClicked_;
  QString animationKey_;
  std::vector<QIcon> frames_;
  std::size_t frame_ = 0;
};

// Whether the X server still gives the keyboard focus to `window`. A keyboard grab (a global hot
// key held down, the push-to-talk key among them) takes the keys away without moving the focus;
// Qt reports it as a deactivation all the same. False where there is no X server.
bool x11FocusIsOn(const QWindow& window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return false;
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
  if (!reply) return false;
  const bool ours = reply->focus == xcb_window_t(window.winId());
  std::free(reply);
  return ours;
}

// Relays the popover view's action signals to the controller's closures.
class PopoverRelay final : public QObject {
  Q_OBJECT

 public:
  explicit PopoverRelay(PopoverActions actions) : actions_(std::move(actions)) {}

 public Q_SLOTS:
  void openSettings() { actions_.openSettings(); }
  void openSelfTest() { actions_.openSelfTest(); }
  void quit() { actions_.quit(); }

 private:
  PopoverActions actions_;
};

class QuickPopover final : public Popover {
 public:
  QuickPopover(QQmlEngine& engine, AppState& state, PopoverActions actions, bool inWindow)
      : view_(&engine, nullptr), relay_(std::move(actions)), inWindow_(inWindow) {
    view_.setColor(Qt::transparent);
    if (inWindow_) {
      view_.setTitle(QStringLiteral("Zorvane"));
      // A fixed size that follows the content (fixSize): the window can't be maximised into a
      // black frame around the view.
      view_.setResizeMode(QQuickView::SizeRootObjectToView);
    } else {
      view_.setResizeMode(QQuickView::SizeViewToRootObject);
      view_.setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
      // Transient: it closes when the user acts outside it, that is when the focus goes to
      // another window. A keyboard grab leaves the focus where it is: the popover stays while the
      // grab lasts (it shows the held push-to-talk key) and closes if the focus moves meanwhile.
      grabWatch_.setInterval(kGrabWatchMs);
      QObject::connect(&grabWatch_, &QTimer::timeout, &view_, [this] { focusLost(); });
      QObject::connect(&view_, &QWindow::activeChanged, &view_, [this] { focusLost(); });
    }
    loadView(view_, viewUrl(QStringLiteral("popover/MenubarPopoverView.qml")),
             {{"appState", QVariant::fromValue(&state)}});
    if (QObject* root = view_.rootObject()) {
      QObject::connect(root, SIGNAL(openSettings()), &relay_, SLOT(openSettings()));
      QObject::connect(root, SIGNAL(openSelfTest()), &relay_, SLOT(openSelfTest()));
      QObject::connect(root, SIGNAL(quit()), &relay_, SLOT(quit()));
      if (auto* item = qobject_cast<QQuickItem*>(root); item && inWindow_) {
        QObject::connect(item, &QQuickItem::implicitWidthChanged, &view_, [this, item] { fixSize(*item); });
        QObject::connect(item, &QQuickItem::implicitHeightChanged, &view_, [this, item] { fixSize(*item); });
        fixSize(*item);
      }
    }
  }

  QQuickWindow* window() { return &view_; }

  bool isShown() const override { return view_.isVisible(); }

  void show(const QRect& anchor) override {
    // A click on the tray icon while the popover is open first takes its focus away (closing it),
    // then toggles: that toggle must not open it again.
    if (!inWindow_ && hiddenByFocusLoss_.isValid() && hiddenByFocusLoss_.elapsed() < 300) return;
    if (!inWindow_) view_.setPosition(placement(anchor));
    view_.show();
    view_.requestActivate();
  }

  void close() override { view_.close(); }

  void activate() override {
    view_.show();
    view_.raise();
    view_.requestActivate();
  }

 private:
  // Below the anchor, centred on it, kept on its screen; above it when there is no room below.
  QPoint placement(const QRect& anchor) const {
    const QPoint at = anchor.isEmpty() ? QCursor::pos() : QPoint(anchor.center().x(), anchor.bottom());
    QScreen* screen = QGuiApplication::screenAt(at);
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect(at, view_.size());
    const QSize size = view_.size();
    int x = at.x() - size.width() / 2;
    int y = at.y() + 4;
    if (y + size.height() > area.bottom() && !anchor.isEmpty()) y = anchor.top() - 4 - size.height();
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() - size.width()));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() - size.height()));
    return {x, y};
  }

  void focusLost() {
    if (view_.isActive() || !view_.isVisible()) {
      grabWatch_.stop();
      return;
    }
    if (x11FocusIsOn(view_)) {
      grabWatch_.start();
      return;
    }
    grabWatch_.stop();
    view_.hide();
    hiddenByFocusLoss_.start();
  }

  // The window's one size: the view's own (implicit) size.
  void fixSize(const QQuickItem& root) {
    const QSize size(qCeil(root.implicitWidth()), qCeil(root.implicitHeight()));
    if (size.isEmpty()) return;
    view_.setMinimumSize(size);
    view_.setMaximumSize(size);
    view_.resize(size);
  }

  // While a grab holds the keys: how often the focus is looked at again. Declared first, so that
  // it outlives the view, whose last signals may still reach focusLost().
  static constexpr int kGrabWatchMs = 200;
  QTimer grabWatch_;
  QQuickView view_;
  PopoverRelay relay_;
  bool inWindow_;
  QElapsedTimer hiddenByFocusLoss_;
};

class QuickAppWindow final : public AppWindow {
  Q_OBJECT

 public:
  QuickAppWindow(QQmlEngine& engine, const WindowSpec& spec) : engine_(engine), view_(&engine, nullptr) {
    view_.setObjectName(spec.identifier);
    view_.setTitle(spec.title);
    view_.setResizeMode(QQuickView::SizeRootObjectToView);
    view_.setColor(Qt::white);
    view_.resize(spec.contentSize);
    if (spec.resizable) {
      view_.setMinimumSize(spec.minimumSize);
    } else {
      view_.setMinimumSize(spec.contentSize);
      view_.setMaximumSize(spec.contentSize);
    }
    loadView(view_, spec.view, spec.properties);
    if (QObject* root = view_.rootObject(); root && !spec.closeSignal.isEmpty()) {
      QObject::connect(root, QByteArray("2" + spec.closeSignal).constData(), this, SLOT(close()));
    }
    view_.installEventFilter(this);
    // Centred on the screen of the pointer.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) {
      view_.setPosition(screen->availableGeometry().center() - QPoint(spec.contentSize.width() / 2,
                                                                       spec.contentSize.height() / 2));
    }
  }

  // A closed window gives its memory back: the engine drops the compiled views that nothing shows
  // any more, and the allocator returns the freed pages (it keeps them otherwise).
  ~QuickAppWindow() override {
    QTimer::singleShot(0, &engine_, [engine = &engine_] {
      engine->trimComponentCache();
      malloc_trim(0);
    });
  }

  QQuickWindow* window() { return &view_; }

  // Every close (title-bar button, the view's close signal, close()) passes here.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == &view_ && event->type() == QEvent::Close && !closing_) {
      closing_ = true;
      Q_EMIT closing();
      deleteLater();
    }
    return false;
  }

  void bringToFront() override {
    view_.show();
    view_.raise();
    view_.requestActivate();
  }

 public Q_SLOTS:
  void close() override { view_.close(); }

 private:
  QQmlEngine& engine_;
  QQuickView view_;
  bool closing_ = false;
};

}  // namespace

QtMenubarSurfaces::QtMenubarSurfaces() { configureEngine(engine_); }

QtMenubarSurfaces::~QtMenubarSurfaces() = default;

std::unique_ptr<StatusButton> QtMenubarSurfaces::makeStatusButton() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    qCInfo(lcUi, "no system tray: the popover opens in a window");
    return nullptr;
  }
  return std::make_unique<TrayStatusButton>();
}

std::unique_ptr<Popover> QtMenubarSurfaces::makePopover(AppState& state, PopoverActions actions, bool inWindow) {
  return std::make_unique<QuickPopover>(engine_, state, std::move(actions), inWindow);
}

AppWindow* QtMenubarSurfaces::makeWindow(const WindowSpec& spec) { return new QuickAppWindow(engine_, spec); }

std::optional<QImage> QtMenubarSurfaces::image(const QString& name) const {
  return renderIcon(name, QSize(kTrayImageSize, kTrayImageSize));
}

void QtMenubarSurfaces::showDialog(const QString& title, const QString& text, const QString& actionTitle,
                                   std::function<void()> onAction) {
  auto* box = new QMessageBox(QMessageBox::Information, title, text, QMessageBox::NoButton);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setTextFormat(Qt::PlainText);
  QPushButton* action = box->addButton(actionTitle, QMessageBox::AcceptRole);
  box->addButton(QMessageBox::Close);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [action, onAction = std::move(onAction)](QAbstractButton* b) {
    if (b == action && onAction) onAction();
  });
  box->open();
}

std::optional<QImage> QtMenubarSurfaces::symbol(const QString& name, int pointSize) const {
  // Drawn at twice the size, for sharp edges on a high-density panel.
  return renderIcon(name, QSize(2 * pointSize, 2 * pointSize), QColor(0x80, 0x84, 0x8f));
}

}  // namespace zv::ui

#include "QtMenubarSurfaces.moc"
