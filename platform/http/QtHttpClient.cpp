#include "platform/http/QtHttpClient.h"

#include "platform/tasks/MainThread.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace zv {

namespace {

bool hasLineBreak(const QByteArray& text) { return text.contains('\r') || text.contains('\n'); }

// Why a request can't be sent as given, or an empty string.
QString refusal(const HttpRequest& request) {
  const QString scheme = request.url.scheme();
  if (!request.url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
    return QStringLiteral("unsupported URL");
  }
  for (const auto& [name, value] : request.headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) return QStringLiteral("header with a line break refused");
  }
  return {};
}

}  // namespace

QtHttpClient::QtHttpClient() = default;

QtHttpClient::~QtHttpClient() = default;

void QtHttpClient::send(const HttpRequest& request, QObject* context, Done done) {
  if (QString why = refusal(request); !why.isEmpty()) {
    postTo(context, [done = std::move(done), why] { done(HttpResult{std::nullopt, {}, why}); });
    return;
  }

  QNetworkRequest r(request.url);
  // Redirects are followed to addresses no less safe (never from https to http). Qt passes the
  // caller's headers on to wherever a redirect leads, and a body with a 307 or 308: a request
  // carrying either (a session token, a refresh token) stays within its origin.
  const bool carriesOwnData = !request.headers.empty() || !request.body.isEmpty();
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                 carriesOwnData ? QNetworkRequest::SameOriginRedirectPolicy : QNetworkRequest::NoLessSafeRedirectPolicy);
  for (const auto& [name, value] : request.headers) r.setRawHeader(name, value);
  QNetworkReply* reply = request.method == HttpRequest::Method::get ? manager_.get(r)
                                                                   : manager_.post(r, request.body);

  // Why the client cut the exchange short, when it did (the reply then reports only "canceled").
  auto cutReason = std::make_shared<QString>();
  auto cut = [reply, cutReason](const QString& why) {
    if (reply->isFinished()) return;
    *cutReason = why;
    reply->abort();
  };

  auto* deadline = new QTimer(reply);
  deadline->setSingleShot(true);
  QObject::connect(deadline, &QTimer::timeout, reply, [cut] { cut(QStringLiteral("request timed out")); });
  deadline->start(request.timeoutMs);

  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [cut](qint64 received, qint64) {
    if (received > kMaxBodyBytes) cut(QStringLiteral("response too large"));
  });

  // The context's QPointer is already null while its destroyed() signal runs, so an abort from
  // here never reaches `done`.
  QPointer<QObject> guard(context);
  QObject::connect(context, &QObject::destroyed, reply, [reply] { reply->abort(); });
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, guard, cutReason, done = std::move(done)] {
    reply->deleteLater();
    if (!guard) return;
    HttpResult result;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Error codes below 200 are the connection's and the proxy's (refused, dropped, timed out):
    // an answer cut off that way after its status line is still a transport error.
    const bool connectionFailed = reply->error() != QNetworkReply::NoError && reply->error() < 200;
    // A small answer can arrive whole before its progress is reported.
    if (cutReason->isEmpty() && reply->bytesAvailable() > kMaxBodyBytes) *cutReason = QStringLiteral("response too large");
    if (status.isValid() && !connectionFailed && cutReason->isEmpty()) {
      result.status = status.toInt();
      result.body = reply->readAll();
    } else {
      result.error = cutReason->isEmpty() ? reply->errorString() : *cutReason;
    }
    done(result);
  });
}

}  // namespace zv
