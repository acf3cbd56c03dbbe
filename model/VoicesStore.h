#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace zv {

class AppSettings;
class HttpClient;
struct HttpRequest;

// The account's cloned voices for the voice menu, loaded only on request from "/api/voice-clone"
// with the session token. Every answer replaces the list, an error answer with the empty list;
// a transport error leaves it as it was. Nothing clears it at sign-out.
//
// Main thread only. `http` must outlive the store; `settings` is held weakly.
class VoicesStore final : public QObject {
  Q_OBJECT

 public:
  struct Voice {
    QString id;  // "voice_id"
    QString name;
    bool operator==(const Voice&) const = default;
  };

  // The list in a "/api/voice-clone" body, in its order: elements with string "voice_id" and
  // "name" (empty ones too) give a voice, other objects are skipped. A body that is not a JSON
  // array of objects gives the empty list.
  static QList<Voice> parse(const QByteArray& body);

  // The GET of the voice list with the session token: none without a token or when the backend
  // address does not parse. A token of white space alone is still sent, as "Bearer " and nothing.
  static std::optional<HttpRequest> request(const AppSettings& settings);

  VoicesStore(AppSettings& settings, HttpClient& http, QObject* parent = nullptr);

  const QList<Voice>& voices() const { return voices_; }

  // Starts one GET and returns. Does nothing while a request is in flight (the call is dropped,
  // not queued), without settings, or with an empty session token. A backend address that does
  // not parse sends nothing. The answer logs "loaded %ld voices" (category "Voices"); a transport
  // error logs "refresh failed: %s". The in-flight flag clears in a task after that.
  void refresh();

 Q_SIGNALS:
  void voicesChanged();
  // After any published change, for whole-object observers.
  void changed();

 private:
  QPointer<AppSettings> settings_;
  HttpClient& http_;

  QList<Voice> voices_;
  bool inFlight_ = false;
};

}  // namespace zv
