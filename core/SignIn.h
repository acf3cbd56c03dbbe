#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace zv {

class AppState;
class UrlOpener;

// The e-mail address in a session token's payload: "email" when it is a non-empty string, else
// "user_metadata"."email" when that is one; otherwise nothing. The token is not verified: neither
// its signature nor its expiry is looked at.
std::optional<QString> jwtEmail(const QString& token);

// The "exp" claim of a session token's payload (Unix seconds) when it is a JSON number.
std::optional<double> jwtExpiry(const QString& token);

// Sign-in through the web site: beginSignIn opens the site's sign-in page in the default browser,
// and the site comes back with the deep link zorvane://signed-in?jwt=…&refresh=…&exp=…, which
// handleDeepLink stores as the session.
//
// Main thread only. `state` owns the service; `opener` must outlive it.
class SignIn final : public QObject {
  Q_OBJECT

 public:
  static constexpr char kMissingToken[] = "Sign-in link missing token";

  SignIn(AppState& state, UrlOpener& opener, QObject* parent = nullptr);

  // kMissingToken after a refused sign-in link; nothing after an accepted one.
  std::optional<QString> lastError() const { return lastError_; }

  // Opens the web base's "/login?desktop=1&redirect=/dashboard" in the default browser. A
  // backend address that gives no such page opens nothing.
  void beginSignIn();

  // Takes a URL event's text as it arrived: scheme and host are compared exactly as written
  // (case-sensitive), and the query items are read from the text itself. Another scheme is
  // ignored; another host logs "unknown URL host: %s" (category "SignIn"). A link without a
  // usable "jwt" (absent, empty, holding a line break, or badly percent-encoded) sets lastError
  // and changes nothing else. An accepted link stores all three values (a missing "refresh" as
  // the empty string; an "exp" that is not a finite decimal number falls back to the token's own
  // claim, then 0), sets the account e-mail from the token, fetches the plan and asks for the
  // popover.
  void handleDeepLink(const QString& urlText);

 Q_SIGNALS:
  void lastErrorChanged();
  // The "zv.showPopover" notification after a sign-in: the menu bar shows its popover, in front.
  void showPopover();

 private:
  void setLastError(std::optional<QString> error);

  QPointer<AppState> state_;
  UrlOpener& opener_;

  std::optional<QString> lastError_;
};

}  // namespace zv
