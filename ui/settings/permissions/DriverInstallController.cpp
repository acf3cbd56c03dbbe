/*
 * Turns the driver installer's status, version, message and failed operation into the card's
 * label, colour, error row and controls. It also routes the card's buttons back to the installer.
 * Static overloads hold each mapping, and the instance getters feed them current values.
 * setAppState funnels the installer's status and the audio host's problem into one `changed`
 * signal.
 */
#include "ui/settings/permissions/DriverInstallController.h"

#include "ui/common/Palette.h"

namespace zv::ui {

using Status = DriverInstaller::Status;
using Operation = DriverInstaller::Operation;

// The installer and the audio host each drop only their links to this controller before the new
// state is wired.
void DriverInstallController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) {
    state_->driver().disconnect(this);
    state_->audioHost().disconnect(this);
  }
  state_ = state;
  if (state_) {
    connect(&state_->driver(), &DriverInstaller::statusChanged, this, &DriverInstallController::changed);
    connect(&state_->audioHost(), &AudioHostSupervisor::problemChanged, this, &DriverInstallController::changed);
  }
  Q_EMIT appStateChanged();
  Q_EMIT changed();
}

// With no state, the status is unknown, so the card reads "CHECKING" in amber and offers
// "install".
Status DriverInstallController::status() const { return state_ ? state_->driver().status() : Status::unknown; }

// `installing` breaks out of the switch and shares the final return with any unlisted value. The
// version is appended as it is: "1.2" gives "INSTALLED v1.2", and an empty version gives
// "INSTALLED v".
QString DriverInstallController::statusLabel(Status status, const QString& version) {
  switch (status) {
    case Status::installed: return QStringLiteral("INSTALLED v") + version;
    case Status::error: return QStringLiteral("ERROR");
    case Status::unknown: return QStringLiteral("CHECKING");
    case Status::missing: return QStringLiteral("NOT INSTALLED");
    case Status::installing: break;
  }
  return QStringLiteral("INSTALLING\u2026");
}

// Unknown and missing both get amber; `installing` and any unlisted value get muted ink.
QColor DriverInstallController::statusColor(Status status) {
  switch (status) {
    case Status::installed: return Palette::accentBlue();
    case Status::error: return Palette::alertRed();
    case Status::unknown:
    case Status::missing: return Palette::accentAmber();
    case Status::installing: break;
  }
  return Palette::inkMuted();
}

QString DriverInstallController::statusLabel() const {
  return statusLabel(status(), state_ ? state_->driver().version() : QString());
}

QColor DriverInstallController::statusColor() const { return statusColor(status()); }

// Without a state, no failed operation is passed in, so no "retry" appears.
QStringList DriverInstallController::controls() const {
  return controls(status(), state_ ? state_->driver().failedOperation() : Operation::none);
}

// The row shows for an error status even with an empty message, and for any non-empty message
// whatever the status. For example, a message left by a failed uninstall while the driver is
// installed still shows it.
bool DriverInstallController::errorShown() const {
  return status() == Status::error || (state_ && !state_->driver().message().isEmpty());
}

QString DriverInstallController::errorText() const { return state_ ? state_->driver().message() : QString(); }

QString DriverInstallController::hostProblem() const { return state_ ? state_->microphoneProblem() : QString(); }

// Traces: installed after a failed install gives retry and uninstall; after a failed uninstall,
// retry and reinstall; with nothing failed, reinstall and uninstall. `default` covers unknown,
// missing and error: "retry" only if the install failed, otherwise "install".
QStringList DriverInstallController::controls(Status status, Operation failed) {
  switch (status) {
    case Status::installed:
      if (failed == Operation::install) return {QStringLiteral("retry"), QStringLiteral("uninstall")};
      if (failed == Operation::uninstall) return {QStringLiteral("retry"), QStringLiteral("reinstall")};
      return {QStringLiteral("reinstall"), QStringLiteral("uninstall")};
    case Status::installing: return {QStringLiteral("progress")};
    default: return {failed == Operation::install ? QStringLiteral("retry") : QStringLiteral("install")};
  }
}

void DriverInstallController::install() {
  if (state_) state_->driver().installDriver();
}

void DriverInstallController::uninstall() {
  if (state_) state_->driver().uninstallDriver();
}

// Repeats the uninstall only when it was the operation that failed; every other case, including
// none, runs an install.
void DriverInstallController::retry() {
  if (!state_) return;
  if (state_->driver().failedOperation() == Operation::uninstall) {
    state_->driver().uninstallDriver();
  } else {
    state_->driver().installDriver();
  }
}

}  // namespace zv::ui
