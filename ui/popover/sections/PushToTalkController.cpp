/*
 * Maps the mode and the held flag to the badge, and drives the shared push-to-talk flag from the
 * hold button, with pressing_ recording a press in progress so the destructor can end it.
 */
#include "ui/popover/sections/PushToTalkController.h"

#include "ui/common/Palette.h"

namespace zv::ui {

ModeBadge modeBadge(MicMode mode, bool pttHeld) {
  switch (mode) {
    case MicMode::silence:
      return {QStringLiteral("MUTED"), Palette::inkMuted()};
    case MicMode::real:
      return {QStringLiteral("LIVE"), Palette::accentAmber()};
    case MicMode::agent:
      break;
  }
  return pttHeld ? ModeBadge{QStringLiteral("YOU"), Palette::accentAmber()}
                 : ModeBadge{QStringLiteral("AGENT"), Palette::accentBlue()};
}

QString PushToTalkController::badgeText() const {
  return state_ ? modeBadge(state_->micMode(), state_->pttHeld()).label : QString();
}

QColor PushToTalkController::badgeColor() const {
  return state_ ? modeBadge(state_->micMode(), state_->pttHeld()).color : Palette::inkMuted();
}

PushToTalkController::~PushToTalkController() {
  if (pressing_) release();
}

void PushToTalkController::press() {
  pressing_ = true;
  // Pointer moves call press() repeatedly, and this check keeps them from rewriting a flag that is
  // already set.
  if (state_ && !state_->pttHeld()) state_->setPttHeld(true);
}

void PushToTalkController::release() {
  pressing_ = false;
  if (state_) state_->setPttHeld(false);
}

}  // namespace zv::ui
