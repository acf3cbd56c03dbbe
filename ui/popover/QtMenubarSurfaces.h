#pragma once

#include "ui/popover/MenubarSurfaces.h"

#include <QQmlEngine>

namespace zv::ui {

// The desktop's surfaces: QSystemTrayIcon for the status button (none when the desktop has no
// tray), Qt Quick windows for the popover and the windows, all on one QML engine, and the icons of
// the module's resources as the image catalogue.
//
// Main thread only; needs a QApplication. Must outlive every surface it made.
class QtMenubarSurfaces final : public MenubarSurfaces {
 public:
  QtMenubarSurfaces();
  ~QtMenubarSurfaces() override;

  // Side length of the tray images, in device pixels.
  static constexpr int kTrayImageSize = 44;

  std::unique_ptr<StatusButton> makeStatusButton() override;
  std::unique_ptr<Popover> makePopover(AppState& state, PopoverActions actions, bool inWindow) override;
  AppWindow* makeWindow(const WindowSpec& spec) override;
  std::optional<QImage> image(const QString& name) const override;
  std::optional<QImage> symbol(const QString& name, int pointSize) const override;
  void showDialog(const QString& title, const QString& text, const QString& actionTitle,
                  std::function<void()> onAction) override;

  QQmlEngine& engine() { return engine_; }

 private:
  QQmlEngine engine_;
};

}  // namespace zv::ui
