/*
 * Passes the Account pane's sign-in fields straight through to the state's settings and sign-in
 * flow. setAppState moves the connections on the settings and sign-in objects and re-emits their
 * change signals as this object's. It then emits every signal so the view re-reads all properties.
 * With no state, the getters return empty text and the setters and actions do nothing.
 */
#include "ui/settings/account/BackendConnectionController.h"

#include "core/SignIn.h"

namespace zv::ui {

// Both objects drop only their links to this controller before the new state is wired.
void BackendConnectionController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) {
    state_->settings().disconnect(this);
    state_->signIn().disconnect(this);
  }
  state_ = state;
  if (state_) {
    connect(&state_->settings(), &AppSettings::sessionTokenChanged, this,
            &BackendConnectionController::sessionTokenChanged);
    connect(&state_->settings(), &AppSettings::backendURLChanged, this,
            &BackendConnectionController::backendURLChanged);
    connect(&state_->signIn(), &SignIn::pageErrorChanged, this, &BackendConnectionController::pageErrorChanged);
  }
  Q_EMIT appStateChanged();
  Q_EMIT sessionTokenChanged();
  Q_EMIT backendURLChanged();
  Q_EMIT pageErrorChanged();
}

QString BackendConnectionController::sessionToken() const {
  return state_ ? state_->settings().sessionToken() : QString();
}

// The token is written without any comparison; the settings decide whether a change is announced.
void BackendConnectionController::setSessionToken(const QString& token) {
  if (state_) state_->settings().setSessionToken(token);
}

QString BackendConnectionController::backendURL() const {
  return state_ ? state_->settings().backendURL() : QString();
}

void BackendConnectionController::setBackendURL(const QString& url) {
  if (state_) state_->settings().setBackendURL(url);
}

QString BackendConnectionController::pageError() const { return state_ ? state_->signIn().pageError() : QString(); }

void BackendConnectionController::signIn() {
  if (state_) state_->signIn().beginSignIn();
}

// Goes through the setter, so it is a no-op without a state. `signedIn` is re-read through its
// shared `sessionTokenChanged` notify.
void BackendConnectionController::signOut() { setSessionToken(QString()); }

}  // namespace zv::ui
