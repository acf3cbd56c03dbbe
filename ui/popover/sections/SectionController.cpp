/*
 * Binds a controller to one state at a time. Setting a state drops the old state's connections,
 * listens to the new state's change and to the conversation's two transcript signals, then
 * announces both the new state and a change. Each later state change is passed on or held back
 * according to whether it was flagged as a transcript change.
 */
#include "ui/popover/sections/SectionController.h"

#include "engine/ConversationManager.h"

#include <QVariantMap>

#include <utility>

namespace zv::ui {

void SectionController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) {
    state_->disconnect(this);
    state_->conversation().disconnect(this);
  }
  state_ = state;
  if (state_) {
    // The conversation announces a transcript text before the change that the state forwards.
    const auto transcript = [this] { transcriptChanged_ = true; };
    connect(&state_->conversation(), &ConversationManager::lastTranscriptChanged, this, transcript);
    connect(&state_->conversation(), &ConversationManager::lastAgentResponseChanged, this, transcript);
    connect(state_, &AppState::changed, this, &SectionController::stateChanged);
  }
  Q_EMIT appStateChanged();
  Q_EMIT changed();
}

void SectionController::stateChanged() {
  // The flag is cleared on every state change, so it marks only the one change that follows a
  // transcript signal.
  const bool transcript = std::exchange(transcriptChanged_, false);
  if (transcript == followsTranscript()) Q_EMIT changed();
}

QVariantList menuVariant(const std::vector<MenuEntry>& entries) {
  QVariantList list;
  for (const MenuEntry& e : entries) {
    list.append(QVariantMap{{QStringLiteral("divider"), e.divider},
                            {QStringLiteral("title"), e.title},
                            {QStringLiteral("checked"), e.checked},
                            {QStringLiteral("action"), e.action},
                            {QStringLiteral("value"), e.value}});
  }
  return list;
}

}  // namespace zv::ui
