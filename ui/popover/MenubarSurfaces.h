#pragma once

// The surfaces the menu bar controller drives, as seams: the tray icon, the popover, the windows
// and the image catalogue. QtMenubarSurfaces is the desktop's (QSystemTrayIcon, Qt Quick windows);
// tests use fakes that record what the controller did.
//
// Main thread only.

#include <QImage>
#include <QObject>
#include <QRect>
#include <QSize>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zv {

class AppState;

namespace ui {

// An image for the tray icon. A template image is a monochrome mask that the desktop may tint to
// suit its panel; the others keep their own colours.
struct StatusImage {
  QString name = {};  // the catalogue name, or the symbol's name for the fallback
  QImage image = {};
  bool isTemplate = false;
  QString accessibleName = {};  // set for a symbol
};

// The clickable icon in the desktop's tray.
class StatusButton {
 public:
  virtual ~StatusButton() = default;

  virtual void setImage(const StatusImage& image) = 0;
  virtual void setToolTip(const QString& text) = 0;
  // Called on every activation (a click) of the icon.
  virtual void setAction(std::function<void()> action) = 0;

  // A frame animation shown in place of the image, frames in order, each for `frameMs`, repeated
  // until removed. At most one per key; adding under a present key replaces nothing.
  virtual bool hasAnimation(const QString& key) const = 0;
  virtual void addAnimation(const QString& key, std::vector<QImage> frames, int frameMs) = 0;
  virtual void removeAnimation(const QString& key) = 0;

  // Where the icon is on the screen; empty when the tray doesn't tell.
  virtual QRect geometry() const = 0;

  // A notification from the icon; `onClicked` runs when the user clicks it.
  virtual void showMessage(const QString& title, const QString& text, std::function<void()> onClicked) = 0;
};

// The popover: the popover view in a frameless window that closes when the focus goes to another
// window (a keyboard grab, such as a held global hot key, leaves it open), or, on a desktop without
// a tray, in a small normal window of a fixed size.
class Popover {
 public:
  virtual ~Popover() = default;

  virtual bool isShown() const = 0;
  // Shows it below `anchor` (the tray icon), or at the pointer when `anchor` is empty.
  virtual void show(const QRect& anchor) = 0;
  virtual void close() = 0;
  // Brings it to the front and gives it the keyboard focus.
  virtual void activate() = 0;
};

// What the popover view's actions do.
struct PopoverActions {
  std::function<void()> openSettings;
  std::function<void()> openSelfTest;
  std::function<void()> quit;
};

// One of the application's windows: a titled window whose content is a root view of the module.
struct WindowSpec {
  QString identifier = {};  // "zv.onboarding", "zv.settings", "zv.selftest"
  QString title = {};
  QSize contentSize = {};
  QSize minimumSize = {};  // empty: none
  bool resizable = false;
  QUrl view = {};
  QVariantMap properties = {};  // the view's required properties
  // The view's signal that asks for the window to close ("complete()"), if any.
  QByteArray closeSignal = {};
};

// A window made from a WindowSpec. When it closes, by its title-bar button, by the view's close
// signal or by close(), it emits closing() and then deletes itself; a QPointer to it becomes null.
class AppWindow : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Shows it if needed, raises it and gives it the keyboard focus.
  virtual void bringToFront() = 0;
  virtual void close() = 0;

 Q_SIGNALS:
  void closing();
};

class MenubarSurfaces {
 public:
  virtual ~MenubarSurfaces() = default;

  // Null when the desktop has no tray.
  virtual std::unique_ptr<StatusButton> makeStatusButton() = 0;
  // `inWindow`: the normal-window form, for a desktop without a tray.
  virtual std::unique_ptr<Popover> makePopover(AppState& state, PopoverActions actions, bool inWindow) = 0;
  // The window is shown by bringToFront(); it owns itself (see AppWindow).
  virtual AppWindow* makeWindow(const WindowSpec& spec) = 0;

  // The catalogue image `name` at the tray's size; nothing when the catalogue has no such image.
  virtual std::optional<QImage> image(const QString& name) const = 0;
  // A symbol image (our drawing of a system symbol) at `pointSize`.
  virtual std::optional<QImage> symbol(const QString& name, int pointSize) const = 0;

  // A small dialog with a button `actionTitle` that runs `onAction`, and one that dismisses it;
  // for what the tray's notification says on a desktop without a tray. Returns at once.
  virtual void showDialog(const QString& title, const QString& text, const QString& actionTitle,
                          std::function<void()> onAction) = 0;
};

}  // namespace ui
}  // namespace zv
