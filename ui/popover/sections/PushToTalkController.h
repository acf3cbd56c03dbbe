#pragma once

#include "model/MicMode.h"
#include "ui/popover/sections/SectionController.h"

#include <QColor>

namespace zv::ui {

// What the virtual microphone carries now, as the push-to-talk card's badge says it.
struct ModeBadge {
  QString label;
  QColor color;
  bool operator==(const ModeBadge&) const = default;
};
// "MUTED" (muted ink) in silence whatever is held, "LIVE" (amber) in real, and in agent mode
// "AGENT" (blue), or "YOU" (amber) while push-to-talk is held.
ModeBadge modeBadge(MicMode mode, bool pttHeld);

// The push-to-talk card: the held flag it shows and its hold button writes, and the mode badge.
// The button shares the flag with the hot key: a press sets it only when it is clear, the end of
// the press (released anywhere, or cancelled) clears it whoever set it; a controller that goes
// while a press is in progress (the popover's content torn down) clears it too, so the microphone
// is never left open by a press that can no longer end. Unlike the hot key, the button never
// empties the ring writer's queue.
class PushToTalkController : public SectionController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool held READ held NOTIFY changed)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY changed)
  Q_PROPERTY(QColor badgeColor READ badgeColor NOTIFY changed)

 public:
  using SectionController::SectionController;
  ~PushToTalkController() override;

  bool held() const { return state_ && state_->pttHeld(); }
  QString badgeText() const;
  QColor badgeColor() const;

  // A press begins or its pointer moves: sets the flag when it is clear.
  Q_INVOKABLE void press();
  // The press ends: clears the flag.
  Q_INVOKABLE void release();

 private:
  bool pressing_ = false;
};

}  // namespace zv::ui
