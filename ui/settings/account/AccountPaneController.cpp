/*
 * Computes the Account pane's texts, colour and usage bar from the state, and opens the web
 * dashboard. Static helpers take raw values so each mapping can be checked without a state; the
 * instance getters feed them the state's current values and fall back to empty or neutral values
 * while no state is set. setAppState forwards seven state signals to the single `changed` signal,
 * so the view re-reads every derived property together.
 */
#include "ui/settings/account/AccountPaneController.h"

#include "model/ProductAddresses.h"
#include "platform/desktop/UrlOpener.h"
#include "ui/common/Palette.h"

namespace zv::ui {

// `none` breaks out of the switch, so it shares the final return with any value outside the enum:
// "Not subscribed".
QString AccountPaneController::subscriptionLabel(Subscription status) {
  switch (status) {
    case Subscription::trial: return QStringLiteral("Free trial");
    case Subscription::active: return QStringLiteral("Active");
    case Subscription::paused: return QStringLiteral("Paused");
    case Subscription::expired: return QStringLiteral("Expired");
    case Subscription::none: break;
  }
  return QStringLiteral("Not subscribed");
}

// A trial falls through to the active case, so both get blue; `none` and any unlisted value reach
// the muted ink below.
QColor AccountPaneController::subscriptionColor(Subscription status) {
  switch (status) {
    case Subscription::trial:
    case Subscription::active: return Palette::accentBlue();
    case Subscription::paused: return Palette::accentAmber();
    case Subscription::expired: return Palette::alertRed();
    case Subscription::none: break;
  }
  return Palette::inkMuted();
}

// Returns before dividing when the quota is 0 or less, so there is no division by zero. Examples:
// 50 of 200 gives 0.25; 250 of 200 gives 1.25, clamped to 1; -5 of 200 is clamped to 0.
double AccountPaneController::agentSpeechFraction(int used, int quota) {
  if (quota <= 0) return 0;
  return std::clamp(double(used) / double(quota), 0.0, 1.0);
}

// Trace of a long format "dddd, MMMM d, yyyy": the "dddd" run is dropped and sets afterWeekday, so
// the following ", " is skipped too. "MMMM" becomes "MMM" and clears the flag. " d, yyyy" is then
// copied as it stands, giving "MMM d, yyyy".
QString AccountPaneController::mediumDateFormat(const QLocale& locale) {
  const QString format = locale.dateFormat(QLocale::LongFormat);
  QString out;
  bool afterWeekday = false;  // separators right after a dropped weekday go with it
  for (qsizetype i = 0; i < format.size();) {
    const QChar c = format[i];
    if (c == u'\'') {  // a quoted literal, copied whole
      // An unclosed quote copies everything up to the end of the format.
      qsizetype end = format.indexOf(u'\'', i + 1);
      if (end < 0) end = format.size() - 1;
      out += format.mid(i, end - i + 1);
      i = end + 1;
      afterWeekday = false;
      continue;
    }
    // Separators are copied unless they directly follow a dropped weekday.
    if (!c.isLetter()) {
      if (!afterWeekday) out += c;
      ++i;
      continue;
    }
    // Measures the run of one repeated letter, such as "MMMM" or "d", so it can be judged as a
    // whole.
    qsizetype end = i;
    while (end < format.size() && format[end] == c) ++end;
    const qsizetype run = end - i;
    // Three or more d's name the weekday and are dropped; "d" and "dd" are the day of the month
    // and are kept. Only a four-letter month run is shortened; every other run is copied
    // unchanged.
    if (c == u'd' && run >= 3) {
      afterWeekday = true;
    } else {
      out += c == u'M' && run == 4 ? QStringLiteral("MMM") : format.mid(i, run);
      afterWeekday = false;
    }
    i = end;
  }
  // A weekday at the end leaves the separator written before it.
  while (out.endsWith(u' ') || out.endsWith(u',')) out.chop(1);
  return out;
}

// The instant is converted into `zone` before its day is taken. For example, 01:00 UTC falls on
// the previous day in a zone five hours behind.
QString AccountPaneController::renewsText(const std::optional<QDateTime>& date, const QLocale& locale,
                                          const QTimeZone& zone) {
  if (!date || !date->isValid()) return QStringLiteral("\u2014");
  return locale.toString(date->toTimeZone(zone).date(), mediumDateFormat(locale));
}

// "/dashboard" is appended as plain text; no slash is added or removed at the join.
QUrl AccountPaneController::dashboardURL() {
  return QUrl(QString::fromLatin1(product::kWebHost) + QStringLiteral("/dashboard"));
}

// The early return for the same pointer keeps connections from being doubled. `disconnect(this)`
// drops every link from the old state to this object. Both signals are emitted even when the new
// state is null, so bindings fall back to their empty values.
void AccountPaneController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) state_->disconnect(this);
  state_ = state;
  if (state_) {
    // Any of these seven changes can alter one of the derived texts, so all of them raise
    // `changed`.
    for (auto signal : {&AppState::planChanged, &AppState::cycleChanged, &AppState::subscriptionChanged,
                        &AppState::minutesUsedChanged, &AppState::minutesQuotaChanged,
                        &AppState::accountEmailChanged, &AppState::renewsOnChanged}) {
      connect(state_, signal, this, &AccountPaneController::changed);
    }
  }
  Q_EMIT appStateChanged();
  Q_EMIT changed();
}

QString AccountPaneController::plan() const { return state_ ? state_->plan() : QString(); }

// The text is translatable, and its placeholders let a translation reorder the parts. Example:
// cycle "annual" with no subscription gives "ANNUAL · NOT SUBSCRIBED".
QString AccountPaneController::statusLine() const {
  if (!state_) return {};
  return tr("%1 \u00B7 %2").arg(state_->cycle().toUpper(), subscriptionText());
}

QString AccountPaneController::subscriptionText() const {
  return state_ ? subscriptionLabel(state_->subscription()).toUpper() : QString();
}

QColor AccountPaneController::subscriptionColor() const {
  return state_ ? subscriptionColor(state_->subscription()) : Palette::inkMuted();
}

// The raw counts are used, so 250 used of 200 reads "250 / 200 min" while the bar stops at full.
QString AccountPaneController::minutesText() const {
  if (!state_) return {};
  return tr("%1 / %2 min").arg(state_->minutesUsed()).arg(state_->minutesQuota());
}

double AccountPaneController::usageFraction() const {
  return state_ ? agentSpeechFraction(state_->minutesUsed(), state_->minutesQuota()) : 0;
}

// With no state, the optional is empty and the fallback text shows.
QString AccountPaneController::emailText() const {
  const auto email = state_ ? state_->accountEmail() : std::nullopt;
  return email ? *email : QStringLiteral("Not signed in");
}

// The default locale and the system zone are read on every call, not stored.
QString AccountPaneController::renewsText() const {
  return renewsText(state_ ? state_->renewsOn() : std::nullopt, QLocale(), QTimeZone::systemTimeZone());
}

// Only the presence of an e-mail is checked, not its content.
bool AccountPaneController::dashboardEnabled() const { return state_ && state_->accountEmail().has_value(); }

// Rechecks the enabled rule, so a call from QML while disabled does nothing; an invalid URL is not
// opened.
void AccountPaneController::openDashboard() {
  if (!dashboardEnabled()) return;
  if (const QUrl url = dashboardURL(); url.isValid()) state_->urlOpener().open(url);
}

}  // namespace zv::ui
