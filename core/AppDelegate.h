#pragma once

#include "core/AppState.h"
#include "core/AudioHostSupervisor.h"

#include <QObject>
#include <QUrl>

#include <memory>

namespace zv {

// The application delegate: holds the one AppState, runs the launch sequence once the event loop
// runs, takes URL events (the sign-in deep link) and answers reopen requests. Both arrive from a
// second start of the application through the single-instance socket, or from the command line
// of the first start.
//
// Main thread only. Nothing is torn down at quit beyond the state's own destruction and the audio
// host that the launch sequence started (see AudioHostSupervisor).
class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  explicit AppDelegate(AppEnvironment env, QObject* parent = nullptr);
  ~AppDelegate() override;

  AppState& state() const { return *state_; }

  // The launch sequence; runs once.
  void applicationDidFinishLaunching();

  // A URL event: text that is not a URL is ignored without a log line; a URL goes to
  // SignIn::handleDeepLink.
  void handleURLEvent(const QString& text);

  // A reopen request: shows the settings window once the menu bar exists. Always answered true.
  bool applicationShouldHandleReopen();

 private:
  std::unique_ptr<AppState> state_;
  std::unique_ptr<AudioHostSupervisor> audioHost_;
  bool launched_ = false;
};

}  // namespace zv
