#pragma once

#include "model/MicMode.h"
#include "model/Profile.h"
#include "ui/popover/sections/SectionController.h"

#include <QColor>
#include <QUuid>

#include <optional>
#include <vector>

namespace zv::ui {

// The profile card's title: the active profile's name as stored (also when empty), else
// "No profile".
QString profileTitle(const std::optional<Profile>& active);
// "v3 · ready" with three stored profiles and one active, "—" without an active profile. The
// number counts the stored profiles. Agent mode without a session can't start a conversation:
// the line then says "sign in needed" instead of "ready", rather than look live.
QString profileStatusLine(const std::optional<Profile>& active, std::size_t storedProfiles,
                          bool agentNeedsSignIn = false);
// One item per profile in list order (checked when its id is `activeID`, action "select" with the
// id), a divider when there is a profile, then "New profile…" and "Manage profiles…" (action
// "settings").
std::vector<MenuEntry> profileMenu(const std::vector<Profile>& profiles, const std::optional<QUuid>& activeID);

// The level strip: 28 bars with 2 px between them.
inline constexpr int kLevelBars = 28;
inline constexpr double kLevelBarGap = 2;
// Live while the microphone carries something (agent or real), or while push-to-talk is held.
bool levelStripLive(MicMode mode, bool pttHeld);
// Bar i of the strip: ink at 12 % when not live; when live, blue at 85 % for i/28 below 0.6 and
// amber fading from there (opacity 1 − (i/28 − 0.6)).
QColor levelBarColor(int i, MicMode mode, bool pttHeld);
// The width of each bar in a strip `available` wide: the bars share what the gaps leave, and keep
// 2 px each when that is less (the strip is then wider than offered).
double levelBarWidth(double available);

// The active-profile section: the card's title, status line and menu, and the level strip's
// colours. Choosing a profile makes it active; the two settings items ask for the settings window.
class ActiveProfileController : public SectionController {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
  // Agent mode without a session: the status line asks for a sign-in.
  Q_PROPERTY(bool signInNeeded READ signInNeeded NOTIFY changed)
  Q_PROPERTY(QVariantList menu READ menu NOTIFY changed)
  Q_PROPERTY(QVariantList barColors READ barColors NOTIFY changed)

 public:
  using SectionController::SectionController;

  QString title() const;
  QString statusLine() const;
  bool signInNeeded() const;
  QVariantList menu() const;
  QVariantList barColors() const;

  Q_INVOKABLE static double barWidth(double available) { return levelBarWidth(available); }
  // A menu item's action: "select" makes the profile with id `value` active (an unknown id does
  // nothing), "settings" emits openSettings().
  Q_INVOKABLE void activate(const QString& action, const QString& value);

 Q_SIGNALS:
  void openSettings();
};

}  // namespace zv::ui
