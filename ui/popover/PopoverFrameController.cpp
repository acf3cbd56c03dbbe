/*
 * Works out whether the popover's sign-in card shows and whether it reports an expired link, and
 * re-emits that whenever the session token or the expired flag changes; the card's actions go to
 * the sign-in.
 */
#include "ui/popover/PopoverFrameController.h"

#include "core/SignIn.h"

namespace zv::ui {

void PopoverFrameController::setAppState(AppState* state) {
  if (state == state_) return;
  // Drops the old state's connections so that its signals stop reaching this.
  if (state_) {
    state_->settings().disconnect(this);
    state_->signIn().disconnect(this);
  }
  state_ = state;
  if (state_) {
    connect(&state_->settings(), &AppSettings::sessionTokenChanged, this,
            &PopoverFrameController::signInCardShownChanged);
    connect(&state_->signIn(), &SignIn::linkExpiredChanged, this, &PopoverFrameController::signInCardShownChanged);
  }
  Q_EMIT appStateChanged();
  Q_EMIT signInCardShownChanged();
}

bool PopoverFrameController::signInCardShown() const {
  // Without a state the card stays hidden.
  return state_ && (!state_->settings().signedIn() || linkExpired());
}

bool PopoverFrameController::linkExpired() const { return state_ && state_->signIn().linkExpired(); }

void PopoverFrameController::popoverClosed() {
  if (state_) state_->signIn().dismissLinkExpired();
}

void PopoverFrameController::beginSignIn() {
  if (state_) state_->signIn().beginSignIn();
}

}  // namespace zv::ui
