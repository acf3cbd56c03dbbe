/*
 * Reports whether the popover shows the sign-in card, which happens while a state is set and its
 * session token is empty, and passes the card's button on to the state's sign-in flow.
 */
#include "ui/menubar/PopoverFrameController.h"

#include "core/SignIn.h"

namespace zv::ui {

void PopoverFrameController::setAppState(AppState* state) {
  if (state == state_) return;
  // Drops every connection from the old settings to this object.
  if (state_) state_->settings().disconnect(this);
  state_ = state;
  if (state_) {
    connect(&state_->settings(), &AppSettings::sessionTokenChanged, this,
            &PopoverFrameController::signInCardShownChanged);
  }
  Q_EMIT appStateChanged();
  Q_EMIT signInCardShownChanged();
}

bool PopoverFrameController::signInCardShown() const {
  return state_ && state_->settings().sessionToken().isEmpty();
}

void PopoverFrameController::beginSignIn() {
  if (state_) state_->signIn().beginSignIn();
}

}  // namespace zv::ui
