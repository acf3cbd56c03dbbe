// What the popover's sections compute from the state: the profile card's title, status line and
// menu, the level strip, the voice menu and the push-to-talk badge.

#include "ui/common/Palette.h"
#include "ui/popover/sections/ActiveProfileController.h"
#include "ui/popover/sections/PushToTalkController.h"
#include "ui/popover/sections/VoiceRowController.h"

#include <gtest/gtest.h>

#include <ostream>

namespace zv::ui {

// Table-driven checks of the popover sections' pure functions, which turn state values into the
// titles, status lines, menu entries, bar colours and widths, and badges that the controllers
// show. Each test builds rows of inputs and expected results, then loops over them under
// SCOPED_TRACE so a failure names its row. Each row is passed straight to the function it tests,
// with no app state involved. The PrintTo overloads sit in the same namespace as MenuEntry and
// ModeBadge, so gtest finds them and prints readable values when an EXPECT_EQ fails.
void PrintTo(const MenuEntry& e, std::ostream* os) {
  if (e.divider) {
    *os << "--";
  } else {
    *os << (e.checked ? "[x] " : "[ ] ") << e.title.toStdString() << " -> " << e.action.toStdString() << " "
        << e.value.toStdString();
  }
}

// Prints the colour as QColor::name(), which is "#rrggbb" without alpha.
void PrintTo(const ModeBadge& b, std::ostream* os) { *os << b.label.toStdString() << " " << b.color.name().toStdString(); }

namespace {

// Each call draws a fresh random id, so profiles with equal names still differ by id.
Profile profile(const char* name) {
  Profile p;
  p.id = QUuid::createUuid();
  p.name = QString::fromUtf8(name);
  return p;
}

// The brace-less id string is the value a "select" entry carries.
QString id(const Profile& p) { return p.id.toString(QUuid::WithoutBraces); }

// Fields left out of the designated initializer keep their defaults, so an item is never a
// divider.
MenuEntry item(const QString& title, bool checked, const char* action, const QString& value = {}) {
  return {.title = title, .checked = checked, .action = QString::fromLatin1(action), .value = value};
}

// Only divider is set, so title, action and value are empty and checked is false.
const MenuEntry kDivider{.divider = true};
const MenuEntry kNewProfile = item("New profile\u2026", false, "settings");
const MenuEntry kManageProfiles = item("Manage profiles\u2026", false, "settings");

TEST(ProfileCardTest, TitleAndStatusLineCountTheStoredProfiles) {
  struct Row {
    const char* name;
    std::optional<Profile> active;
    std::size_t stored;
    QString title;
    QString status;
  };
  // The status counts every stored profile, not the active one's position: three stored gives "v3
  // · ready". Without an active profile the count is ignored.
  const Row rows[] = {
      {"three stored", profile("Standup"), 3, "Standup", "v3 \u00B7 ready"},
      {"one stored", profile("1:1"), 1, "1:1", "v1 \u00B7 ready"},
      {"an empty name stays empty", profile(""), 2, "", "v2 \u00B7 ready"},
      {"no active profile", std::nullopt, 0, "No profile", "\u2014"},
      {"an active id that names no profile", std::nullopt, 4, "No profile", "\u2014"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(profileTitle(row.active), row.title);
    EXPECT_EQ(profileStatusLine(row.active, row.stored), row.status);
  }
}

TEST(ProfileCardTest, MenuListsTheProfilesThenTheSettingsItems) {
  const std::vector<Profile> three = {profile("A"), profile("B"), profile("C")};
  // Only the active profile is checked, and a divider separates the profiles from the two settings
  // items.
  EXPECT_EQ(profileMenu(three, three[1].id),
            (std::vector<MenuEntry>{item("A", false, "select", id(three[0])), item("B", true, "select", id(three[1])),
                                    item("C", false, "select", id(three[2])), kDivider, kNewProfile,
                                    kManageProfiles}));
  // No profile: no divider. An unknown active id: no check mark.
  EXPECT_EQ(profileMenu({}, std::nullopt), (std::vector<MenuEntry>{kNewProfile, kManageProfiles}));
  // A freshly drawn id matches no listed profile, so the menu shows nothing checked but keeps the
  // divider.
  EXPECT_EQ(profileMenu({three[0]}, QUuid::createUuid()),
            (std::vector<MenuEntry>{item("A", false, "select", id(three[0])), kDivider, kNewProfile,
                                    kManageProfiles}));
}

// Takes the colour by value, so the palette's colour is left as it was.
QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(float(alpha));
  return c;
}

TEST(LevelStripTest, BarsAreBlueThenAmberWhileTheMicrophonePathIsLive) {
  const QColor dark = withAlpha(Palette::ink(), 0.12);
  const QColor blue = withAlpha(Palette::accentBlue(), 0.85);
  struct Row {
    const char* name;
    MicMode mode;
    bool held;
    int bar;
    QColor color;
  };
  // Bars 0–16 are blue at 0.85; from bar 17 they are amber with alpha 1 − (bar/28 − 0.6). Since
  // 16/28 ≈ 0.571 is under 0.6, bar 16 stays blue. Bar 17 gives 1 − 0.007 ≈ 0.993, and bar 27
  // gives 1 − 0.364 ≈ 0.636. Silence is dark unless push-to-talk is held.
  const Row rows[] = {
      {"silence, first bar", MicMode::silence, false, 0, dark},
      {"silence, last bar", MicMode::silence, false, 27, dark},
      {"silence while held lights the strip", MicMode::silence, true, 0, blue},
      {"agent", MicMode::agent, false, 0, blue},
      {"real", MicMode::real, false, 5, blue},
      {"agent while held", MicMode::agent, true, 5, blue},
      {"bar 16 is the last blue one", MicMode::agent, false, 16, blue},
      {"bar 17 is the first amber one", MicMode::real, false, 17, withAlpha(Palette::accentAmber(), 1 - (17.0 / 28 - 0.6))},
      {"bar 27 fades to about 0.64", MicMode::real, true, 27, withAlpha(Palette::accentAmber(), 1 - (27.0 / 28 - 0.6))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const QColor c = levelBarColor(row.bar, row.mode, row.held);
    // rgb() drops alpha, so the channels are compared exactly and alpha within a tolerance for
    // float rounding.
    EXPECT_EQ(c.rgb(), row.color.rgb());
    EXPECT_NEAR(c.alphaF(), row.color.alphaF(), 0.003);
  }
  // Agent mode without a hold fades the amber bars the same way real mode does.
  EXPECT_NEAR(levelBarColor(17, MicMode::agent, false).alphaF(), 0.993, 0.003);
  EXPECT_NEAR(levelBarColor(27, MicMode::agent, false).alphaF(), 0.636, 0.003);
}

TEST(LevelStripTest, BarsShareTheWidthButKeepTwoPixels) {
  struct Row {
    double available;
    double bar;
  };
  // The width is (available − 54) / 28 with a floor of 2. For 324 that gives 270/28 ≈ 9.64. For
  // 110 it gives exactly 2, and 100 and 0 fall below and are raised to 2.
  const Row rows[] = {{324, (324.0 - 54) / 28}, {110, 2}, {100, 2}, {0, 2}, {1000, (1000.0 - 54) / 28}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.available);
    EXPECT_DOUBLE_EQ(levelBarWidth(row.available), row.bar);
  }
}

TEST(VoiceMenuTest, LabelAndItemsFollowTheMeetingVoice) {
  // Two voices share id "v2", to show that the label takes the first and the menu checks both.
  const QList<VoicesStore::Voice> voices = {{"v1", "Mine"}, {"v2", "Calm"}, {"v2", "Second of v2"}};
  const MenuEntry refresh = item("Refresh", false, "refresh");
  struct Row {
    const char* name;
    QList<VoicesStore::Voice> voices;
    std::optional<QString> meetingVoice;
    QString label;
    std::vector<MenuEntry> menu;
  };
  // An id the list lacks checks nothing, not even the default. The default is checked only when
  // there is no meeting voice.
  const Row rows[] = {
      {"no meeting voice", voices, std::nullopt, "Default (profile)",
       {item("Default (profile)", true, "default"), kDivider, item("Mine", false, "voice", "v1"),
        item("Calm", false, "voice", "v2"), item("Second of v2", false, "voice", "v2"), kDivider, refresh}},
      {"a listed voice: the first with its id names it", voices, QString("v2"), "Calm",
       {item("Default (profile)", false, "default"), kDivider, item("Mine", false, "voice", "v1"),
        item("Calm", true, "voice", "v2"), item("Second of v2", true, "voice", "v2"), kDivider, refresh}},
      {"a voice the list doesn't hold: nothing checked", voices, QString("gone"), "Default (profile)",
       {item("Default (profile)", false, "default"), kDivider, item("Mine", false, "voice", "v1"),
        item("Calm", false, "voice", "v2"), item("Second of v2", false, "voice", "v2"), kDivider, refresh}},
      {"an empty list before the first answer", {}, QString("v1"), "Default (profile)",
       {item("Default (profile)", false, "default"), kDivider, refresh}},
      {"an empty list and no meeting voice", {}, std::nullopt, "Default (profile)",
       {item("Default (profile)", true, "default"), kDivider, refresh}},
      {"an empty id matches only an empty id", {{"", "Unnamed"}}, QString(""), "Unnamed",
       {item("Default (profile)", false, "default"), kDivider, item("Unnamed", true, "voice", ""), kDivider, refresh}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(voiceLabel(row.voices, row.meetingVoice), row.label);
    EXPECT_EQ(voiceMenu(row.voices, row.meetingVoice), row.menu);
  }
}

TEST(ModeBadgeTest, SaysWhatTheMicrophoneCarries) {
  struct Row {
    MicMode mode;
    bool held;
    ModeBadge badge;
  };
  // Hold changes only agent mode, turning the badge to amber "YOU". Muted and live ignore it.
  const Row rows[] = {
      {MicMode::silence, false, {"MUTED", Palette::inkMuted()}}, {MicMode::silence, true, {"MUTED", Palette::inkMuted()}},
      {MicMode::agent, false, {"AGENT", Palette::accentBlue()}}, {MicMode::agent, true, {"YOU", Palette::accentAmber()}},
      {MicMode::real, false, {"LIVE", Palette::accentAmber()}},  {MicMode::real, true, {"LIVE", Palette::accentAmber()}},
  };
  for (const Row& row : rows) {
    // The mode is printed as an int in the trace.
    SCOPED_TRACE(testing::Message() << int(row.mode) << " held " << row.held);
    EXPECT_EQ(modeBadge(row.mode, row.held), row.badge);
  }
}

}  // namespace
}  // namespace zv::ui
