#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace zv {

class HttpClient;

// One entry of an update feed: an RSS 2.0 document whose channel lists one <item> per release.
// An item's version is the "version" attribute of its <enclosure> or a child element named
// "version" in any namespace; "shortVersionString" (attribute or element) is the text to show.
// The download address is the enclosure's "url", else the item's <link>; only https addresses
// are taken.
struct FeedItem {
  QString version;
  QString displayVersion;
  QUrl downloadUrl;  // empty when the item names none that may be opened
  // When downloadUrl is empty: the address the item named that was refused (http, another
  // scheme, or not an address), as written; empty when it named none.
  QString refusedAddress;
};

// The outcome of one check.
struct UpdateCheckResult {
  enum class Outcome { updateAvailable, upToDate, failed };
  Outcome outcome = Outcome::failed;
  FeedItem newest;  // the feed's newest item (not for `failed`)
  QString error;    // for `failed`: what went wrong, in plain words
};

// Fetches the update feed and compares its newest item with the running version.
//
// Main thread only. `http` must outlive the checker; `done` runs once, later, on the main thread,
// unless `context` is destroyed first.
class UpdateChecker {
 public:
  static constexpr int kTimeoutMs = 30'000;

  UpdateChecker(HttpClient& http, QUrl feedUrl, QString currentVersion);

  void check(QObject* context, std::function<void(const UpdateCheckResult&)> done);

  const QUrl& feedUrl() const { return feedUrl_; }

  // The item with the highest version, or nothing (with the reason) when the document is not a
  // feed or lists no item with a version.
  static std::optional<FeedItem> newestItem(const QByteArray& feed, QString* error);
  // Negative, zero or positive as `a` is older than, the same as or newer than `b`. Versions are
  // compared part by part (parts separated by '.', '-' or '+'); numeric parts by value, others
  // as text, and a numeric part is newer than a text part; missing trailing parts count as 0, so
  // "1.2" equals "1.2.0". A "v" or "V" before the first digit is no part: "v2.0" is "2.0".
  static int compareVersions(const QString& a, const QString& b);

 private:
  HttpClient& http_;
  const QUrl feedUrl_;
  const QString currentVersion_;
};

}  // namespace zv
