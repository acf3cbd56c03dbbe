#pragma once

#include "core/AppState.h"
#include "ui/common/ForeignTypes.h"

#include <QColor>
#include <QDateTime>
#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QTimeZone>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace zv::ui {

// What the Account pane shows of the account: the plan card (name, cycle and subscription, the
// agent-speech minutes and their bar), the e-mail, the renewal date and the dashboard button. It
// only reads the state; the one thing it does is open the web dashboard.
//
// Main thread only. The view creates it and sets appState once.
class AccountPaneController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(QString plan READ plan NOTIFY changed)
  // "ANNUAL · NOT SUBSCRIBED": the cycle and the subscription's label, in capitals.
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  // The subscription's label in capitals, for the pill.
  Q_PROPERTY(QString subscriptionText READ subscriptionText NOTIFY changed)
  Q_PROPERTY(QColor subscriptionColor READ subscriptionColor NOTIFY changed)
  // "0 / 200 min": the true numbers, whatever the bar shows.
  Q_PROPERTY(QString minutesText READ minutesText NOTIFY changed)
  Q_PROPERTY(double usageFraction READ usageFraction NOTIFY changed)
  Q_PROPERTY(QString emailText READ emailText NOTIFY changed)
  Q_PROPERTY(QString renewsText READ renewsText NOTIFY changed)
  Q_PROPERTY(bool dashboardEnabled READ dashboardEnabled NOTIFY changed)

 public:
  using Subscription = AppState::SubscriptionStatus;

  // "Free trial", "Active", "Paused", "Expired", "Not subscribed".
  static QString subscriptionLabel(Subscription status);
  // Blue for a trial or an active subscription, amber when paused, red when expired, muted ink
  // for none.
  static QColor subscriptionColor(Subscription status);
  // The share of the quota used, clamped to 0…1: 0 for a quota of 0 or less, so that neither a
  // negative count nor one past the quota draws a bar outside its track.
  static double agentSpeechFraction(int used, int quota);
  // The locale's medium date format: its long format without the weekday and with the month's
  // short name ("MMM d, yyyy" for American English).
  static QString mediumDateFormat(const QLocale& locale);
  // The renewal date as the day it falls on in `zone`, in the locale's medium format; "—" when
  // there is none.
  static QString renewsText(const std::optional<QDateTime>& date, const QLocale& locale, const QTimeZone& zone);
  // The web dashboard on the product's web host.
  static QUrl dashboardURL();

  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  QString plan() const;
  QString statusLine() const;
  QString subscriptionText() const;
  QColor subscriptionColor() const;
  QString minutesText() const;
  double usageFraction() const;
  // The account's e-mail, or "Not signed in".
  QString emailText() const;
  // In the user's locale and time zone at the moment it is read.
  QString renewsText() const;
  // While the state knows an e-mail (also after a sign-out, which keeps it).
  bool dashboardEnabled() const;

  // Opens the dashboard in the browser while it is enabled.
  Q_INVOKABLE void openDashboard();

 Q_SIGNALS:
  void appStateChanged();
  void changed();

 private:
  QPointer<AppState> state_;
};

}  // namespace zv::ui
