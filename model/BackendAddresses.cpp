/*
 * Turns the configured backend WebSocket address into HTTP addresses by rewriting its text, then
 * parses the result strictly with QUrl. Nothing is cached: each function starts again from the
 * setting it is given.
 */
#include "model/BackendAddresses.h"

#include <QUrlQuery>

namespace zv {

namespace {

void replacePrefix(QString& text, QLatin1String from, QLatin1String to) {
  if (text.startsWith(from)) text.replace(0, from.size(), to);
}

// Strict parsing refuses what a careful URL parser refuses (spaces, stray percent signs) instead
// of quietly repairing it.
std::optional<QUrl> parse(const QString& text) {
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

}  // namespace

QString httpBase(const QString& backendURL) {
  QString base = backendURL;
  replacePrefix(base, QLatin1String("ws://"), QLatin1String("http://"));
  replacePrefix(base, QLatin1String("wss://"), QLatin1String("https://"));
  return base;
}

QString webBase(const QString& backendURL) {
  return httpBase(backendURL).replace(QLatin1String(":4000"), QLatin1String(":3000"));
}

std::optional<QUrl> endpointURL(const QString& backendURL, const char* path) {
  return parse(httpBase(backendURL) + QLatin1String(path));
}

std::optional<QUrl> signInPageURL(const QString& backendURL) {
  auto url = parse(webBase(backendURL));
  if (!url || url->isRelative()) return std::nullopt;
  url->setPath(QStringLiteral("/login"));
  QUrlQuery query;
  query.addQueryItem(QStringLiteral("desktop"), QStringLiteral("1"));
  query.addQueryItem(QStringLiteral("redirect"), QStringLiteral("/dashboard"));
  url->setQuery(query);
  return url;
}

}  // namespace zv
