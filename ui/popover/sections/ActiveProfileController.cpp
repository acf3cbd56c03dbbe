/*
 * Builds the profile card's texts, menu and level-strip colours with free functions, which the
 * controller's getters call with the state's current profiles, mode and push-to-talk flag. Every
 * getter returns an empty value while no state is set. Menu choices come back through activate(),
 * which either emits openSettings() or changes the active profile. That change then reaches the
 * properties through the base class's changed().
 */
#include "ui/popover/sections/ActiveProfileController.h"

#include "model/AppSettings.h"
#include "ui/common/Palette.h"

#include <algorithm>

namespace zv::ui {

QString profileTitle(const std::optional<Profile>& active) {
  return active ? active->name : QStringLiteral("No profile");
}

QString profileStatusLine(const std::optional<Profile>& active, std::size_t storedProfiles, bool agentNeedsSignIn) {
  if (!active) return QStringLiteral("\u2014");
  if (agentNeedsSignIn) return QStringLiteral("sign in needed");
  // Sign-in is checked only after an active profile is found, so with no profile the dash shows
  // even in agent mode without a session.
  return QStringLiteral("v%1 \u00B7 ready").arg(storedProfiles);
}

std::vector<MenuEntry> profileMenu(const std::vector<Profile>& profiles, const std::optional<QUuid>& activeID) {
  std::vector<MenuEntry> menu;
  for (const Profile& p : profiles) {
    const QString id = p.id.toString(QUuid::WithoutBraces);
    // An optional compares equal to a QUuid only when it holds that id, so with no active id no
    // item is checked.
    menu.push_back({.title = p.name, .checked = activeID == p.id, .action = QStringLiteral("select"), .value = id});
  }
  if (!profiles.empty()) menu.push_back({.divider = true});
  menu.push_back({.title = QStringLiteral("New profile\u2026"), .action = QStringLiteral("settings")});
  menu.push_back({.title = QStringLiteral("Manage profiles\u2026"), .action = QStringLiteral("settings")});
  return menu;
}

bool levelStripLive(MicMode mode, bool pttHeld) { return mode != MicMode::silence || pttHeld; }

QColor levelBarColor(int i, MicMode mode, bool pttHeld) {
  QColor c;
  if (!levelStripLive(mode, pttHeld)) {
    c = Palette::ink();
    c.setAlphaF(0.12f);
    return c;
  }
  const double t = double(i) / kLevelBars;
  if (t < 0.6) {
    c = Palette::accentBlue();
    c.setAlphaF(0.85f);
  } else {
    c = Palette::accentAmber();
    // For bar 27, t = 27/28 ≈ 0.964, so opacity ≈ 0.636; the first amber bar is 17 (17/28 ≈
    // 0.607), and the clamp never bites for bars below 28 because t stays under 1.
    c.setAlphaF(float(std::clamp(1.0 - (t - 0.6), 0.0, 1.0)));
  }
  return c;
}

double levelBarWidth(double available) {
  // With 100 available: (100 − 2·27)/28 = 46/28 ≈ 1.64, below 2, so each bar gets 2 and the strip
  // takes 28·2 + 54 = 110.
  return std::max(2.0, (available - kLevelBarGap * (kLevelBars - 1)) / kLevelBars);
}

QString ActiveProfileController::title() const {
  return state_ ? profileTitle(state_->profiles().active()) : QString();
}

bool ActiveProfileController::signInNeeded() const {
  return state_ && state_->micMode() == MicMode::agent && !state_->settings().signedIn();
}

QString ActiveProfileController::statusLine() const {
  if (!state_) return {};
  return profileStatusLine(state_->profiles().active(), state_->profiles().profiles().size(), signInNeeded());
}

QVariantList ActiveProfileController::menu() const {
  if (!state_) return {};
  return menuVariant(profileMenu(state_->profiles().profiles(), state_->profiles().activeID()));
}

QVariantList ActiveProfileController::barColors() const {
  QVariantList colors;
  if (!state_) return colors;
  for (int i = 0; i < kLevelBars; ++i) colors.append(levelBarColor(i, state_->micMode(), state_->pttHeld()));
  return colors;
}

void ActiveProfileController::activate(const QString& action, const QString& value) {
  // This branch needs no state, since it only emits a signal.
  if (action == u"settings") {
    Q_EMIT openSettings();
  } else if (action == u"select" && state_) {
    const QUuid id = QUuid::fromString(value);
    // QUuid::fromString gives a null id for malformed text, which is dropped here; a well-formed
    // id that no profile has is passed on to setActive.
    if (!id.isNull()) state_->profiles().setActive(id);
  }
}

}  // namespace zv::ui
