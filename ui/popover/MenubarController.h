#pragma once

#include "core/AppState.h"
#include "ui/common/UiNotifications.h"
#include "ui/popover/MenubarSurfaces.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace zv::ui {

// Makes every surface the user sees: the tray icon, the popover under it and the three windows
// (onboarding, settings, self-test). The icon and its tooltip follow the mode and push-to-talk;
// in agent mode the icon plays a twelve-frame wave.
//
// Windows are never owned: each is referenced weakly, reused while it exists and built afresh
// (with a fresh root view) once it has closed. A desktop without a tray gets the popover's content
// in a small normal window, shown at once, or on a first launch once the wizard has closed.
//
// One per process, created by the application delegate during launch. Main thread only; `state`
// and `surfaces` must outlive the controller.
class MenubarController final : public QObject {
  Q_OBJECT

 public:
  // Catalogue names of the tray images; the wave frames are kWaveFrame followed by 0 to 11.
  static constexpr char kIcon[] = "MenubarIcon";
  static constexpr char kIconMuted[] = "MenubarIcon-muted";
  static constexpr char kIconLive[] = "MenubarIcon-live";
  static constexpr char kIconReal[] = "MenubarIcon-real";
  static constexpr char kWaveFrame[] = "MenubarWave-";
  static constexpr int kWaveFrames = 12;
  static constexpr int kWaveFrameMs = 100;
  static constexpr char kWaveKey[] = "zv.wave";

  // `quit` ends the application (the popover's "Quit"); by default QCoreApplication::quit.
  MenubarController(AppState& state, MenubarSurfaces& surfaces, std::function<void()> quit = {},
                    QObject* parent = nullptr);
  ~MenubarController() override;

  // Installs the two observers: the request to run the setup wizard again, and the sign-in's
  // request to show the popover. Only the first call does anything.
  void installNotificationObservers();

  // Open the window, or bring it to the front when it is open. Settings and self-test close the
  // popover first; onboarding leaves it alone.
  void showOnboarding();
  void showSettingsWindow();
  void showSelfTestWindow();

  // The tray icon's action: shows the popover below the icon, or closes it when it is shown.
  void togglePopover();

  // A reopen request (a second start of the application): the settings window, and without a tray
  // also the popover's window, which the user may have closed and has no other way back to.
  void reopen();

  // What the settings window posts to; owned by the controller.
  UiNotifications& notifications() { return notifications_; }

  // The icon name and tooltip for a state; push-to-talk held wins over the mode. Agent mode (not
  // held) has no icon name: it shows the wave; without a session (`signedIn` false) its tooltip
  // says that a sign-in is needed, as no conversation can start.
  static QString statusIconName(AppState::MicMode mode, bool pttHeld);
  static QString statusToolTip(AppState::MicMode mode, bool pttHeld, bool signedIn = true);

 private:
  enum class Window { onboarding, settings, selfTest };

  void configureStatusButton();
  void configurePopover();
  void observeState();
  void updateStatusIcon();
  void startWaveAnimation();
  void showPopoverAfterSignIn();
  void announceUpdate(const QString& version);
  void showWindow(Window which);
  WindowSpec windowSpec(Window which);
  void windowClosing(Window which);
  QPointer<AppWindow>& windowRef(Window which);

  // Constant after construction.
  AppState& state_;
  MenubarSurfaces& surfaces_;
  std::function<void()> quit_;
  std::unique_ptr<StatusButton> button_;  // null without a tray
  std::unique_ptr<Popover> popover_;
  UiNotifications notifications_;

  QPointer<AppWindow> onboardingWindow_;
  QPointer<AppWindow> settingsWindow_;
  QPointer<AppWindow> selfTestWindow_;
  QString lastStateKey_;  // the state the icon shows, to drop repeats
  bool observersInstalled_ = false;
};

}  // namespace zv::ui
