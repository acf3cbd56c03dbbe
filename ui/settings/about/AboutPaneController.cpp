/*
 * Backs the About pane: it shows the updater's status text, builds the version and footer lines,
 * maps link names to web or mail addresses and opens them, starts update checks and reruns the
 * setup wizard. setAppState ties updateStatusChanged to the updater's changed signal through one
 * stored connection, which is dropped before each switch. A check raises a checking flag that the
 * scheduler clears after kCheckingMs, and no new check starts while it is up.
 */
#include "ui/settings/about/AboutPaneController.h"

#include "core/AppState.h"
#include "model/ProductAddresses.h"
#include "core/UpdaterService.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/Scheduler.h"
#include "ui/common/UiNotifications.h"
#include "ui/settings/SettingsSection.h"

#include <QDateTime>

#include <cmath>

namespace zv::ui {

AboutPaneController::AboutPaneController(QObject* parent) : QObject(parent) {}

void AboutPaneController::setAppState(AppState* state) {
  if (state == state_) return;
  // Breaks the old updater's link before switching; on a connection that was never made this does
  // nothing.
  disconnect(updaterConnection_);
  state_ = state;
  if (state_) {
    updaterConnection_ =
        connect(&state_->updater(), &UpdaterService::changed, this, &AboutPaneController::updateStatusChanged);
  }
  Q_EMIT appStateChanged();
  // Emitted even for a null state, so the view reads the now empty status text.
  Q_EMIT updateStatusChanged();
}

void AboutPaneController::setNotifications(UiNotifications* notifications) {
  if (notifications == notifications_) return;
  notifications_ = notifications;
  Q_EMIT notificationsChanged();
}

QString AboutPaneController::updateStatus() const { return state_ ? state_->updater().statusText() : QString(); }

QString AboutPaneController::versionLine() {
  return QStringLiteral("VERSION ") + appShortVersion() + QStringLiteral(" \u00B7 BUILD ") + appBuildNumber();
}

QString AboutPaneController::supportEmail() { return QString::fromLatin1(product::kSupportEmail); }

QString AboutPaneController::footerText() const {
  // Uses the state's clock when there is one, else the wall clock in whole seconds. floor drops
  // the fraction before the conversion, so 1.9 becomes 1.
  const double now = state_ ? state_->clock().now() : double(QDateTime::currentSecsSinceEpoch());
  const int year = QDateTime::fromSecsSinceEpoch(qint64(std::floor(now))).date().year();
  return QStringLiteral("\u00A9 %1 Zorvane").arg(year);
}

QUrl AboutPaneController::linkUrl(Link link) {
  const QString web = QString::fromLatin1(product::kWebHost);
  switch (link) {
    case Link::pricing: return QUrl(web + QStringLiteral("/pricing"));
    case Link::docs: return QUrl(web + QStringLiteral("/docs"));
    case Link::privacy: return QUrl(web + QStringLiteral("/privacy"));
    case Link::terms: return QUrl(web + QStringLiteral("/terms"));
    // supportMail leaves the switch and takes the mailto return below.
    case Link::supportMail: break;
  }
  // The subject is already percent-encoded. StrictMode makes a malformed address give an invalid
  // QUrl instead of being repaired, and open() then skips it.
  return QUrl(QStringLiteral("mailto:") + supportEmail() + QStringLiteral("?subject=Zorvane%20Support"),
              QUrl::StrictMode);
}

void AboutPaneController::startUpdateCheck() {
  // Does nothing without a state, or while an earlier check is still shown as running.
  if (!state_ || checking_) return;
  setChecking(true);
  state_->updater().checkForUpdates();
  // The flag is cleared after a fixed delay, whenever the updater itself finishes; the callback is
  // tied to this object's lifetime.
  state_->scheduler().after(kCheckingMs, this, [this] { setChecking(false); });
}

std::optional<AboutPaneController::Link> AboutPaneController::linkNamed(const QString& name) {
  // These are the names the view passes to open(); any other name gives nullopt, and open() then
  // does nothing.
  const std::pair<const char*, Link> names[] = {{"pricing", Link::pricing},
                                                {"docs", Link::docs},
                                                {"privacy", Link::privacy},
                                                {"terms", Link::terms},
                                                {"supportMail", Link::supportMail}};
  for (const auto& [n, link] : names) {
    if (name == QLatin1String(n)) return link;
  }
  return std::nullopt;
}

void AboutPaneController::open(const QString& name) {
  const auto link = linkNamed(name);
  if (!link || !state_) return;
  const QUrl url = linkUrl(*link);
  if (url.isValid()) state_->urlOpener().open(url);
}

void AboutPaneController::runSetupWizardAgain() {
  // The two steps are guarded separately, so the onboarding flag is reset even without
  // notifications, and the reverse holds too.
  if (state_) state_->setHasSeenOnboarding(false);
  if (notifications_) notifications_->postRunOnboarding();
}

void AboutPaneController::setChecking(bool on) {
  // Emits only on a real change, so setting the same value twice stays silent.
  if (on == checking_) return;
  checking_ = on;
  Q_EMIT checkingForUpdatesChanged();
}

}  // namespace zv::ui
