#pragma once

#include "ui/popover/sections/SectionController.h"

namespace zv::ui {

// The transcript card: the conversation's latest recognised sentence ("you") and latest reply
// ("agent"). Each has a row while it is not empty (a text of blanks is not empty); with both empty
// the card is idle.
class TranscriptController : public SectionController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString user READ user NOTIFY changed)
  Q_PROPERTY(QString agent READ agent NOTIFY changed)

 public:
  using SectionController::SectionController;

  QString user() const;
  QString agent() const;

 protected:
  bool followsTranscript() const override { return true; }
};

}  // namespace zv::ui
