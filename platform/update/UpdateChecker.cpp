/*
 * Checks an RSS update feed against the running version. check sends one request through
 * HttpClient, and its callback turns the answer into an UpdateCheckResult: a transport error, a
 * status other than 200, or a feed newestItem rejects each leaves the outcome at failed with an
 * error text. newestItem walks rss, then channel, then item, and has readItem pull each item's
 * version, display text and download address. It keeps the highest version by compareVersions.
 */
#include "platform/update/UpdateChecker.h"

#include "platform/http/HttpClient.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

#include <algorithm>

namespace zv {

namespace {

// A download is offered only over https: an http address could be answered by anyone on the way.
QUrl openableUrl(const QString& text) {
  // StrictMode makes invalid characters fail isValid rather than being repaired; any refusal
  // returns an empty QUrl, which readItem reads as no address.
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty() || url.scheme() != u"https") return {};
  return url;
}

QString withoutVersionPrefix(const QString& version) {
  // The second character must be a digit, so "v2.0" becomes "2.0" but "v" alone or "version" stays
  // whole.
  if (version.size() > 1 && (version[0] == u'v' || version[0] == u'V') && version[1].isDigit()) return version.mid(1);
  return version;
}

// Reads one <item>; the reader stands on its start element and ends on its end element.
FeedItem readItem(QXmlStreamReader& xml) {
  FeedItem item;
  QString enclosure;
  QString linkText;
  QUrl link;
  // readNextStartElement returns false on the item's end element, leaving the reader where
  // newestItem's loop expects.
  while (xml.readNextStartElement()) {
    const QStringView name = xml.name();
    if (name == u"enclosure") {
      const QXmlStreamAttributes attributes = xml.attributes();
      for (const QXmlStreamAttribute& a : attributes) {
        // The attribute fills version only while it is empty, but a namespaced version element
        // assigns unconditionally, so the element wins whichever comes first.
        if (a.name() == u"version" && item.version.isEmpty()) item.version = a.value().toString().trimmed();
        if (a.name() == u"shortVersionString" && item.displayVersion.isEmpty()) {
          item.displayVersion = a.value().toString().trimmed();
        }
        // Each url attribute replaces the previous one, even when the new address is refused.
        if (a.name() == u"url" && a.namespaceUri().isEmpty()) {
          enclosure = a.value().toString().trimmed();
          item.downloadUrl = openableUrl(enclosure);
        }
      }
      xml.skipCurrentElement();
    } else if (name == u"version" && !xml.namespaceUri().isEmpty()) {
      item.version = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
    } else if (name == u"shortVersionString" && !xml.namespaceUri().isEmpty()) {
      item.displayVersion = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
    } else if (name == u"link" && xml.namespaceUri().isEmpty()) {
      linkText = xml.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
      link = openableUrl(linkText);
    } else {
      xml.skipCurrentElement();
    }
  }
  // An item with neither version nor shortVersionString keeps an empty version and newestItem
  // drops it.
  if (item.version.isEmpty()) item.version = item.displayVersion;
  if (item.displayVersion.isEmpty()) item.displayVersion = item.version;
  if (item.downloadUrl.isEmpty()) item.downloadUrl = link;
  // Set only when neither address was accepted; an http enclosure with no link records the
  // enclosure text.
  if (item.downloadUrl.isEmpty()) item.refusedAddress = enclosure.isEmpty() ? linkText : enclosure;
  return item;
}

}  // namespace

UpdateChecker::UpdateChecker(HttpClient& http, QUrl feedUrl, QString currentVersion)
    : http_(http), feedUrl_(std::move(feedUrl)), currentVersion_(std::move(currentVersion)) {}

int UpdateChecker::compareVersions(const QString& a, const QString& b) {
  static const QRegularExpression separators(QStringLiteral("[.+-]"));
  const QStringList pa = withoutVersionPrefix(a).split(separators);
  const QStringList pb = withoutVersionPrefix(b).split(separators);
  // Missing parts read as "0": "1.10" vs "1.9" gives 1, and "1.0-beta" vs "1.0" compares "beta"
  // with "0", so the numeric side is newer and the result is -1.
  for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const QString x = i < pa.size() ? pa[i] : QStringLiteral("0");
    const QString y = i < pb.size() ? pb[i] : QStringLiteral("0");
    bool xNumeric = false;
    bool yNumeric = false;
    // Empty parts ("1..2") and values beyond qulonglong fail the conversion, so they compare as
    // text.
    const qulonglong nx = x.toULongLong(&xNumeric);
    const qulonglong ny = y.toULongLong(&yNumeric);
    if (xNumeric && yNumeric) {
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (xNumeric != yNumeric) {
      return xNumeric ? 1 : -1;
    } else if (const int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

std::optional<FeedItem> UpdateChecker::newestItem(const QByteArray& feed, QString* error) {
  QXmlStreamReader xml(feed);
  // `error` must not be null: every nullopt return writes it.
  if (!xml.readNextStartElement() || xml.name() != u"rss") {
    *error = xml.hasError() ? QStringLiteral("the feed is not XML: %1").arg(xml.errorString())
                            : QStringLiteral("the feed is not an RSS document");
    return std::nullopt;
  }
  std::optional<FeedItem> newest;
  while (xml.readNextStartElement()) {
    if (xml.name() != u"channel") {
      xml.skipCurrentElement();
      continue;
    }
    while (xml.readNextStartElement()) {
      if (xml.name() != u"item") {
        xml.skipCurrentElement();
        continue;
      }
      FeedItem item = readItem(xml);
      if (item.version.isEmpty()) continue;
      // A strict comparison keeps the first of items with equal versions.
      if (!newest || compareVersions(item.version, newest->version) > 0) newest = std::move(item);
    }
  }
  // A parse error anywhere, even after valid items, refuses the whole feed.
  if (xml.hasError()) {
    *error = QStringLiteral("the feed is not XML: %1").arg(xml.errorString());
    return std::nullopt;
  }
  if (!newest) {
    *error = QStringLiteral("the feed lists no version");
    return std::nullopt;
  }
  return newest;
}

void UpdateChecker::check(QObject* context, std::function<void(const UpdateCheckResult&)> done) {
  HttpRequest request;
  request.url = feedUrl_;
  request.timeoutMs = kTimeoutMs;
  // Captures the current version by value, not `this`.
  http_.send(request, context, [current = currentVersion_, done = std::move(done)](const HttpResult& result) {
    UpdateCheckResult r;
    // outcome stays failed unless newestItem succeeds; on its failure it has already written
    // r.error.
    if (!result.isResponse()) {
      r.error = result.error;
    } else if (*result.status != 200) {
      r.error = QStringLiteral("the feed answered HTTP %1").arg(*result.status);
    } else if (auto newest = newestItem(result.body, &r.error)) {
      r.newest = std::move(*newest);
      // A feed version equal to or older than the running one reads as upToDate.
      r.outcome = compareVersions(r.newest.version, current) > 0 ? UpdateCheckResult::Outcome::updateAvailable
                                                                         : UpdateCheckResult::Outcome::upToDate;
    }
    done(r);
  });
}

}  // namespace zv
