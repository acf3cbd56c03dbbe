#pragma once

#include "core/AppState.h"
#include "core/DriverInstaller.h"
#include "ui/common/ForeignTypes.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace zv::ui {

// The driver card's face for the installer's status, and its two operations. The installer moves
// through `installing` to the result by itself; the card follows it.
//
// Main thread only. The view creates it and sets appState once.
class DriverInstallController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  // "INSTALLED v1.2", "ERROR", "CHECKING", "NOT INSTALLED", "INSTALLING…"; shown as it is.
  Q_PROPERTY(QString statusLabel READ statusLabel NOTIFY changed)
  Q_PROPERTY(QColor statusColor READ statusColor NOTIFY changed)
  // For an error (its message may be empty), and after a failed operation.
  Q_PROPERTY(bool errorShown READ errorShown NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // Why the installed microphone is not offered or gets nothing (the audio host fails or is
  // missing; the ring can't be used), a sentence a line; else empty.
  Q_PROPERTY(QString hostProblem READ hostProblem NOTIFY changed)
  // The controls the card offers, top to bottom: "retry" (Try again) after a failure, in the
  // place of the operation that failed; "install" (Install driver); "reinstall" and "uninstall"
  // while installed; or only "progress" (the progress row) while an operation runs.
  Q_PROPERTY(QStringList controls READ controls NOTIFY changed)

 public:
  // The card's face for each status (`version` is an installed bundle's).
  static QString statusLabel(DriverInstaller::Status status, const QString& version);
  static QColor statusColor(DriverInstaller::Status status);
  static QStringList controls(DriverInstaller::Status status, DriverInstaller::Operation failed);

  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  QString statusLabel() const;
  QColor statusColor() const;
  bool errorShown() const;
  QString errorText() const;
  QString hostProblem() const;
  QStringList controls() const;

  // Install driver and Reinstall.
  Q_INVOKABLE void install();
  Q_INVOKABLE void uninstall();
  // Try again: the operation that failed.
  Q_INVOKABLE void retry();

 Q_SIGNALS:
  void appStateChanged();
  void changed();

 private:
  DriverInstaller::Status status() const;

  QPointer<AppState> state_;
};

}  // namespace zv::ui
