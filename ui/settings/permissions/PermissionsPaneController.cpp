/*
 * Presents the permissions monitor's microphone and screen-recording statuses as face maps, and
 * forwards each row's request to the monitor. The monitor's single `changed` signal refreshes both
 * rows and the restart banner. Relaunching goes through a stored function, which is set to
 * zvRelaunchApp at construction and can be replaced.
 */
#include "ui/settings/permissions/PermissionsPaneController.h"

#include "core/Relaunch.h"
#include "ui/common/Palette.h"

namespace zv::ui {

using Status = PermissionsMonitor::Status;

// `notDetermined` breaks out of the switch and shares the final map with any unlisted value, which
// is the only face with "requestable" true.
QVariantMap PermissionsPaneController::face(Status status) {
  switch (status) {
    case Status::granted:
      return {{"badge", QStringLiteral("GRANTED")}, {"color", Palette::accentBlue()}, {"requestable", false}};
    case Status::denied:
      return {{"badge", QStringLiteral("DENIED")}, {"color", Palette::alertRed()}, {"requestable", false}};
    case Status::notDetermined: break;
  }
  return {{"badge", QStringLiteral("NOT SET")}, {"color", Palette::accentAmber()}, {"requestable", true}};
}

// The real relaunch is stored from the start, so relaunch() works without any setup.
PermissionsPaneController::PermissionsPaneController(QObject* parent)
    : QObject(parent), relaunch_(zvRelaunchApp) {}

// Only the monitor's links to this controller are dropped; `changed` is emitted even for a null
// state, so the rows fall back.
void PermissionsPaneController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) state_->permissions().disconnect(this);
  state_ = state;
  if (state_) {
    connect(&state_->permissions(), &PermissionsMonitor::changed, this, &PermissionsPaneController::changed);
  }
  Q_EMIT appStateChanged();
  Q_EMIT changed();
}

// With no state, the row shows "NOT SET" with "Request", but requestMicrophone() then does
// nothing.
QVariantMap PermissionsPaneController::microphone() const {
  return face(state_ ? state_->permissions().microphone() : Status::notDetermined);
}

QVariantMap PermissionsPaneController::screenRecording() const {
  return face(state_ ? state_->permissions().screenRecording() : Status::notDetermined);
}

bool PermissionsPaneController::restartNeeded() const {
  return state_ && state_->permissions().screenRecordingNeedsRestart();
}

void PermissionsPaneController::requestMicrophone() {
  if (state_) state_->permissions().requestMicrophone();
}

void PermissionsPaneController::requestScreenRecording() {
  if (state_) state_->permissions().requestScreenRecording();
}

// An empty function, such as one a test set, makes this a no-op.
void PermissionsPaneController::relaunch() {
  if (relaunch_) relaunch_();
}

}  // namespace zv::ui
