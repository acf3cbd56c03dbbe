#pragma once

#include "core/AppState.h"
#include "core/PermissionsMonitor.h"
#include "ui/common/ForeignTypes.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <functional>

namespace zv::ui {

// The Permissions pane's two permission rows, their requests and privacy links, and the restart
// banner, over the state's permissions monitor.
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
  Q_PROPERTY(QString microphoneSettingsAddress READ microphoneSettingsAddress CONSTANT)
  Q_PROPERTY(QString screenRecordingSettingsAddress READ screenRecordingSettingsAddress CONSTANT)

 public:
  // The privacy pages the rows link to, as the setup wizard knows them too.
  static constexpr char kMicrophoneSettings[] =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  static constexpr char kScreenRecordingSettings[] =
      "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

  static QVariantMap face(PermissionsMonitor::Status status);
  // The address a privacy link may hand to the desktop: only web pages, which the browser
  // opens. Anything else (the other platform's settings pages, which nothing here handles, or
  // text that is no address) gives nothing.
  static std::optional<QUrl> openableAddress(const QString& address);

  explicit PermissionsPaneController(QObject* parent = nullptr);

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  QVariantMap microphone() const;
  QVariantMap screenRecording() const;
  bool restartNeeded() const;
  QString microphoneSettingsAddress() const { return QString::fromLatin1(kMicrophoneSettings); }
  QString screenRecordingSettingsAddress() const { return QString::fromLatin1(kScreenRecordingSettings); }

  // The statuses change when the answer comes (or at the next poll).
  Q_INVOKABLE void requestMicrophone();
  // Shows the restart banner while access is still missing afterwards.
  Q_INVOKABLE void requestScreenRecording();
  // Opens `address` when openableAddress allows it; otherwise nothing happens.
  Q_INVOKABLE void openSettings(const QString& address);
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
