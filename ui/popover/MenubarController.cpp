#include "ui/popover/MenubarController.h"

#include "model/AppSettings.h"
#include "core/SignIn.h"
#include "core/UpdaterService.h"
#include "engine/SelfTest.h"
#include "ui/UiModule.h"

#include <QCoreApplication>

namespace zv::ui {

namespace {

QString stateKey(const AppState& state) {
  // pushToTalkOnly shows in neither icon nor tooltip, but it is part of the key all the same.
  const auto text = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
  return AppState::rawValue(state.micMode()) + u'|' + text(state.pttHeld()) + u'|' + text(state.pushToTalkOnly()) +
         u'|' + text(state.settings().signedIn());
}

}  // namespace

MenubarController::MenubarController(AppState& state, MenubarSurfaces& surfaces, std::function<void()> quit,
                                     QObject* parent)
    : QObject(parent), state_(state), surfaces_(surfaces), quit_(std::move(quit)) {
  if (!quit_) quit_ = [] { QCoreApplication::quit(); };
  configureStatusButton();
  configurePopover();
}

MenubarController::~MenubarController() {
  // The windows own themselves; close them so that none outlives the state its view reads.
  for (QPointer<AppWindow>* w : {&onboardingWindow_, &settingsWindow_, &selfTestWindow_}) {
    if (*w) {
      (*w)->disconnect(this);
      delete w->data();
    }
  }
}

QString MenubarController::statusIconName(AppState::MicMode mode, bool pttHeld) {
  if (pttHeld) return QString::fromLatin1(kIconLive);
  switch (mode) {
    case AppState::MicMode::silence: return QString::fromLatin1(kIconMuted);
    case AppState::MicMode::agent: return {};
    case AppState::MicMode::real: return QString::fromLatin1(kIconReal);
  }
  return {};
}

QString MenubarController::statusToolTip(AppState::MicMode mode, bool pttHeld, bool signedIn) {
  if (pttHeld) return QStringLiteral("Zorvane — you have the floor");
  switch (mode) {
    case AppState::MicMode::silence: return QStringLiteral("Zorvane — muted");
    case AppState::MicMode::agent:
      return signedIn ? QStringLiteral("Zorvane — your double is live")
                      : QStringLiteral("Zorvane — sign in needed for your double to speak");
    case AppState::MicMode::real: return QStringLiteral("Zorvane — passthrough (your mic)");
  }
  return {};
}

void MenubarController::configureStatusButton() {
  button_ = surfaces_.makeStatusButton();
  if (!button_) return;
  const QString base = QString::fromLatin1(kIcon);
  if (const auto image = surfaces_.image(base)) {
    button_->setImage({.name = base, .image = *image, .isTemplate = true});
  } else {
    const QString symbol = QStringLiteral("mic.fill");
    button_->setImage({.name = symbol,
                       .image = surfaces_.symbol(symbol, 14).value_or(QImage()),
                       .isTemplate = true,
                       .accessibleName = QStringLiteral("Zorvane")});
  }
  button_->setAction([self = QPointer(this)] {
    if (self) self->togglePopover();
  });
  observeState();
  updateStatusIcon();
}

void MenubarController::configurePopover() {
  QPointer self(this);
  PopoverActions actions{
      .openSettings = [self] { if (self) self->showSettingsWindow(); },
      .openSelfTest = [self] { if (self) self->showSelfTestWindow(); },
      .quit = [self] { if (self) self->quit_(); },
  };
  const bool inWindow = !button_;
  popover_ = surfaces_.makePopover(state_, std::move(actions), inWindow);
  // Without a tray nothing would show the popover: its window stands in for the tray from launch,
  // or, on a first launch, from the end of the wizard, which it would otherwise cover.
  if (inWindow && state_.hasSeenOnboarding()) popover_->show({});
}

void MenubarController::observeState() {
  lastStateKey_ = stateKey(state_);
  const auto onChange = [this] {
    const QString key = stateKey(state_);
    if (key == lastStateKey_) return;
    lastStateKey_ = key;
    updateStatusIcon();
  };
  connect(&state_, &AppState::micModeChanged, this, onChange);
  connect(&state_, &AppState::pttHeldChanged, this, onChange);
  connect(&state_, &AppState::pushToTalkOnlyChanged, this, onChange);
  connect(&state_.settings(), &AppSettings::sessionTokenChanged, this, onChange);
}

void MenubarController::updateStatusIcon() {
  if (!button_) return;
  const AppState::MicMode mode = state_.micMode();
  const bool held = state_.pttHeld();
  if (mode == AppState::MicMode::agent && !held) {
    startWaveAnimation();
  } else {
    button_->removeAnimation(QString::fromLatin1(kWaveKey));
    const QString name = statusIconName(mode, held);
    // A missing state icon leaves the current image.
    if (const auto image = surfaces_.image(name)) {
      button_->setImage({.name = name, .image = *image, .isTemplate = name == QLatin1String(kIconMuted)});
    }
  }
  button_->setToolTip(statusToolTip(mode, held, state_.settings().signedIn()));
}

void MenubarController::startWaveAnimation() {
  const QString first = kWaveFrame + QString::number(0);
  if (const auto image = surfaces_.image(first)) button_->setImage({.name = first, .image = *image});
  const QString key = QString::fromLatin1(kWaveKey);
  if (button_->hasAnimation(key)) return;
  // Loaded afresh at every start; all twelve or no animation (the still first frame stays).
  std::vector<QImage> frames;
  for (int i = 0; i < kWaveFrames; ++i) {
    const auto image = surfaces_.image(kWaveFrame + QString::number(i));
    if (image && !image->isNull()) frames.push_back(*image);
  }
  if (frames.size() != std::size_t(kWaveFrames)) return;
  button_->addAnimation(key, std::move(frames), kWaveFrameMs);
}

void MenubarController::installNotificationObservers() {
  if (observersInstalled_) return;
  observersInstalled_ = true;
  connect(&notifications_, &UiNotifications::runOnboarding, this, &MenubarController::showOnboarding);
  connect(&state_.signIn(), &SignIn::showPopover, this, &MenubarController::showPopoverAfterSignIn);
  connect(&state_.updater(), &UpdaterService::updateAvailable, this, &MenubarController::announceUpdate);
}

void MenubarController::announceUpdate(const QString& version) {
  // A newer version is announced where the user sees it: a notification from the tray icon, or a
  // dialog without a tray; either leads to the download page.
  const QString title = QStringLiteral("Zorvane %1 is available").arg(version);
  const QString text = QStringLiteral("You have %1. Open the download page to update.").arg(QCoreApplication::applicationVersion());
  auto download = [updater = QPointer<UpdaterService>(&state_.updater())] {
    if (updater) updater->openDownload();
  };
  if (button_) {
    button_->showMessage(title, text, download);
  } else {
    surfaces_.showDialog(title, text, QStringLiteral("Download"), download);
  }
}

void MenubarController::showPopoverAfterSignIn() {
  // After a sign-in link the application comes to the front: the popover shows above the browser
  // and takes the focus. Without a tray the popover is the window that stands in for it.
  if (!popover_->isShown()) popover_->show(button_ ? button_->geometry() : QRect());
  popover_->activate();
}

void MenubarController::togglePopover() {
  if (!button_) return;
  if (popover_->isShown()) {
    popover_->close();
  } else {
    popover_->show(button_->geometry());
  }
}

void MenubarController::reopen() {
  if (!button_) popover_->show({});
  showSettingsWindow();
}

void MenubarController::showOnboarding() { showWindow(Window::onboarding); }
void MenubarController::showSettingsWindow() { showWindow(Window::settings); }
void MenubarController::showSelfTestWindow() { showWindow(Window::selfTest); }

QPointer<AppWindow>& MenubarController::windowRef(Window which) {
  switch (which) {
    case Window::onboarding: return onboardingWindow_;
    case Window::settings: return settingsWindow_;
    case Window::selfTest: break;
  }
  return selfTestWindow_;
}

WindowSpec MenubarController::windowSpec(Window which) {
  const QVariant state = QVariant::fromValue(&state_);
  switch (which) {
    case Window::onboarding:
      return {.identifier = QStringLiteral("zv.onboarding"),
              .title = QStringLiteral("Welcome to Zorvane"),
              .contentSize = {640, 560},
              .view = viewUrl(QStringLiteral("onboarding/OnboardingView.qml")),
              .properties = {{"appState", state}, {"step", 0}},  // welcome
              .closeSignal = "complete()"};
    case Window::settings:
      return {.identifier = QStringLiteral("zv.settings"),
              .title = QStringLiteral("Zorvane — Settings"),
              .contentSize = {980, 640},
              .minimumSize = {820, 560},
              .resizable = true,
              .view = viewUrl(QStringLiteral("settings/SettingsView.qml")),
              .properties = {{"appState", state},
                             {"section", QStringLiteral("general")},
                             {"notifications", QVariant::fromValue(&notifications_)}}};
    case Window::selfTest: break;
  }
  return {.identifier = QStringLiteral("zv.selftest"),
          .title = QStringLiteral("Test your double"),
          .contentSize = {560, 560},
          .view = viewUrl(QStringLiteral("selftest/SelfTestView.qml")),
          .properties = {{"appState", state}, {"test", QVariant::fromValue<QObject*>(&state_.selfTest())}},
          .closeSignal = "close()"};
}

void MenubarController::showWindow(Window which) {
  // The popover closes first, except for the wizard; the no-tray window stays (it is the tray).
  if (which != Window::onboarding && button_ && popover_->isShown()) popover_->close();
  QPointer<AppWindow>& ref = windowRef(which);
  if (ref) {
    ref->bringToFront();
    return;
  }
  AppWindow* window = surfaces_.makeWindow(windowSpec(which));
  connect(window, &AppWindow::closing, this, [this, which] { windowClosing(which); });
  ref = window;
  window->bringToFront();
}

void MenubarController::windowClosing(Window which) {
  switch (which) {
    case Window::onboarding:
      // Also when closed before the last step: the wizard does not open again by itself.
      state_.setHasSeenOnboarding(true);
      if (!button_ && !popover_->isShown()) popover_->show({});
      break;
    case Window::selfTest: state_.selfTest().stop(); break;
    case Window::settings: break;
  }
}

}  // namespace zv::ui
