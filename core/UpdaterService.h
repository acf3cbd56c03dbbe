#pragma once

#include "platform/update/UpdateChecker.h"

#include <QObject>
#include <QString>
#include <QUrl>

namespace zv {

class Scheduler;
class UrlOpener;

// Keeps the application up to date: once started it checks the update feed at once and then
// every kCheckIntervalMs, and on demand (the About pane). A check compares the feed's newest
// version with the running one and publishes the outcome in plain words; a newer version is also
// announced through updateAvailable() so that the tray can show a notification, and
// openDownload() opens its download address in the browser.
//
// A check asked for while one runs is ignored. Failures are published and logged (category
// "Update"); nothing is retried before the next scheduled check.
//
// Main thread only. `http`, `urlOpener` and `scheduler` must outlive the service.
class UpdaterService final : public QObject {
  Q_OBJECT
  Q_PROPERTY(Status status READ status NOTIFY changed)
  Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY changed)
  Q_PROPERTY(QUrl downloadUrl READ downloadUrl NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)

 public:
  enum class Status { idle, checking, upToDate, updateAvailable, failed };
  Q_ENUM(Status)

  static constexpr int kCheckIntervalMs = 24 * 60 * 60 * 1000;

  // The product's feed: the web host's "/appcast.xml".
  static QUrl standardFeedUrl();
  // $ZV_UPDATE_FEED_URL when set (tests, side-by-side runs), else the product's feed.
  static QUrl configuredFeedUrl();

  UpdaterService(HttpClient& http, UrlOpener& urlOpener, Scheduler& scheduler, QUrl feedUrl,
                 QString currentVersion, QObject* parent = nullptr);

  // Starts the schedule with a check now; a second call, and a call without a feed, do nothing.
  void start();
  Q_INVOKABLE void checkForUpdates();
  // Opens the newest version's download address (the web host when the feed named none that is
  // https; the status text then says which address was refused); does
  // nothing unless an update is available.
  Q_INVOKABLE void openDownload();

  Status status() const { return status_; }
  QString latestVersion() const { return latestVersion_; }
  QUrl downloadUrl() const { return downloadUrl_; }
  QString statusText() const { return statusText_; }
  const QUrl& feedUrl() const { return checker_.feedUrl(); }

 Q_SIGNALS:
  void changed();
  // After a check that found a version newer than the running one.
  void updateAvailable(const QString& version, const QUrl& downloadUrl);

 private:
  void finish(const UpdateCheckResult& result);

  UpdateChecker checker_;
  UrlOpener& urlOpener_;
  Scheduler& scheduler_;
  const QString currentVersion_;
  bool started_ = false;

  Status status_ = Status::idle;
  QString latestVersion_;
  QUrl downloadUrl_;
  QString statusText_;
};

}  // namespace zv
