#pragma once

#include "core/AppState.h"
#include "core/DriverInstaller.h"
#include "ui/common/ForeignTypes.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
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
  // For an error only (its message may be empty).
  Q_PROPERTY(bool errorShown READ errorShown NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  // Why the installed microphone is not offered (the audio host fails or is missing); else empty.
  Q_PROPERTY(QString hostProblem READ hostProblem NOTIFY changed)
  // Which controls the card offers: "install" (Install driver), "reinstall" (Reinstall and
  // Uninstall) or "progress" (the progress row while an operation runs).
  Q_PROPERTY(QString controls READ controls NOTIFY changed)

 public:
  // The card's face for each status (`version` is an installed bundle's).
  static QString statusLabel(DriverInstaller::Status status, const QString& version);
  static QColor statusColor(DriverInstaller::Status status);
  static QString controls(DriverInstaller::Status status);

  using QObject::QObject;

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  QString statusLabel() const;
  QColor statusColor() const;
  bool errorShown() const;
  QString errorText() const;
  QString hostProblem() const;
  QString controls() const;

  // Install driver and Reinstall.
  Q_INVOKABLE void install();
  Q_INVOKABLE void uninstall();

 Q_SIGNALS:
  void appStateChanged();
  void changed();

 private:
  DriverInstaller::Status status() const;

  QPointer<AppState> state_;
};

}  // namespace zv::ui
