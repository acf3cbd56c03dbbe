/*
 * Reads the mode and the monitor flag from the state and writes them back, parsing the raw text
 * first in choose(); each call does nothing while no state is set.
 */
#include "ui/popover/sections/MicSourceController.h"

namespace zv::ui {

QString MicSourceController::mode() const { return state_ ? AppState::rawValue(state_->micMode()) : QString(); }

bool MicSourceController::monitorOn() const { return state_ && state_->settings().monitorAgentVoice(); }

void MicSourceController::choose(const QString& mode) {
  const auto parsed = AppState::micModeFromRawValue(mode);
  if (state_ && parsed) state_->setMicMode(*parsed);
}

void MicSourceController::toggleMonitor() {
  if (state_) state_->settings().setMonitorAgentVoice(!state_->settings().monitorAgentVoice());
}

}  // namespace zv::ui
