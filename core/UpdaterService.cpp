/*
 * Runs the update checks: start() checks once and then repeats through the scheduler,
 * checkForUpdates() marks the service as checking and hands the request to the checker, and
 * finish() turns the checker's outcome into a status, a version, a download address and a sentence
 * for the view. Each of these state changes is announced through changed(). An available update is
 * also announced with its version and address, which openDownload() later opens.
 */
#include "core/UpdaterService.h"

#include "model/ProductAddresses.h"
#include "platform/desktop/UrlOpener.h"
#include "platform/log/Log.h"
#include "platform/tasks/Scheduler.h"

ZV_LOG_CATEGORY(lcUpdate, "Update")

namespace zv {

namespace {

// An address from the feed as shown in a sentence: no longer than a line or two.
QString elided(const QString& text) {
  constexpr qsizetype kMax = 120;
  // For example, a 200-character address becomes its first 119 characters plus an ellipsis, 120 in
  // all.
  return text.size() <= kMax ? text : text.left(kMax - 1) + QChar(0x2026);
}

}  // namespace

QUrl UpdaterService::standardFeedUrl() {
  return QUrl(QString::fromLatin1(product::kWebHost) + QStringLiteral("/appcast.xml"));
}

QUrl UpdaterService::configuredFeedUrl() {
  const QString configured = qEnvironmentVariable("ZV_UPDATE_FEED_URL");
  // An empty variable counts as unset; a set one is used as written.
  return configured.isEmpty() ? standardFeedUrl() : QUrl(configured);
}

UpdaterService::UpdaterService(HttpClient& http, UrlOpener& urlOpener, Scheduler& scheduler, QUrl feedUrl,
                               QString currentVersion, QObject* parent)
    : QObject(parent),
      checker_(http, std::move(feedUrl), currentVersion),
      urlOpener_(urlOpener),
      scheduler_(scheduler),
      currentVersion_(std::move(currentVersion)) {}

void UpdaterService::start() {
  // A service without a feed address never schedules anything.
  if (started_ || feedUrl().isEmpty()) return;
  started_ = true;
  checkForUpdates();
  repeatEvery(scheduler_, kCheckIntervalMs, this, [this] { checkForUpdates(); });
}

void UpdaterService::checkForUpdates() {
  // The status is the guard, so a check asked for while one runs is dropped, not queued; each
  // outcome handled in finish() replaces the checking status.
  if (status_ == Status::checking) return;
  status_ = Status::checking;
  statusText_ = QStringLiteral("Checking for updates…");
  Q_EMIT changed();
  checker_.check(this, [this](const UpdateCheckResult& result) { finish(result); });
}

void UpdaterService::finish(const UpdateCheckResult& result) {
  using Outcome = UpdateCheckResult::Outcome;
  switch (result.outcome) {
    case Outcome::updateAvailable:
      status_ = Status::updateAvailable;
      latestVersion_ = result.newest.displayVersion;
      // An update whose feed entry gives no download address falls back to the web host itself.
      downloadUrl_ = result.newest.downloadUrl.isEmpty() ? QUrl(QString::fromLatin1(product::kWebHost))
                                                         : result.newest.downloadUrl;
      statusText_ = QStringLiteral("Zorvane %1 is available (you have %2).").arg(latestVersion_, currentVersion_);
      if (!result.newest.refusedAddress.isEmpty()) {
        // Said in words rather than opened: the download page of the web host is offered instead.
        statusText_ += QStringLiteral(" Its download address (%1) is not a secure https address and will not be "
                                      "opened; get it from %2.")
                           .arg(elided(result.newest.refusedAddress), QUrl(QString::fromLatin1(product::kWebHost)).host());
        qCWarning(lcUpdate, "refusing the feed's download address: not https");
      }
      qCInfo(lcUpdate, "update available: %s", qUtf8Printable(latestVersion_));
      break;
    case Outcome::upToDate:
      status_ = Status::upToDate;
      latestVersion_ = result.newest.displayVersion;
      downloadUrl_ = QUrl();
      statusText_ = QStringLiteral("Zorvane %1 is up to date.").arg(currentVersion_);
      break;
    // A failure keeps the earlier version and address, but openDownload() ignores them because the
    // status is no longer updateAvailable.
    case Outcome::failed:
      status_ = Status::failed;
      statusText_ = QStringLiteral("Could not check for updates: %1").arg(result.error);
      qCCritical(lcUpdate, "update check failed: %s", qUtf8Printable(result.error));
      break;
  }
  Q_EMIT changed();
  // Emitted after changed(), so listeners already read the new status and address.
  if (status_ == Status::updateAvailable) Q_EMIT updateAvailable(latestVersion_, downloadUrl_);
}

void UpdaterService::openDownload() {
  if (status_ == Status::updateAvailable) urlOpener_.open(downloadUrl_);
}

}  // namespace zv
