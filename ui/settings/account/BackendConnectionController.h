#pragma once

#include "core/AppState.h"
#include "ui/common/ForeignTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// The Account pane's sign-in card and developer options: whether a session token is stored
// (any non-empty text counts, spaces too), the browser sign-in and the sign-out, and the backend
// address and session token as the developer fields edit them. Everything lives in the settings;
// every edit is written through at once, without trimming or checking.
//
// Main thread only. The view creates it and sets appState once.
class BackendConnectionController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY sessionTokenChanged)
  Q_PROPERTY(QString sessionToken READ sessionToken WRITE setSessionToken NOTIFY sessionTokenChanged)
  Q_PROPERTY(QString backendURL READ backendURL WRITE setBackendURL NOTIFY backendURLChanged)
  // Why the last sign-in opened no page (a backend address that gives no web page); else empty.
  Q_PROPERTY(QString pageError READ pageError NOTIFY pageErrorChanged)

 public:
  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  bool signedIn() const { return state_ && state_->settings().signedIn(); }
  QString sessionToken() const;
  void setSessionToken(const QString& token);
  QString backendURL() const;
  void setBackendURL(const QString& url);
  QString pageError() const;

  // Opens the web sign-in page; a stored token stays until the sign-in link replaces it.
  Q_INVOKABLE void signIn();
  // Stores the empty session token. The refresh token, the expiry, the e-mail and the plan stay;
  // a token refresh under way is discarded when it answers.
  Q_INVOKABLE void signOut();

 Q_SIGNALS:
  void appStateChanged();
  void sessionTokenChanged();
  void backendURLChanged();
  void pageErrorChanged();

 private:
  QPointer<AppState> state_;
};

}  // namespace zv::ui
