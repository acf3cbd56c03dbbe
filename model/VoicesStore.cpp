/*
 * Loads the account's cloned voices and publishes them. refresh() builds the GET with request(),
 * allows one request at a time through inFlight_, and on any answer replaces voices_ with what
 * parse() reads before signalling observers.
 */
#include "model/VoicesStore.h"

#include "model/AppSettings.h"
#include "model/BackendAddresses.h"
#include "platform/http/HttpClient.h"
#include "platform/log/Log.h"
#include "platform/tasks/MainThread.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

ZV_LOG_CATEGORY(lcVoices, "Voices")

namespace zv {

QList<VoicesStore::Voice> VoicesStore::parse(const QByteArray& body) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isArray()) return {};
  QList<Voice> voices;
  for (const QJsonValue& element : doc.array()) {
    // One element that is not an object discards the whole list, even voices already collected.
    if (!element.isObject()) return {};
    const QJsonValue id = element[QLatin1String("voice_id")];
    const QJsonValue name = element[QLatin1String("name")];
    // An object missing either string is skipped, not fatal: {"name":"B"} adds nothing.
    if (id.isString() && name.isString()) voices.append({id.toString(), name.toString()});
  }
  return voices;
}

VoicesStore::VoicesStore(AppSettings& settings, HttpClient& http, QObject* parent)
    : QObject(parent), settings_(&settings), http_(http) {}

std::optional<HttpRequest> VoicesStore::request(const AppSettings& settings) {
  const QString token = settings.sessionToken();
  if (token.isEmpty()) return std::nullopt;
  auto url = endpointURL(settings.backendURL(), kVoiceClonePath);
  if (!url) return std::nullopt;
  HttpRequest request;
  request.url = *url;
  // The emptiness check above sees the untrimmed token, so a token of spaces passes it and goes
  // out as "Bearer ".
  request.headers.push_back({"Authorization", "Bearer " + token.trimmed().toUtf8()});
  return request;
}

void VoicesStore::refresh() {
  // settings_ is a QPointer, so it reads null once the settings object is destroyed.
  if (inFlight_ || !settings_) return;
  const auto request = VoicesStore::request(*settings_);
  if (!request) return;
  inFlight_ = true;
  http_.send(*request, this, [this](const HttpResult& result) {
    if (result.isResponse()) {
      // Any HTTP answer, an error status too, replaces the list; a body that is not an array
      // leaves it empty.
      voices_ = parse(result.body);
      Q_EMIT voicesChanged();
      Q_EMIT changed();
      qCInfo(lcVoices, "loaded %ld voices", long(voices_.size()));
    } else {
      qCCritical(lcVoices, "refresh failed: %s", qUtf8Printable(result.error));
    }
    // Cleared only after the answer's observers have run: a refresh they ask for is dropped.
    postTo(this, [this] { inFlight_ = false; });
  });
}

}  // namespace zv
