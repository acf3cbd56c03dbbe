#pragma once

#include "core/AppState.h"
#include "core/DriverInstaller.h"
#include "core/PermissionsMonitor.h"
#include "ui/common/ForeignTypes.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace zv::ui {

// The first-run wizard's flow: the step shown, its title and counter, whether "Continue" may be
// pressed (three steps wait for the microphone, screen recording and the driver) and the hint
// shown while it may not, and what the pages' buttons do. The gates are re-read whenever the
// permissions monitor or the installer publishes, so a grant made outside the application opens
// its step at the monitor's next poll without any click.
//
// Nothing is persisted except "Done", which marks onboarding as seen before it emits completed().
//
// Main thread only. The view creates it, sets appState once and `step` to the step shown first.
class OnboardingController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(int step READ stepValue WRITE setStepValue NOTIFY changed)
  Q_PROPERTY(QString stepTitle READ stepTitle NOTIFY changed)
  Q_PROPERTY(QString counterText READ counterText NOTIFY changed)
  Q_PROPERTY(bool canContinue READ canContinue NOTIFY changed)
  // Shown beside the main button while it is disabled; empty when none.
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(bool backShown READ backShown NOTIFY changed)
  Q_PROPERTY(QString mainButtonText READ mainButtonText NOTIFY changed)
  // What the permission and driver pages show.
  Q_PROPERTY(bool microphoneGranted READ microphoneGranted NOTIFY changed)
  Q_PROPERTY(bool screenRecordingGranted READ screenRecordingGranted NOTIFY changed)
  Q_PROPERTY(bool screenRecordingNeedsRestart READ screenRecordingNeedsRestart NOTIFY changed)
  Q_PROPERTY(QString driverPillText READ driverPillText NOTIFY changed)
  Q_PROPERTY(QColor driverPillTint READ driverPillTint NOTIFY changed)
  Q_PROPERTY(bool driverInstalled READ driverInstalled NOTIFY changed)
  // The driver page's button: "Try again" after a failed install, else "Reinstall" (muted) when
  // installed, else "Install driver".
  Q_PROPERTY(QString driverButtonText READ driverButtonText NOTIFY changed)
  Q_PROPERTY(QColor driverButtonTint READ driverButtonTint NOTIFY changed)
  // The installer's message after a failure (the plug-in may still be installed); else empty.
  Q_PROPERTY(QString driverError READ driverError NOTIFY changed)
  // Why the installed microphone is not offered or gets nothing (the audio host fails or is
  // missing; the ring can't be used), a sentence a line; else empty.
  Q_PROPERTY(QString driverHostProblem READ driverHostProblem NOTIFY changed)

 public:
  enum class Step { welcome, consent, micPermission, screenPermission, driver, voiceClone, done };
  Q_ENUM(Step)
  static constexpr int kStepCount = 7;

  static std::optional<Step> stepFromRaw(int raw);
  static QString title(Step step);

  explicit OnboardingController(QObject* parent = nullptr);

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  Step step() const { return step_; }
  void setStep(Step step);
  int stepValue() const { return int(step_); }
  // A value that names no step is ignored.
  void setStepValue(int raw);

  QString stepTitle() const { return title(step_); }
  QString counterText() const;
  bool canContinue() const;
  QString hint() const;
  bool backShown() const { return step_ != Step::welcome; }
  QString mainButtonText() const;

  bool microphoneGranted() const;
  bool screenRecordingGranted() const;
  bool screenRecordingNeedsRestart() const;
  QString driverPillText() const;
  QColor driverPillTint() const;
  bool driverInstalled() const;
  QString driverButtonText() const;
  QColor driverButtonTint() const;
  QString driverError() const;
  QString driverHostProblem() const;

  // "Back": the previous step; nothing on the first.
  Q_INVOKABLE void goBack();
  // "Continue": the next step (the disabled button is the gate, not this). "Done" on the last
  // step: marks onboarding as seen, then emits completed().
  Q_INVOKABLE void advance();

  Q_INVOKABLE void requestMicrophone();
  Q_INVOKABLE void requestScreenRecording();
  Q_INVOKABLE void installDriver();
  // "Quit & relaunch": starts a new instance and quits this one.
  Q_INVOKABLE void relaunch();

  // What relaunch() runs; zvRelaunchApp unless a test replaces it.
  void setRelaunchAction(std::function<void()> action) { relaunchAction_ = std::move(action); }

 Q_SIGNALS:
  void appStateChanged();
  // Any shown value changed: the step or what the gates read.
  void changed();
  // "Done" was pressed; onboarding is already marked as seen.
  void completed();

 private:
  QPointer<AppState> state_;
  Step step_ = Step::welcome;
  std::function<void()> relaunchAction_;
};

}  // namespace zv::ui
