/*
 * Builds the controller's Recorder the first time a non-null AppState is set, wiring it to that
 * state's services.
 */
#include "ui/common/VoiceCloneRecorderController.h"

namespace zv::ui {

VoiceCloneRecorderController::~VoiceCloneRecorderController() = default;

void VoiceCloneRecorderController::setAppState(AppState* state) {
  // A null state, or any state after the recorder exists, is ignored, so the recorder and its
  // recordings are never replaced.
  if (!state || recorder_) return;
  state_ = state;
  recorder_ = std::make_unique<Recorder>(RecorderEnvironment{.audio = state->audio(),
                                                             .settings = state->settings(),
                                                             .http = state->http(),
                                                             .wallClock = state->clock(),
                                                             .clock = state->monotonicClock()});
  Q_EMIT recorderChanged();
}

}  // namespace zv::ui
