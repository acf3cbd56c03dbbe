/*
 * Adapts a SelfTest engine for the self-test view. setTest() connects to the engine's signals and
 * re-emits them as the view's change signals, and the engine's transcript is mirrored into
 * transcript_. A single-shot timer keeps each new attempt shown as connecting for at least
 * kMinimumAttemptShown. The static helpers turn a status into a badge, a level into a meter width
 * and colour, and the voices into the picker's menu.
 */
#include "ui/selftest/SelfTestController.h"

#include "ui/common/Palette.h"

#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <utility>

namespace zv::ui {

namespace {

using Kind = SelfTest::Status::Kind;

const QString kProfileVoiceLabel = QStringLiteral("Default (profile)");

QString kindName(SelfTestController::VoiceMenuItem::Kind kind) {
  switch (kind) {
    case SelfTestController::VoiceMenuItem::Kind::profileVoice: return QStringLiteral("profileVoice");
    case SelfTestController::VoiceMenuItem::Kind::separator: return QStringLiteral("separator");
    case SelfTestController::VoiceMenuItem::Kind::voice: break;
  }
  return QStringLiteral("voice");
}

}  // namespace

SelfTestController::SelfTestController(QObject* parent) : QObject(parent), transcript_(this) {
  // When the timer ends, statusChanged() makes the view reread the status, which shownStatus()
  // then no longer forces to connecting.
  attemptShown_.setSingleShot(true);
  attemptShown_.setInterval(kMinimumAttemptShown);
  connect(&attemptShown_, &QTimer::timeout, this, &SelfTestController::statusChanged);
}

QString SelfTestController::leadingCharacters(const QString& text, int count) {
  // Counts grapheme clusters, so a letter with a combining mark is one character; a text with
  // fewer than count characters comes back whole.
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  for (int i = 0; i < count; ++i) {
    if (finder.toNextBoundary() < 0) return text;
  }
  return text.left(finder.position());
}

SelfTestController::Badge SelfTestController::badge(const SelfTest::Status& status) {
  switch (status.kind) {
    case Kind::idle: return {QStringLiteral("IDLE"), Palette::inkMuted()};
    case Kind::connecting: return {QStringLiteral("CONNECTING\u2026"), Palette::accentAmber()};
    case Kind::active: return {QStringLiteral("LIVE"), Palette::accentBlue()};
    case Kind::error: break;
  }
  // Only the error case reaches this line, with its message cut to kBadgeMessageLength characters.
  return {QStringLiteral("ERROR \u2014 ") + leadingCharacters(status.message, kBadgeMessageLength),
          Palette::alertRed()};
}

double SelfTestController::meterWidth(double level) {
  // NaN would pass through std::clamp unchanged, so it is treated as silence; the gain is applied
  // before the clamp, so any level above 1/kMeterGain fills the track.
  const double fill = std::isnan(level) ? 0.0 : std::clamp(kMeterGain * level, 0.0, 1.0);
  return std::max(kMeterTrackWidth * fill, kMeterMinimumWidth);
}

QColor SelfTestController::meterColor(double level) {
  // A level exactly at kMeterQuietLevel still shows muted.
  return level > kMeterQuietLevel ? Palette::accentBlue() : Palette::inkMuted();
}

SelfTestController::VoiceMenu SelfTestController::voiceMenu(const QList<SelfTest::VoiceClone>& voices,
                                                           const std::optional<QString>& selected) {
  using Item = VoiceMenuItem;
  VoiceMenu menu{kProfileVoiceLabel, {}};
  menu.items.push_back({Item::Kind::profileVoice, {}, QStringLiteral("Default (profile voice)"), !selected});
  if (!voices.isEmpty()) menu.items.push_back({Item::Kind::separator, {}, {}, false});
  bool labelled = false;
  for (const SelfTest::VoiceClone& voice : voices) {
    // Without a selection no voice is checked and the button keeps the profile voice's label.
    const bool chosen = selected && *selected == voice.id;
    // The first voice with the chosen id names the button.
    if (chosen && !labelled) {
      menu.label = voice.name;
      labelled = true;
    }
    menu.items.push_back({Item::Kind::voice, voice.id, voice.name, chosen});
  }
  return menu;
}

void SelfTestController::setTest(QObject* test) {
  if (test == test_) return;
  if (engine_) engine_->disconnect(this);
  test_ = test;
  // qobject_cast yields null for an object that isn't a SelfTest, and the getters then report the
  // same idle and empty values as with no test.
  engine_ = qobject_cast<SelfTest*>(test);
  attemptShown_.stop();
  if (SelfTest* e = engine()) {
    connect(e, &SelfTest::statusChanged, this, [this] {
      // An attempt that went live has been seen: what follows shows as it comes.
      if (engine() && engine()->status().kind == Kind::active) attemptShown_.stop();
      Q_EMIT statusChanged();
    });
    connect(e, &SelfTest::voicesChanged, this, &SelfTestController::voiceMenuChanged);
    connect(e, &SelfTest::selectedVoiceIDChanged, this, &SelfTestController::voiceMenuChanged);
    connect(e, &SelfTest::micLevelChanged, this, &SelfTestController::micLevelChanged);
    connect(e, &SelfTest::micMutedChanged, this, &SelfTestController::micMutedChanged);
    connect(e, &SelfTest::mutedChanged, this, &SelfTestController::mutedChanged);
    connect(e, &SelfTest::transcriptChanged, this, &SelfTestController::syncTranscript);
  }
  // What the engine holds when the view shows it is no new turn.
  transcript_.sync(engine() ? engine()->transcript() : QList<SelfTest::Turn>());
  lastTurn_.reset();
  // lastTurn_ starts at the last turn already held, so only turns added later emit
  // lastTurnChanged().
  if (!transcript_.turns().isEmpty()) lastTurn_ = transcript_.turns().last().id;
  Q_EMIT testChanged();
  Q_EMIT statusChanged();
  Q_EMIT voiceMenuChanged();
  Q_EMIT micLevelChanged();
  Q_EMIT micMutedChanged();
  Q_EMIT mutedChanged();
}

void SelfTestController::syncTranscript() {
  transcript_.sync(engine() ? engine()->transcript() : QList<SelfTest::Turn>());
  // The engine keeps at most 50 turns, so their number stops changing: the last id does not.
  const auto& turns = transcript_.turns();
  const std::optional<QUuid> last = turns.isEmpty() ? std::nullopt : std::optional(turns.last().id);
  // Equal last ids, including both being empty, mean there is no new turn.
  if (last == lastTurn_) return;
  lastTurn_ = last;
  // A transcript emptied to nothing updates lastTurn_ but emits nothing.
  if (last) Q_EMIT lastTurnChanged();
}

SelfTestController::Status SelfTestController::status() const {
  // Status is cast straight from the engine's kind, so the two enums must keep the same values;
  // the assertion stops the build if they drift apart.
  static_assert(int(Status::Error) == int(Kind::error) && int(Status::Idle) == int(Kind::idle) &&
                int(Status::Connecting) == int(Kind::connecting) && int(Status::Active) == int(Kind::active));
  return Status(shownStatus().kind);
}

SelfTest::Status SelfTestController::shownStatus() const {
  if (!engine()) return SelfTest::Status::idle();
  SelfTest::Status status = engine()->status();
  // An error or idle status that arrives while the timer runs shows as connecting until the timer
  // ends; the timeout's statusChanged() then reveals it.
  if (attemptShown_.isActive() && status.kind != Kind::active) return SelfTest::Status::connecting();
  return status;
}

QString SelfTestController::badgeText() const { return badge(shownStatus()).text; }

QColor SelfTestController::badgeColor() const { return badge(shownStatus()).color; }

QString SelfTestController::voiceLabel() const {
  return engine() ? voiceMenu(engine()->voices(), engine()->selectedVoiceID()).label : kProfileVoiceLabel;
}

QVariantList SelfTestController::voiceItems() const {
  const VoiceMenu menu = engine() ? voiceMenu(engine()->voices(), engine()->selectedVoiceID()) : voiceMenu({}, {});
  QVariantList items;
  for (const VoiceMenuItem& item : menu.items) {
    items.append(QVariantMap{{"kind", kindName(item.kind)},
                             {"voiceID", item.voiceID},
                             {"text", item.text},
                             {"checked", item.checked}});
  }
  return items;
}

double SelfTestController::meterWidth() const { return meterWidth(engine() ? engine()->micLevel() : 0.0); }
QColor SelfTestController::meterColor() const { return meterColor(engine() ? engine()->micLevel() : 0.0); }
bool SelfTestController::micMuted() const { return engine() && engine()->micMuted(); }
bool SelfTestController::muted() const { return engine() && engine()->muted(); }

void SelfTestController::start() {
  SelfTest* e = engine();
  if (!e) return;
  const Kind before = e->status().kind;
  // Only a fresh attempt starts the hold; a call while connecting or live leaves the timer alone.
  if (before == Kind::idle || before == Kind::error) {
    attemptShown_.start();
    Q_EMIT statusChanged();
  }
  if (before != Kind::error) {
    e->start();
    return;
  }
  // The engine starts only from idle, so a failed attempt is stopped first. Its stop ends the
  // connection in a task whose end sets the status to idle: a test begun in the same turn would
  // lose its status to it, so the new one begins after that task.
  e->stop();
  // The flag lets stop() cancel the queued restart. If several restarts are queued, the first one
  // clears the flag, so only that one starts the test.
  restartPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (!std::exchange(restartPending_, false)) return;
        // engine() is reread when the call runs, so it starts whatever test is set at that moment,
        // and nothing if none is set.
        if (SelfTest* test = engine()) test->start();
      },
      Qt::QueuedConnection);
}

void SelfTestController::stop() {
  restartPending_ = false;
  const bool wasShowingAttempt = attemptShown_.isActive();
  attemptShown_.stop();
  if (SelfTest* e = engine()) e->stop();
  // The signal is needed only when the shown status was forced to connecting, since stopping the
  // timer alone changes what shownStatus() returns.
  if (wasShowingAttempt) Q_EMIT statusChanged();
}

void SelfTestController::loadVoices() {
  if (SelfTest* e = engine()) e->loadVoices();
}

void SelfTestController::toggleMicMuted() {
  if (SelfTest* e = engine()) e->setMicMuted(!e->micMuted());
}

void SelfTestController::toggleMuted() {
  if (SelfTest* e = engine()) e->setMuted(!e->muted());
}

void SelfTestController::chooseVoice(const QString& voiceID) {
  // An empty id, which the profile voice item carries, clears the selection.
  if (SelfTest* e = engine()) e->setSelectedVoiceID(voiceID.isEmpty() ? std::nullopt : std::optional(voiceID));
}

}  // namespace zv::ui
