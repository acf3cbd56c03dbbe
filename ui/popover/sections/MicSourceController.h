#pragma once

#include "ui/popover/sections/SectionController.h"

namespace zv::ui {

// The mic-source picker and the monitor toggle: the mode as its raw value ("silence", "agent",
// "real"), which a tile writes, and whether the agent's voice is played on the speakers, which the
// toggle inverts (persisted by the settings). Writing the same mode again writes it again: the
// mode's observers skip repeats.
class MicSourceController : public SectionController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(bool monitorOn READ monitorOn NOTIFY changed)

 public:
  using SectionController::SectionController;

  QString mode() const;
  bool monitorOn() const;

  // Sets the state's mode; a text that names no mode does nothing.
  Q_INVOKABLE void choose(const QString& mode);
  Q_INVOKABLE void toggleMonitor();
};

}  // namespace zv::ui
