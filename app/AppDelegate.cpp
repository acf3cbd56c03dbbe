#include "app/AppDelegate.h"

#include "core/PlanFetcher.h"
#include "core/SignIn.h"
#include "core/TokenRefresher.h"
#include "core/UpdaterService.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/log/Log.h"
#include "ui/popover/MenubarController.h"

ZV_LOG_CATEGORY(lcApp, "App")

namespace zv {

AppDelegate::AppDelegate(AppEnvironment env, ui::MenubarSurfaces* surfaces, QObject* parent)
    : QObject(parent), state_(std::make_unique<AppState>(env)), surfaces_(surfaces) {}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() {
  if (launched_) return;
  launched_ = true;
  // The application is tray-only: QApplication shows no window and does not quit when the last
  // one closes (set by the entry). URL events arrive through the single-instance socket, which the
  // entry connects to handleURLEvent.
  if (surfaces_) menubar_ = std::make_unique<ui::MenubarController>(*state_, *surfaces_);
  state_->planFetcher().fetch();
  // Registers the global push-to-talk hot key.
  state_->setPushToTalk(std::make_unique<PushToTalk>(state_.get(), &state_->audioBridge()));
  if (menubar_) menubar_->installNotificationObservers();
  // The account shows the stored session's address before any network answer.
  if (const QString token = state_->settings().sessionToken(); !token.isEmpty()) {
    state_->setAccountEmail(jwtEmail(token));
  }
  state_->updater().start();
  state_->tokenRefresher().start();
  // The "Zorvane" microphone's host, where the systemd user manager doesn't run it.
  state_->audioHost().start();
  if (menubar_ && !state_->hasSeenOnboarding()) menubar_->showOnboarding();
  qCInfo(lcApp, "launched");
}

void AppDelegate::handleURLEvent(const QString& text) {
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid() || url.scheme().isEmpty()) return;
  // The query carries tokens: only the scheme and host go into the log.
  qCInfo(lcApp, "URL event for %s://%s", qPrintable(url.scheme()), qPrintable(url.host()));
  // The handler reads scheme, host and query from the text as it arrived: QUrl has lower-cased
  // the scheme and host.
  state_->signIn().handleDeepLink(text);
}

bool AppDelegate::applicationShouldHandleReopen() {
  qCInfo(lcApp, "reopen requested");
  if (menubar_) menubar_->reopen();
  return true;
}

}  // namespace zv
