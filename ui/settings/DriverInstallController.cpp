/*
 * Turns the driver installer's status and the audio host's problem text into the driver card's
 * label, colour, error and control choice, and forwards Install and Uninstall to the installer.
 * Every shown value is recomputed on each read, and the single changed signal, wired to both
 * sources in setAppState, tells the view to read them all again. Without an app state the status
 * reads as unknown.
 */
#include "ui/settings/DriverInstallController.h"

#include "ui/common/Palette.h"

namespace zv::ui {

using Status = DriverInstaller::Status;

void DriverInstallController::setAppState(AppState* state) {
  if (state == state_) return;
  // Drops the previous state's connections first, so its later signals no longer fire changed for
  // this card.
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
  // Emitted even when the new state is null, so the view falls back to the CHECKING face.
  Q_EMIT changed();
}

Status DriverInstallController::status() const { return state_ ? state_->driver().status() : Status::unknown; }

QString DriverInstallController::statusLabel(Status status, const QString& version) {
  switch (status) {
    // The version is appended as given; an empty one yields "INSTALLED v".
    case Status::installed: return QStringLiteral("INSTALLED v") + version;
    case Status::error: return QStringLiteral("ERROR");
    case Status::unknown: return QStringLiteral("CHECKING");
    case Status::missing: return QStringLiteral("NOT INSTALLED");
    // installing leaves the switch and takes the shared "INSTALLING…" return below, as does any
    // value not listed.
    case Status::installing: break;
  }
  return QStringLiteral("INSTALLING\u2026");
}

QColor DriverInstallController::statusColor(Status status) {
  switch (status) {
    case Status::installed: return Palette::accentBlue();
    case Status::error: return Palette::alertRed();
    // Both a status still being checked and a missing driver are drawn in amber.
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

QString DriverInstallController::controls() const { return controls(status()); }

bool DriverInstallController::errorShown() const { return status() == Status::error; }

// errorShown can only be true when state_ is set, because status() reports unknown without one, so
// state_ is never null here.
QString DriverInstallController::errorText() const { return errorShown() ? state_->driver().message() : QString(); }

QString DriverInstallController::hostProblem() const { return state_ ? state_->audioHost().problem() : QString(); }

QString DriverInstallController::controls(Status status) {
  switch (status) {
    case Status::installed: return QStringLiteral("reinstall");
    case Status::installing: return QStringLiteral("progress");
    // error, unknown and missing all offer the plain Install control.
    default: return QStringLiteral("install");
  }
}

void DriverInstallController::install() {
  if (state_) state_->driver().installDriver();
}

void DriverInstallController::uninstall() {
  if (state_) state_->driver().uninstallDriver();
}

}  // namespace zv::ui
