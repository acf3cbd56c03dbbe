#pragma once

#include "core/AppState.h"

#include <QObject>
#include <QUrl>

#include <memory>

namespace zv {

namespace ui {
class MenubarController;
class MenubarSurfaces;
}  // namespace ui

// The application delegate: holds the one AppState, runs the launch sequence once the event loop
// runs, takes URL events (the sign-in deep link) and answers reopen requests. Both arrive from a
// second start of the application through the single-instance socket, or from the command line
// of the first start.
//
// Main thread only. Nothing is torn down at quit beyond the state's own destruction; the audio
// host that the launch sequence may start keeps serving (see AudioHostSupervisor).
class AppDelegate final : public QObject {
  Q_OBJECT

 public:
  // `surfaces` are the desktop's tray, popover and windows, which the launch sequence hands to the
  // menu bar controller; null gives an application without any (it must outlive the delegate).
  explicit AppDelegate(AppEnvironment env, ui::MenubarSurfaces* surfaces = nullptr, QObject* parent = nullptr);
  ~AppDelegate() override;

  AppState& state() const { return *state_; }
  // Absent until the launch sequence creates it (and without surfaces).
  ui::MenubarController* menubar() const { return menubar_.get(); }

  // The launch sequence; runs once.
  void applicationDidFinishLaunching();

  // A URL event: text that is not a URL is ignored without a log line; a URL goes to
  // SignIn::handleDeepLink.
  void handleURLEvent(const QString& text);

  // A reopen request: shows the settings window once the menu bar exists. Always answered true.
  bool applicationShouldHandleReopen();

 private:
  std::unique_ptr<AppState> state_;
  ui::MenubarSurfaces* surfaces_;
  // Before the state in destruction: its views read the state.
  std::unique_ptr<ui::MenubarController> menubar_;
  bool launched_ = false;
};

}  // namespace zv
