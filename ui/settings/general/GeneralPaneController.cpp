/*
 * Maps the state's microphone mode to and from its raw string for the General pane's picker, and
 * passes "Monitor agent voice" through to the settings. setAppState keeps the two connections it
 * makes and later cuts exactly those. It then emits all three signals, so bindings refresh even
 * when the state becomes null.
 */
#include "ui/settings/general/GeneralPaneController.h"

#include "model/AppSettings.h"
#include "core/AppState.h"

namespace zv::ui {

GeneralPaneController::GeneralPaneController(QObject* parent) : QObject(parent) {}

void GeneralPaneController::setAppState(AppState* state) {
  if (state == state_) return;
  // Only the stored handles are disconnected; the other pane controllers disconnect by sender
  // instead.
  for (const auto& c : connections_) disconnect(c);
  connections_.clear();
  state_ = state;
  if (state_) {
    connections_ = {
        connect(state_, &AppState::micModeChanged, this, &GeneralPaneController::modeChanged),
        connect(&state_->settings(), &AppSettings::monitorAgentVoiceChanged, this,
                &GeneralPaneController::monitorAgentVoiceChanged),
    };
  }
  Q_EMIT appStateChanged();
  Q_EMIT modeChanged();
  Q_EMIT monitorAgentVoiceChanged();
}

// The raw values come from the same conversion that mode() uses, so the picker's selection matches
// the current mode.
QVariantList GeneralPaneController::modes() {
  const std::pair<MicMode, QString> rows[] = {{MicMode::silence, QStringLiteral("Silence")},
                                              {MicMode::agent, QStringLiteral("AI Voice")},
                                              {MicMode::real, QStringLiteral("Real Mic")}};
  QVariantList list;
  for (const auto& [mode, title] : rows) {
    list.append(QVariantMap{{QStringLiteral("rawValue"), AppState::rawValue(mode)}, {QStringLiteral("title"), title}});
  }
  return list;
}

QString GeneralPaneController::mode() const { return state_ ? AppState::rawValue(state_->micMode()) : QString(); }

// The string is parsed first, and a failed parse yields no mode, so nothing is written. Without a
// state nothing is written either.
void GeneralPaneController::setMode(const QString& raw) {
  const auto mode = AppState::micModeFromRawValue(raw);
  if (state_ && mode) state_->setMicMode(*mode);
}

// With no state this reads false.
bool GeneralPaneController::monitorAgentVoice() const { return state_ && state_->settings().monitorAgentVoice(); }

void GeneralPaneController::setMonitorAgentVoice(bool on) {
  if (state_) state_->settings().setMonitorAgentVoice(on);
}

}  // namespace zv::ui
