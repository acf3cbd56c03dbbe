/*
 * Drives the setup wizard. It holds the current step, moves it forward or back within range, and
 * derives each step's gate, hint and button texts from the state's permissions monitor, driver
 * installer and audio host. Change signals from those three sources, and every step change, are
 * relayed as the single changed signal, so views read every derived value again on any of them.
 * Advancing from the last step records that onboarding was seen and emits completed.
 */
#include "ui/onboarding/OnboardingController.h"

#include "core/Relaunch.h"
#include "ui/common/Palette.h"

#include <algorithm>

namespace zv::ui {

namespace {

using Step = OnboardingController::Step;
using PermissionStatus = PermissionsMonitor::Status;

// The driver page offers only installs, so only a failed install turns its button into "Try again".
bool installFailed(const AppState* state) {
  return state && state->driver().failedOperation() == DriverInstaller::Operation::install;
}

}  // namespace

std::optional<Step> OnboardingController::stepFromRaw(int raw) {
  // Raw values come from QML and from step arithmetic; anything outside 0 to kStepCount - 1 gives
  // nothing, which callers treat as no move.
  if (raw < 0 || raw >= kStepCount) return std::nullopt;
  return Step(raw);
}

QString OnboardingController::title(Step step) {
  switch (step) {
    case Step::welcome: return QStringLiteral("Welcome");
    case Step::consent: return QStringLiteral("Consent");
    case Step::micPermission: return QStringLiteral("Microphone access");
    case Step::screenPermission: return QStringLiteral("Screen recording access");
    case Step::driver: return QStringLiteral("Install the virtual mic");
    case Step::voiceClone: return QStringLiteral("Clone your voice");
    case Step::done: return QStringLiteral("All set");
  }
  // Reached only for a value outside the enum, which gets an empty title.
  return {};
}

// Relaunch defaults to zvRelaunchApp; relaunch() checks that the action is set before calling it.
OnboardingController::OnboardingController(QObject* parent) : QObject(parent), relaunchAction_(zvRelaunchApp) {}

void OnboardingController::setAppState(AppState* state) {
  if (state == state_) return;
  if (state_) {
    // This object's connections from the old state's three sources are dropped before the new ones
    // are wired, so a replaced state stops driving changed.
    state_->permissions().disconnect(this);
    state_->driver().disconnect(this);
    state_->audioHost().disconnect(this);
  }
  state_ = state;
  if (state_) {
    connect(&state_->permissions(), &PermissionsMonitor::changed, this, &OnboardingController::changed);
    connect(&state_->driver(), &DriverInstaller::statusChanged, this, &OnboardingController::changed);
    connect(&state_->audioHost(), &AudioHostSupervisor::problemChanged, this, &OnboardingController::changed);
  }
  Q_EMIT appStateChanged();
  Q_EMIT changed();
}

void OnboardingController::setStep(Step step) {
  if (step == step_) return;
  step_ = step;
  Q_EMIT changed();
}

void OnboardingController::setStepValue(int raw) {
  if (const auto step = stepFromRaw(raw)) setStep(*step);
}

QString OnboardingController::counterText() const {
  const int last = kStepCount - 1;
  // If kStepCount is 7, one per titled step, then last is 6. Welcome (0) reads "1 / 6", voiceClone
  // (5) reads "6 / 6", and done (6) is clamped from 7 to 6, so it also reads "6 / 6".
  return QStringLiteral("%1 / %2").arg(std::min(last, int(step_) + 1)).arg(last);
}

bool OnboardingController::canContinue() const {
  // Only the two permission steps and the driver step can block; the others always let the user
  // through.
  switch (step_) {
    case Step::micPermission: return microphoneGranted();
    case Step::screenPermission: return screenRecordingGranted();
    case Step::driver: return driverInstalled();
    case Step::welcome:
    case Step::consent:
    case Step::voiceClone:
    case Step::done: return true;
  }
  return true;
}

QString OnboardingController::hint() const {
  // The hint gives the reason the main button is blocked, so it is empty whenever canContinue is
  // true.
  if (canContinue()) return {};
  switch (step_) {
    case Step::micPermission: return QStringLiteral("Grant microphone access to continue.");
    case Step::screenPermission: return QStringLiteral("Grant screen recording access to continue.");
    case Step::driver: return QStringLiteral("Install the driver to continue.");
    default: return {};
  }
}

QString OnboardingController::mainButtonText() const {
  return step_ == Step::done ? QStringLiteral("Done") : QStringLiteral("Continue");
}

bool OnboardingController::microphoneGranted() const {
  // Without a state, every gate reads false, so the blocking steps stay blocked.
  return state_ && state_->permissions().microphone() == PermissionStatus::granted;
}

bool OnboardingController::screenRecordingGranted() const {
  return state_ && state_->permissions().screenRecording() == PermissionStatus::granted;
}

bool OnboardingController::screenRecordingNeedsRestart() const {
  return state_ && state_->permissions().screenRecordingNeedsRestart();
}

bool OnboardingController::driverInstalled() const {
  return state_ && state_->driver().status() == DriverInstaller::Status::installed;
}

QString OnboardingController::driverPillText() const {
  if (driverInstalled()) return QStringLiteral("INSTALLED");
  // Any status other than installed or installing reads as not installed.
  if (state_ && state_->driver().status() == DriverInstaller::Status::installing) {
    return QStringLiteral("INSTALLING…");
  }
  return QStringLiteral("NOT INSTALLED");
}

QColor OnboardingController::driverPillTint() const {
  if (driverInstalled()) return Palette::accentBlue();
  if (state_ && state_->driver().status() == DriverInstaller::Status::installing) return Palette::inkMuted();
  return Palette::accentAmber();
}

QString OnboardingController::driverButtonText() const {
  // A failed install takes precedence over the installed status, so the button reads "Try again"
  // even if the driver reports installed.
  if (installFailed(state_)) return QStringLiteral("Try again");
  return driverInstalled() ? QStringLiteral("Reinstall") : QStringLiteral("Install driver");
}

QColor OnboardingController::driverButtonTint() const {
  // Muted only for an installed driver with no failed install; in every other case the button
  // takes the accent colour.
  return driverInstalled() && !installFailed(state_) ? Palette::inkMuted() : Palette::accentBlue();
}

QString OnboardingController::driverError() const { return state_ ? state_->driver().message() : QString(); }

QString OnboardingController::driverHostProblem() const { return state_ ? state_->microphoneProblem() : QString(); }

void OnboardingController::goBack() {
  // On the first step the previous raw value is -1, which stepFromRaw rejects, so goBack does
  // nothing.
  if (const auto previous = stepFromRaw(int(step_) - 1)) setStep(*previous);
}

void OnboardingController::advance() {
  if (step_ != Step::done) {
    // Before done the next step always exists, so completed is emitted only from done.
    if (const auto next = stepFromRaw(int(step_) + 1)) setStep(*next);
    return;
  }
  // Stored before the owner hears of it, so that the flag is kept whatever completion does.
  if (state_) state_->setHasSeenOnboarding(true);
  Q_EMIT completed();
}

void OnboardingController::requestMicrophone() {
  if (state_) state_->permissions().requestMicrophone();
}

void OnboardingController::requestScreenRecording() {
  if (state_) state_->permissions().requestScreenRecording();
}

void OnboardingController::installDriver() {
  if (state_) state_->driver().installDriver();
}

void OnboardingController::relaunch() {
  if (relaunchAction_) relaunchAction_();
}

}  // namespace zv::ui
