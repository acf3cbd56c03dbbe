#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <optional>

namespace zv {

class AppState;
class HttpClient;

// Fetches the subscription plan from the backend's unauthenticated "/api/plan" and writes its name
// and minute quota into the state. Until an answer arrives, and whenever a fetch fails, the state
// keeps its previous values; nothing retries.
//
// Main thread only. `http` must outlive the fetcher; `state` owns it.
class PlanFetcher final : public QObject {
  Q_OBJECT

 public:
  // The "/api/plan" record. Every key is required with its JSON type (the numbers as integers);
  // extra keys are ignored. Only `name` and `minutesQuota` are used.
  struct Plan {
    QString name;
    std::int64_t priceMonthly = 0;
    std::int64_t priceAnnual = 0;
    std::int64_t minutesQuota = 0;
    std::int64_t refundDays = 0;
    QString currency;
  };

  // The plan in `body`, or nothing with the reason in `error`.
  static std::optional<Plan> decode(const QByteArray& body, QString* error);

  PlanFetcher(AppState& state, HttpClient& http, QObject* parent = nullptr);

  // Starts one GET with a 5 s time-out and returns; the answer is applied later, name first, then
  // the quota. The status is not examined: any body that decodes is a plan. A backend address
  // that does not parse sends nothing. Fetches may overlap: the last answer wins. A failure logs
  // "plan fetch failed: %s" (category "Plan") and changes nothing.
  void fetch();

 private:
  QPointer<AppState> state_;
  HttpClient& http_;
};

}  // namespace zv
