#pragma once

#include "core/AppState.h"
#include "core/PermissionsMonitor.h"
#include "ui/common/ForeignTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace zv::ui {

// The Permissions pane's two permission rows and their requests, and the restart banner, over the
// state's permissions monitor. The desktop has no privacy page per permission, so the rows offer
// none to open.
//
// Each row's face is a map: "badge" ("GRANTED", "DENIED", "NOT SET"), "color" (blue, red, amber)
// and "requestable" (true while access is not yet decided, so "Request" shows).
//
// Main thread only. The view creates it and sets appState once.
class PermissionsPaneController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(QVariantMap microphone READ microphone NOTIFY changed)
  Q_PROPERTY(QVariantMap screenRecording READ screenRecording NOTIFY changed)
  Q_PROPERTY(bool restartNeeded READ restartNeeded NOTIFY changed)

 public:
  static QVariantMap face(PermissionsMonitor::Status status);

  explicit PermissionsPaneController(QObject* parent = nullptr);

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  QVariantMap microphone() const;
  QVariantMap screenRecording() const;
  bool restartNeeded() const;

  // The statuses change when the answer comes (or at the next poll).
  Q_INVOKABLE void requestMicrophone();
  // Shows the restart banner while access is still missing afterwards.
  Q_INVOKABLE void requestScreenRecording();
  // Quits and starts the application again (zvRelaunchApp unless a test replaced it).
  Q_INVOKABLE void relaunch();

  // Tests only: what relaunch() runs.
  void setRelaunch(std::function<void()> relaunch) { relaunch_ = std::move(relaunch); }

 Q_SIGNALS:
  void appStateChanged();
  void changed();

 private:
  QPointer<AppState> state_;
  std::function<void()> relaunch_;
};

}  // namespace zv::ui
