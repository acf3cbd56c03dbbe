/*
 * Checks the SelfTestController's static helpers, which turn engine state into what the self-test
 * window shows, and the transcript model the window reads. Each table row goes through badge,
 * meterWidth and meterColor, or voiceMenu, and is compared whole, with SCOPED_TRACE naming the
 * failing row. The last test syncs SelfTestTranscriptModel with lists shaped as the engine keeps
 * them, under QAbstractItemModelTester, and counts the model's change signals.
 */
#include "ui/selftest/SelfTestController.h"

#include "ui/common/Palette.h"
#include "ui/selftest/SelfTestTranscriptModel.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::ui {
namespace {

using Status = SelfTest::Status;
using Item = SelfTestController::VoiceMenuItem;
using Palette = ui::Palette;

// An error badge is "ERROR — " plus the message cut to its first 40 user-visible characters, never
// splitting one. "Mic permission denied. Allow in System S" is exactly 40, and the 41-character
// "…and retry." loses only its full stop.
TEST(SelfTestControllerTest, BadgeTextAndColourPerStatus) {
  const QString thumbs = QStringLiteral("\U0001F44D\U0001F3FD");  // one character, two code points
  const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");  // one character, five
  const QString decomposed = QStringLiteral("e\u0301");                                 // é as e + accent
  // Thirty-nine letters put the character under test in 40th place, the last one kept.
  const QString thirtyNine(39, u'a');
  struct Row {
    const char* name;
    Status status;
    QString text;
    QColor color;
  };
  // A character built from several code points counts once, so 39 letters plus one whole emoji
  // fill the 40, and 41 emoji keep 40 whole ones.
  const Row rows[] = {
      {"idle", Status::idle(), "IDLE", Palette::inkMuted()},
      {"connecting", Status::connecting(), "CONNECTING\u2026", Palette::accentAmber()},
      {"active", Status::active(), "LIVE", Palette::accentBlue()},
      {"short message whole", Status::error("Sign in first."), "ERROR \u2014 Sign in first.", Palette::alertRed()},
      {"long message cut", Status::error("Mic permission denied. Allow in System Settings \u2192 Privacy \u2192 Microphone."),
       "ERROR \u2014 Mic permission denied. Allow in System S", Palette::alertRed()},
      {"other long message, same cut", Status::error("Mic permission denied. Allow in System Settings \u2192 Privacy."),
       "ERROR \u2014 Mic permission denied. Allow in System S", Palette::alertRed()},
      {"41 characters lose the last", Status::error("No input device. Plug in a mic and retry."),
       "ERROR \u2014 No input device. Plug in a mic and retry", Palette::alertRed()},
      {"40 characters whole", Status::error(thirtyNine + u'!'), "ERROR \u2014 " + thirtyNine + u'!', Palette::alertRed()},
      {"case kept", Status::error("lower case"), "ERROR \u2014 lower case", Palette::alertRed()},
      {"empty message", Status::error(""), "ERROR \u2014 ", Palette::alertRed()},
      {"emoji with modifier at the cut", Status::error(thirtyNine + thumbs + "zz"), "ERROR \u2014 " + thirtyNine + thumbs,
       Palette::alertRed()},
      {"joined emoji at the cut", Status::error(thirtyNine + family + "zz"), "ERROR \u2014 " + thirtyNine + family,
       Palette::alertRed()},
      {"combining accent at the cut", Status::error(thirtyNine + decomposed + "zz"),
       "ERROR \u2014 " + thirtyNine + decomposed, Palette::alertRed()},
      {"forty emoji whole", Status::error(QString(thumbs).repeated(40)), "ERROR \u2014 " + QString(thumbs).repeated(40),
       Palette::alertRed()},
      {"forty-one emoji cut between them", Status::error(QString(thumbs).repeated(41)),
       "ERROR \u2014 " + QString(thumbs).repeated(40), Palette::alertRed()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto badge = SelfTestController::badge(row.status);
    EXPECT_EQ(badge.text, row.text);
    EXPECT_EQ(badge.color, row.color);
  }
}

// The rows fit width = level × 1750 clamped to [2, 70]: 0.004 gives 7, 0.02 gives 35, 0.04 and
// above give 70, and 0.0001 rises to 2. The bar turns blue only above 0.005. Negative and NaN
// levels give the grey minimum, and infinity gives the blue maximum.
TEST(SelfTestControllerTest, MeterWidthAndColourPerLevel) {
  const QColor grey = Palette::inkMuted();
  const QColor blue = Palette::accentBlue();
  struct Row {
    double level;
    double width;
    QColor color;
  };
  const Row rows[] = {
      {0, 2, grey},         {0.0001, 2, grey},  {0.004, 7, grey},  {0.005, 8.75, grey}, {0.0051, 8.925, blue},
      {0.02, 35, blue},     {0.04, 70, blue},   {0.5, 70, blue},   {1, 70, blue},       {7, 70, blue},
      {-0.3, 2, grey},      {std::numeric_limits<double>::quiet_NaN(), 2, grey},
      {std::numeric_limits<double>::infinity(), 70, blue},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    // The tolerance absorbs floating error in products such as 0.0051 × 1750 = 8.925.
    EXPECT_NEAR(SelfTestController::meterWidth(row.level), row.width, 1e-9);
    EXPECT_EQ(SelfTestController::meterColor(row.level), row.color);
  }
}

// The profile line always comes first and is checked only when the selection matches no loaded
// voice. The separator and voice lines appear only when voices are loaded. The label is the chosen
// voice's name verbatim, markup included, otherwise "Default (profile)". With duplicate ids every
// match is checked, and the first one names the button.
TEST(SelfTestControllerTest, VoiceLabelAndMenuItems) {
  // Item fields in order: kind, id, text, checked.
  const Item profile{Item::Kind::profileVoice, {}, "Default (profile voice)", false};
  const Item profileChecked{Item::Kind::profileVoice, {}, "Default (profile voice)", true};
  const Item separator{Item::Kind::separator, {}, {}, false};
  const auto voice = [](const char* id, const char* name, bool checked = false) {
    return Item{Item::Kind::voice, id, name, checked};
  };
  const QList<SelfTest::VoiceClone> two = {{"v1", "Ada"}, {"v2", "<b>Bea</b>"}};
  struct Row {
    const char* name;
    QList<SelfTest::VoiceClone> voices;
    std::optional<QString> selected;
    QString label;
    std::vector<Item> items;
  };
  const Row rows[] = {
      {"nothing loaded", {}, std::nullopt, "Default (profile)", {profileChecked}},
      {"loaded, profile voice", two, std::nullopt, "Default (profile)",
       {profileChecked, separator, voice("v1", "Ada"), voice("v2", "<b>Bea</b>")}},
      {"a voice chosen, its name verbatim", two, "v2", "<b>Bea</b>",
       {profile, separator, voice("v1", "Ada"), voice("v2", "<b>Bea</b>", true)}},
      {"chosen voice gone from the list", two, "v9", "Default (profile)",
       {profile, separator, voice("v1", "Ada"), voice("v2", "<b>Bea</b>")}},
      {"chosen before the list loaded", {}, "v2", "Default (profile)", {profile}},
      {"the first of equal ids names the button", {{"x", "One"}, {"x", "Two"}}, "x", "One",
       {profile, separator, voice("x", "One", true), voice("x", "Two", true)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto menu = SelfTestController::voiceMenu(row.voices, row.selected);
    EXPECT_EQ(menu.label, row.label);
    EXPECT_EQ(menu.items, row.items);
  }
}

// A fresh UUID per call keeps every turn distinct even when texts repeat.
SelfTest::Turn turn(const QString& text) { return {QUuid::createUuid(), SelfTest::Turn::Speaker::user, text}; }

TEST(SelfTestControllerTest, TranscriptRowsFollowTheEngineWithoutResets) {
  SelfTestTranscriptModel model;
  // Fatal mode stops the test at the first model rule that any sync breaks.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

  // Growing to the cap and past it, as the engine does: inserts at the end, removals at the front.
  QList<SelfTest::Turn> turns;
  // There are kMaxTurns + 3 appends, each followed by a sync. Past the cap the oldest turn is
  // dropped, so three rows leave from the front and the survivors run from "3" to kMaxTurns + 2.
  for (int i = 0; i < SelfTest::kMaxTurns + 3; ++i) {
    turns.append(turn(QString::number(i)));
    if (turns.size() > SelfTest::kMaxTurns) turns.removeFirst();
    model.sync(turns);
  }
  EXPECT_EQ(resets.count(), 0);
  EXPECT_EQ(inserted.count(), SelfTest::kMaxTurns + 3);
  EXPECT_EQ(removed.count(), 3);
  ASSERT_EQ(model.rowCount(), SelfTest::kMaxTurns);
  EXPECT_EQ(model.index(0).data(SelfTestTranscriptModel::TextRole), "3");
  EXPECT_EQ(model.index(SelfTest::kMaxTurns - 1).data(SelfTestTranscriptModel::TextRole),
            QString::number(SelfTest::kMaxTurns + 2));

  // The same list again changes nothing; a new test empties it; its first turn starts afresh.
  model.sync(turns);
  // kMaxTurns + 3 inserts plus 3 removals: the repeated sync emitted nothing, not even a reset.
  EXPECT_EQ(inserted.count() + removed.count() + resets.count(), SelfTest::kMaxTurns + 6);
  model.sync({});
  EXPECT_EQ(model.rowCount(), 0);
  // After emptying, one turn makes one row, read as a user turn.
  model.sync({turn("again")});
  EXPECT_EQ(model.rowCount(), 1);
  EXPECT_EQ(model.index(0).data(SelfTestTranscriptModel::IsAgentRole), false);
}

}  // namespace
}  // namespace zv::ui
