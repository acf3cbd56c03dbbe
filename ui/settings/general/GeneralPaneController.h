#pragma once

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace zv {
class AppState;
}

namespace zv::ui {

// What the General pane binds that QML can't reach on the state directly: the microphone mode by
// its raw value, with the picker's segments, and the settings' "Monitor agent voice". Both follow
// changes made elsewhere (the popover).
//
// Main thread only. `appState` is held weakly; without it nothing is shown or written.
class GeneralPaneController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(QVariantList modes READ modes CONSTANT)
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY modeChanged)
  Q_PROPERTY(bool monitorAgentVoice READ monitorAgentVoice WRITE setMonitorAgentVoice NOTIFY
                 monitorAgentVoiceChanged)

 public:
  explicit GeneralPaneController(QObject* parent = nullptr);

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);

  // One map per mode in declaration order: "rawValue" and "title" ("Silence", "AI Voice",
  // "Real Mic").
  static QVariantList modes();
  QString mode() const;
  // An unknown raw value changes nothing.
  void setMode(const QString& raw);
  bool monitorAgentVoice() const;
  void setMonitorAgentVoice(bool on);

 Q_SIGNALS:
  void appStateChanged();
  void modeChanged();
  void monitorAgentVoiceChanged();

 private:
  QPointer<AppState> state_;
  QList<QMetaObject::Connection> connections_;
};

}  // namespace zv::ui
