#pragma once

#include "core/AppState.h"
#include "ui/common/ForeignTypes.h"
#include "core/Recorder.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace zv::ui {

struct RecorderForeign {
  Q_GADGET
  QML_FOREIGN(zv::Recorder)
  QML_NAMED_ELEMENT(Recorder)
  QML_UNCREATABLE("made by VoiceCloneRecorderController")
};

// Gives each voice-sample recorder view a Recorder of its own, over the state's audio, settings,
// HTTP and clocks, kept as long as the view (and so this controller) exists: a view made afresh
// starts with nothing recorded. Recordings are not shared between views.
//
// Main thread only. The view creates it and sets appState once; `recorder` is null until then.
class VoiceCloneRecorderController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY recorderChanged REQUIRED)
  Q_PROPERTY(zv::Recorder* recorder READ recorder NOTIFY recorderChanged)

 public:
  using QObject::QObject;
  ~VoiceCloneRecorderController() override;

  AppState* appState() const { return state_; }
  // The first state given makes the recorder; a later one is ignored.
  void setAppState(AppState* state);
  Recorder* recorder() const { return recorder_.get(); }

 Q_SIGNALS:
  void recorderChanged();

 private:
  QPointer<AppState> state_;
  std::unique_ptr<Recorder> recorder_;
};

}  // namespace zv::ui
