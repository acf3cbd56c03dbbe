/*
 * Reads the two texts straight from the conversation, or returns empty texts while no state is
 * set.
 */
#include "ui/popover/sections/TranscriptController.h"

#include "engine/ConversationManager.h"

namespace zv::ui {

QString TranscriptController::user() const { return state_ ? state_->conversation().lastTranscript() : QString(); }

QString TranscriptController::agent() const {
  return state_ ? state_->conversation().lastAgentResponse() : QString();
}

}  // namespace zv::ui
