#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace zv {

class AppState;
class Clock;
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
// A link is taken only while a sign-in that this application opened is pending: from the moment
// beginSignIn hands the page to the browser until kPendingSeconds later on the wall clock (a clock
// set back before that moment ends it too), or until the first accepted link. Any other sign-in
// link changes no session: it is logged, and linkExpired asks the popover to say that the link has
// expired, in front.
//
// That narrows a swap into another account to the pending time; it does not prevent one. The link
// carries nothing that ties it to the page this application opened (the sign-in page's address is
// the backend's contract, and it takes no nonce to hand back), so the first sign-in link that
// arrives while a sign-in is pending is taken, whoever made it: a web page that opens a link with
// the tokens of an account of its own, or an old link replayed, signs the user into that session.
//
// Main thread only. `state` owns the service; `opener` and `clock` must outlive it.
class SignIn final : public QObject {
  Q_OBJECT
  // Why the last beginSignIn opened nothing, for the view to show; empty when it opened the page.
  Q_PROPERTY(QString pageError READ pageError NOTIFY pageErrorChanged)
  // A sign-in link arrived while no sign-in was pending (too late, or after a restart): the sign-in
  // card says so until the next sign-in starts or the user has seen it.
  Q_PROPERTY(bool linkExpired READ linkExpired NOTIFY linkExpiredChanged)

 public:
  static constexpr char kMissingToken[] = "Sign-in link missing token";
  static constexpr char kUnsupportedScheme[] =
      "Can't open the sign-in page: the backend address must begin with ws://, wss://, http:// or https://.";
  static constexpr double kPendingSeconds = 15 * 60;

  SignIn(AppState& state, UrlOpener& opener, const Clock& clock, QObject* parent = nullptr);

  // kMissingToken after a refused sign-in link; nothing after an accepted one.
  std::optional<QString> lastError() const { return lastError_; }
  QString pageError() const { return pageError_; }
  bool linkExpired() const { return linkExpired_; }
  // A sign-in opened by beginSignIn waits for its link.
  bool isPending() const;

  // Opens the web base's "/login?desktop=1&redirect=/dashboard" in the default browser and starts
  // waiting for its link. A backend address that gives no such page opens nothing; one whose page
  // would not be http or https opens nothing and sets pageError to kUnsupportedScheme. Opening
  // the page ends linkExpired.
  void beginSignIn();
  // The popover that showed linkExpired has closed: the notice has been seen.
  void dismissLinkExpired();

  // Takes a URL event's text as it arrived: scheme and host are compared exactly as written
  // (case-sensitive), and the query items are read from the text itself. Another scheme is
  // ignored; another host logs "unknown URL host: %s" (category "SignIn"); a sign-in link while
  // no sign-in is pending logs that it was ignored, sets linkExpired and asks for the popover, and
  // stores nothing. A link without a usable "jwt" (absent, empty, holding a line break, or badly
  // percent-encoded) sets lastError and changes nothing else. An accepted link stores all three
  // values (a missing "refresh" as the empty string; an "exp" that is not a finite decimal number
  // falls back to the token's own claim, then 0), sets the account e-mail from the token,
  // fetches the plan and the voice list, and asks for the popover.
  void handleDeepLink(const QString& urlText);

 Q_SIGNALS:
  void lastErrorChanged();
  void pageErrorChanged();
  void linkExpiredChanged();
  // The "zv.showPopover" notification after a sign-in: the menu bar shows its popover, in front.
  void showPopover();

 private:
  void setLastError(std::optional<QString> error);
  void setPageError(const QString& error);
  void setLinkExpired(bool expired);

  QPointer<AppState> state_;
  UrlOpener& opener_;
  const Clock& clock_;

  std::optional<QString> lastError_;
  QString pageError_;
  bool linkExpired_ = false;
  std::optional<double> pendingSince_;  // wall-clock time the sign-in page was opened
};

}  // namespace zv
