/*
 * Builds the voice row's label and menu from the voice list and the meeting voice in the settings,
 * and carries out the menu's actions on the settings or the voice list. Without a state every
 * getter returns empty and activate() does nothing.
 */
#include "ui/popover/sections/VoiceRowController.h"

namespace zv::ui {

namespace {
const QString kDefaultVoice = QStringLiteral("Default (profile)");
}

QString voiceLabel(const QList<VoicesStore::Voice>& voices, const std::optional<QString>& meetingVoiceID) {
  if (meetingVoiceID) {
    for (const VoicesStore::Voice& v : voices) {
      if (v.id == *meetingVoiceID) return v.name;
    }
  }
  return kDefaultVoice;
}

std::vector<MenuEntry> voiceMenu(const QList<VoicesStore::Voice>& voices, const std::optional<QString>& meetingVoiceID) {
  std::vector<MenuEntry> menu;
  menu.push_back({.title = kDefaultVoice, .checked = !meetingVoiceID, .action = QStringLiteral("default")});
  if (!voices.isEmpty()) menu.push_back({.divider = true});
  for (const VoicesStore::Voice& v : voices) {
    // Every voice whose id equals the meeting voice is checked, so duplicate ids check several
    // items while the label takes only the first.
    menu.push_back({.title = v.name, .checked = meetingVoiceID == v.id, .action = QStringLiteral("voice"), .value = v.id});
  }
  // This divider always comes, so with no voices the menu is the default item, a divider, and
  // Refresh.
  menu.push_back({.divider = true});
  menu.push_back({.title = QStringLiteral("Refresh"), .action = QStringLiteral("refresh")});
  return menu;
}

QString VoiceRowController::label() const {
  return state_ ? voiceLabel(state_->voicesStore().voices(), state_->settings().meetingVoiceID()) : QString();
}

QVariantList VoiceRowController::menu() const {
  if (!state_) return {};
  return menuVariant(voiceMenu(state_->voicesStore().voices(), state_->settings().meetingVoiceID()));
}

void VoiceRowController::refresh() {
  if (state_) state_->voicesStore().refresh();
}

void VoiceRowController::activate(const QString& action, const QString& value) {
  if (!state_) return;
  if (action == u"default") {
    state_->settings().setMeetingVoiceID(std::nullopt);
  } else if (action == u"voice") {
    // The value is stored as given, also when it is empty or names no listed voice.
    state_->settings().setMeetingVoiceID(value);
  } else if (action == u"refresh") {
    refresh();
  }
}

}  // namespace zv::ui
