#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <limits>
#include <memory>

namespace zv {

class AppSettings;
class Clock;
class HttpClient;
struct HttpResult;

// The refresher's periodic check. The real one is a QTimer on the main thread; tests fire it by
// hand.
class CheckTimer {
 public:
  virtual ~CheckTimer() = default;
  // Calls `fire` every `intervalMs` on the main thread until the timer is destroyed.
  virtual void start(int intervalMs, std::function<void()> fire) = 0;
};

class QtCheckTimer final : public CheckTimer {
 public:
  void start(int intervalMs, std::function<void()> fire) override;

 private:
  QTimer timer_;
};

// Keeps the session token fresh without the user's involvement: once a minute it checks whether
// the stored token expires within kRefreshLeadSeconds and, if so, exchanges the stored refresh
// token for a new session at "/api/auth/refresh". A failed attempt blocks further ones for
// kBackOffSeconds. It never signs out, never clears a token and shows nothing: failures are
// logged only (category "TokenRefresh"), a refusal by its HTTP status and its top-level "error"
// code when that is short and plain, never by the answer's body, which may echo a token.
//
// An answer that arrives after the stored session changed (signed out, or signed in again) is
// discarded whole, success or failure, so it never overwrites the new session or delays its
// refresh; a sign-out between the check and the request sends no request.
//
// Main thread only. `http` and `clock` must outlive the refresher; `settings` is held weakly.
class TokenRefresher final : public QObject {
  Q_OBJECT

 public:
  static constexpr int kCheckIntervalMs = 60'000;
  static constexpr double kRefreshLeadSeconds = 300;
  static constexpr double kBackOffSeconds = 600;
  static constexpr int kRequestTimeoutMs = 60'000;

  TokenRefresher(AppSettings& settings, HttpClient& http, const Clock& clock,
                 std::unique_ptr<CheckTimer> timer = std::make_unique<QtCheckTimer>(),
                 QObject* parent = nullptr);

  // Starts the periodic check and runs one check in a task right away. A second call does
  // nothing.
  void start();

  // The check: refreshes when there are both tokens, the back-off has passed, the expiry is known
  // (above 0) and less than kRefreshLeadSeconds away (or past), and no refresh is in flight.
  void tick();

  bool inFlight() const { return inFlight_; }

 private:
  void refresh();
  void handleAnswer(const HttpResult& result);
  void backOff();

  QPointer<AppSettings> settings_;
  HttpClient& http_;
  const Clock& clock_;
  const std::unique_ptr<CheckTimer> timer_;

  bool started_ = false;
  bool inFlight_ = false;
  double nextAllowedAttempt_ = -std::numeric_limits<double>::infinity();
  // The session the request in flight was made for.
  QString sentSessionToken_;
  QString sentRefreshToken_;
};

}  // namespace zv
