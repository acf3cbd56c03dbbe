/*
 * Fetches the subscription plan with one asynchronous GET and writes its name and minute quota
 * into the application state. decode() checks that the body is a JSON object with two string keys
 * and four integer keys, and reports the first key that fails through `error`. fetch() builds the
 * address from the settings' backend URL and sends the request. Its reply callback decodes the
 * body, logs any failure, clamps the quota to the int range and applies the result. `state_` is a
 * QPointer, so the callback checks it again before it writes.
 */
#include "core/PlanFetcher.h"

#include "core/AppState.h"
#include "model/BackendAddresses.h"
#include "platform/http/HttpClient.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <limits>

ZV_LOG_CATEGORY(lcPlan, "Plan")

namespace zv {

namespace {

constexpr int kTimeoutMs = 5'000;

// A JSON number with no fraction that fits 64 bits (numbers arrive as doubles).
std::optional<std::int64_t> integer(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  // trunc(d) != d rejects fractions such as 2.5, and it also rejects NaN. An infinity passes the
  // trunc test but fails the range test. The range is [-2^63, 2^63) because 2^63 itself does not
  // fit in int64.
  if (std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
  return v.toInteger();
}

}  // namespace

std::optional<PlanFetcher::Plan> PlanFetcher::decode(const QByteArray& body, QString* error) {
  QJsonParseError parseError;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
  if (parseError.error != QJsonParseError::NoError) {
    *error = QStringLiteral("body is not JSON: ") + parseError.errorString();
    return std::nullopt;
  }
  if (!doc.isObject()) {
    *error = QStringLiteral("body is not a JSON object");
    return std::nullopt;
  }
  const QJsonObject o = doc.object();
  // Returns std::nullopt, which converts to an empty optional<Plan> at each `return missing(...)`.
  auto missing = [error](const char* key, const char* kind) {
    *error = QStringLiteral("\"%1\" is missing or not %2").arg(QLatin1String(key), QLatin1String(kind));
    return std::nullopt;
  };
  Plan plan;
  // Keys are checked in this order, so {"name": 3} reports "\"name\" is missing or not a string"
  // and nothing is said about the others.
  for (auto [key, out] : {std::pair{"name", &plan.name}, std::pair{"currency", &plan.currency}}) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isString()) return missing(key, "a string");
    *out = v.toString();
  }
  // A quota of 1.5 reports "\"minutesQuota\" is missing or not an integer", even when the key is
  // present.
  for (auto [key, out] : {std::pair{"priceMonthly", &plan.priceMonthly}, std::pair{"priceAnnual", &plan.priceAnnual},
                          std::pair{"minutesQuota", &plan.minutesQuota}, std::pair{"refundDays", &plan.refundDays}}) {
    auto n = integer(o.value(QLatin1String(key)));
    if (!n) return missing(key, "an integer");
    *out = *n;
  }
  return plan;
}

PlanFetcher::PlanFetcher(AppState& state, HttpClient& http, QObject* parent)
    : QObject(parent), state_(&state), http_(http) {}

void PlanFetcher::fetch() {
  if (!state_) return;
  auto url = endpointURL(state_->settings().backendURL(), kPlanPath);
  // An address that does not parse ends the fetch silently, without a log line.
  if (!url) return;

  HttpRequest request;
  request.url = *url;
  request.timeoutMs = kTimeoutMs;
  http_.send(request, this, [this](const HttpResult& result) {
    QString error = result.error;
    std::optional<Plan> plan;
    // When there is no response, the client's error text is the message. Any response, whatever
    // its status, is decoded.
    if (result.isResponse()) plan = decode(result.body, &error);
    if (!plan) {
      qCCritical(lcPlan, "plan fetch failed: %s", qUtf8Printable(error));
      return;
    }
    // The state's quota is an int: a quota beyond it is shown as the largest one it holds.
    const auto quota = std::clamp<std::int64_t>(plan->minutesQuota, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max());
    // The state may have been destroyed while the request was in flight.
    if (!state_) return;
    state_->setPlan(plan->name);
    state_->setMinutesQuota(int(quota));
  });
}

}  // namespace zv
