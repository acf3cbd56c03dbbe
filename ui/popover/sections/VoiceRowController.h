#pragma once

#include "model/VoicesStore.h"
#include "ui/popover/sections/SectionController.h"

#include <optional>
#include <vector>

namespace zv::ui {

// The voice menu's label: the name of the first listed voice whose id is the meeting voice, else
// "Default (profile)" (no meeting voice, or one the list doesn't hold).
QString voiceLabel(const QList<VoicesStore::Voice>& voices, const std::optional<QString>& meetingVoiceID);
// "Default (profile)" (checked when there is no meeting voice; action "default"), a divider when
// there are voices, one item per voice in list order (checked when its id is the meeting voice;
// action "voice" with the id), a divider, and "Refresh" (action "refresh").
std::vector<MenuEntry> voiceMenu(const QList<VoicesStore::Voice>& voices, const std::optional<QString>& meetingVoiceID);

// The voice row: the meeting voice's label and menu. The view calls refresh() each time the row
// comes on screen, so the menu lists the account's voices as they are now.
class VoiceRowController : public SectionController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString label READ label NOTIFY changed)
  Q_PROPERTY(QVariantList menu READ menu NOTIFY changed)

 public:
  using SectionController::SectionController;

  QString label() const;
  QVariantList menu() const;

  // Asks the voice list for the account's voices (it sends nothing without a session token).
  Q_INVOKABLE void refresh();
  // A menu item's action: "default" removes the meeting voice, "voice" stores `value` as it,
  // "refresh" refreshes the list.
  Q_INVOKABLE void activate(const QString& action, const QString& value);
};

}  // namespace zv::ui
