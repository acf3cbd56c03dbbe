#include "core/TokenRefresher.h"

#include "model/AppSettings.h"
#include "model/BackendAddresses.h"
#include "core/SignIn.h"
#include "platform/http/HttpClient.h"
#include "platform/log/Log.h"
#include "platform/tasks/Clock.h"
#include "platform/tasks/MainThread.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <initializer_list>

ZV_LOG_CATEGORY(lcTokenRefresh, "TokenRefresh")

namespace zv {

namespace {

// What of a refused answer goes into the log: its top-level "error" when that is a short, plain
// code (letters, digits, spaces, "_", "-", ".") holding none of `secrets`; else nothing. The body
// itself never does: a backend may echo the request, and a token may sit anywhere in an answer.
QString loggableError(const QByteArray& body, std::initializer_list<QStringView> secrets) {
  const QJsonValue error = QJsonDocument::fromJson(body).object().value(QLatin1String("error"));
  const QString code = error.toString();
  constexpr qsizetype kMaxLogged = 64;
  if (code.isEmpty() || code.size() > kMaxLogged) return {};
  for (QChar c : code) {
    const char16_t u = c.unicode();
    const bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' ||
                       u == '_' || u == '-' || u == '.';
    if (!plain) return {};
  }
  for (QStringView secret : secrets) {
    if (!secret.isEmpty() && code.contains(secret)) return {};
  }
  return code;
}

}  // namespace

void QtCheckTimer::start(int intervalMs, std::function<void()> fire) {
  QObject::connect(&timer_, &QTimer::timeout, &timer_, std::move(fire));
  timer_.start(intervalMs);
}

TokenRefresher::TokenRefresher(AppSettings& settings, HttpClient& http, const Clock& clock,
                               std::unique_ptr<CheckTimer> timer, QObject* parent)
    : QObject(parent), settings_(&settings), http_(http), clock_(clock), timer_(std::move(timer)) {}

void TokenRefresher::start() {
  if (started_) return;
  started_ = true;
  timer_->start(kCheckIntervalMs, [this] { postTo(this, [this] { tick(); }); });
  postTo(this, [this] { tick(); });
}

void TokenRefresher::tick() {
  if (!settings_ || settings_->sessionToken().isEmpty() || settings_->refreshToken().isEmpty()) return;
  const double now = clock_.now();
  if (now < nextAllowedAttempt_) return;
  // An unknown expiry (0) or NaN never qualifies; an expiry in the past does.
  const double expiry = settings_->sessionExpiresAt();
  if (!(expiry > 0 && expiry - now < kRefreshLeadSeconds)) return;
  if (inFlight_) return;
  inFlight_ = true;
  postTo(this, [this] { refresh(); });
}

void TokenRefresher::refresh() {
  // A sign-out between the check and this task leaves nothing to refresh: a request made now
  // would sign the user back in with the old refresh token.
  const bool signedIn = settings_ && !settings_->sessionToken().isEmpty() && !settings_->refreshToken().isEmpty();
  auto url = signedIn ? endpointURL(settings_->backendURL(), kRefreshPath) : std::nullopt;
  if (!url) {
    inFlight_ = false;
    return;
  }
  sentSessionToken_ = settings_->sessionToken();
  sentRefreshToken_ = settings_->refreshToken();

  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = *url;
  request.timeoutMs = kRequestTimeoutMs;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = QJsonDocument(QJsonObject{{QStringLiteral("refresh_token"), sentRefreshToken_}})
                     .toJson(QJsonDocument::Compact);
  http_.send(request, this, [this](const HttpResult& result) {
    handleAnswer(result);
    inFlight_ = false;
  });
}

void TokenRefresher::backOff() { nextAllowedAttempt_ = clock_.now() + kBackOffSeconds; }

void TokenRefresher::handleAnswer(const HttpResult& result) {
  if (!settings_) return;
  if (settings_->sessionToken() != sentSessionToken_ || settings_->refreshToken() != sentRefreshToken_) {
    qCInfo(lcTokenRefresh, "refresh answer discarded: the session changed while it was under way");
    return;
  }
  if (!result.isResponse()) {
    qCCritical(lcTokenRefresh, "refresh error: %s", qUtf8Printable(result.error));
    backOff();
    return;
  }
  if (*result.status != 200 && *result.status != 201) {
    const QString error = loggableError(result.body, {sentSessionToken_, sentRefreshToken_});
    if (error.isEmpty()) {
      qCCritical(lcTokenRefresh, "refresh failed http=%ld", long(*result.status));
    } else {
      qCCritical(lcTokenRefresh, "refresh failed http=%ld error=\"%s\"", long(*result.status), qUtf8Printable(error));
    }
    backOff();
    return;
  }
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(result.body, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    qCCritical(lcTokenRefresh, "refresh error: %s", qUtf8Printable(parseError.errorString()));
    backOff();
    return;
  }
  const QJsonObject o = doc.object();
  const QJsonValue access = o.value(QLatin1String("access_token"));
  // A token with a line break could never be sent in a header: refused like a missing one.
  if (!doc.isObject() || !access.isString() || access.toString().isEmpty() ||
      access.toString().contains(QLatin1Char('\n')) || access.toString().contains(QLatin1Char('\r'))) {
    qCCritical(lcTokenRefresh, "refresh response missing access_token");
    backOff();
    return;
  }

  const QString accessToken = access.toString();
  settings_->setSessionToken(accessToken);
  if (const QJsonValue r = o.value(QLatin1String("refresh_token")); r.isString() && !r.toString().isEmpty()) {
    settings_->setRefreshToken(r.toString());
  }
  if (const QJsonValue e = o.value(QLatin1String("expires_at")); e.isDouble()) {
    settings_->setSessionExpiresAt(e.toDouble());
  } else if (auto claimed = jwtExpiry(accessToken)) {
    settings_->setSessionExpiresAt(*claimed);
  }
  qCInfo(lcTokenRefresh, "token refreshed; next exp=%f", settings_->sessionExpiresAt());
}

}  // namespace zv
