/*
 * Loads the signed-in account's voice list: refresh() sends one authorized request at a time to
 * the voice endpoint, and parse() turns the answer into the stored list, announced through both
 * signals. A transport failure is logged and leaves the previous list.
 */
#include "core/VoicesStore.h"

#include "core/AppSettings.h"
#include "core/BackendAddresses.h"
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
  // A body that is not a JSON array gives an empty list.
  if (!doc.isArray()) return {};
  QList<Voice> voices;
  for (const QJsonValue& element : doc.array()) {
    // One element that is not an object empties the whole result, while an object lacking a string
    // id or name is only skipped: [{"voice_id":"a","name":"A"},{"name":"B"}] gives one voice.
    if (!element.isObject()) return {};
    const QJsonValue id = element[QLatin1String("voice_id")];
    const QJsonValue name = element[QLatin1String("name")];
    if (id.isString() && name.isString()) voices.append({id.toString(), name.toString()});
  }
  return voices;
}

VoicesStore::VoicesStore(AppSettings& settings, HttpClient& http, QObject* parent)
    : QObject(parent), settings_(&settings), http_(http) {}

void VoicesStore::refresh() {
  if (inFlight_ || !settings_) return;
  const QString token = settings_->sessionToken();
  // Without a session token or an endpoint address, nothing is sent and inFlight_ stays clear.
  if (token.isEmpty()) return;
  auto url = endpointURL(settings_->backendURL(), kVoiceClonePath);
  if (!url) return;
  inFlight_ = true;

  HttpRequest request;
  request.url = *url;
  // A token that is white space alone is still sent, as "Bearer " with nothing behind it.
  request.headers.push_back({"Authorization", "Bearer " + token.trimmed().toUtf8()});
  http_.send(request, this, [this](const HttpResult& result) {
    // Any answer replaces the list, whatever its HTTP status.
    if (result.isResponse()) {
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
