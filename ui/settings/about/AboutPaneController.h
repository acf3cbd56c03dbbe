#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace zv {
class AppState;
}

namespace zv::ui {

class UiNotifications;

// The About pane's logic: who the application is, the update check, the product's pages and the
// support mail, and running the setup wizard again.
//
// Main thread only. `appState` and `notifications` are held weakly; without them their actions do
// nothing. The state's URL opener, clock, scheduler and updater are used.
class AboutPaneController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(zv::ui::UiNotifications* notifications READ notifications WRITE setNotifications NOTIFY
                 notificationsChanged)
  Q_PROPERTY(bool checkingForUpdates READ checkingForUpdates NOTIFY checkingForUpdatesChanged)
  Q_PROPERTY(QString updateStatus READ updateStatus NOTIFY updateStatusChanged)
  Q_PROPERTY(QString versionLine READ versionLine CONSTANT)
  Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
  Q_PROPERTY(QString footerText READ footerText NOTIFY appStateChanged)

 public:
  enum class Link { pricing, docs, privacy, terms, supportMail };

  // How long the update button stays disabled after a click, whatever the check does.
  static constexpr int kCheckingMs = 1500;

  explicit AboutPaneController(QObject* parent = nullptr);

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);
  UiNotifications* notifications() const { return notifications_; }
  void setNotifications(UiNotifications* notifications);

  bool checkingForUpdates() const { return checking_; }
  // The updater's account of its last check ("Checking for updates…", "Zorvane is up to date.",
  // …); empty before the first. This desktop has no update window of its own to show it.
  QString updateStatus() const;
  // "VERSION 1.0.0 · BUILD 1".
  static QString versionLine();
  static QString supportEmail();
  // "© <year> Zorvane", the year of the state's clock in local time, read at each call.
  QString footerText() const;

  // The address each link opens: the product's web pages and the support mail with its subject.
  static QUrl linkUrl(Link link);
  // The link of a view's name for it ("pricing", "docs", "privacy", "terms", "supportMail").
  static std::optional<Link> linkNamed(const QString& name);

  // Starts a check and disables the button for kCheckingMs; nothing while it is disabled.
  Q_INVOKABLE void startUpdateCheck();
  // Opens the link in the browser (the mail link in the mail program); an unknown name opens
  // nothing.
  Q_INVOKABLE void open(const QString& link);
  // Clears the onboarding flag (written to the defaults at once), then asks for the wizard.
  Q_INVOKABLE void runSetupWizardAgain();

 Q_SIGNALS:
  void appStateChanged();
  void notificationsChanged();
  void checkingForUpdatesChanged();
  void updateStatusChanged();

 private:
  void setChecking(bool on);

  QPointer<AppState> state_;
  QPointer<UiNotifications> notifications_;
  QMetaObject::Connection updaterConnection_;
  bool checking_ = false;
};

}  // namespace zv::ui
