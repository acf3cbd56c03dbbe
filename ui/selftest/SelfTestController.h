#pragma once

#include "engine/SelfTest.h"
#include "ui/selftest/SelfTestTranscriptModel.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUuid>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <chrono>
#include <optional>
#include <vector>

namespace zv::ui {

// What the self-test window shows of the self-test engine and what its controls do: the status
// badge, the voice menu, the level meter, the two mute buttons, the transcript rows and the
// actions. The view binds to it and formats; the engine does the work.
//
// Main thread only. The view creates it and sets `test` (the engine, a SelfTest) once; the engine
// must outlive it or be destroyed first (the controller then shows an idle, empty test).
class SelfTestController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QObject* test READ test WRITE setTest NOTIFY testChanged REQUIRED)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  Q_PROPERTY(QString badgeText READ badgeText NOTIFY statusChanged)
  Q_PROPERTY(QColor badgeColor READ badgeColor NOTIFY statusChanged)
  Q_PROPERTY(QString voiceLabel READ voiceLabel NOTIFY voiceMenuChanged)
  Q_PROPERTY(QVariantList voiceItems READ voiceItems NOTIFY voiceMenuChanged)
  Q_PROPERTY(double meterWidth READ meterWidth NOTIFY micLevelChanged)
  Q_PROPERTY(QColor meterColor READ meterColor NOTIFY micLevelChanged)
  Q_PROPERTY(bool micMuted READ micMuted NOTIFY micMutedChanged)
  Q_PROPERTY(bool muted READ muted NOTIFY mutedChanged)
  Q_PROPERTY(zv::ui::SelfTestTranscriptModel* transcript READ transcript CONSTANT)

 public:
  enum class Status { Error, Idle, Connecting, Active };
  Q_ENUM(Status)

  static constexpr int kBadgeMessageLength = 40;  // user-perceived characters
  static constexpr double kMeterTrackWidth = 70;
  static constexpr double kMeterMinimumWidth = 2;
  static constexpr double kMeterGain = 25;  // a level of 1/25 fills the track
  static constexpr double kMeterQuietLevel = 0.005;
  // How long "Start" shows its attempt as connecting at the least, so that an attempt that fails
  // again at once is seen to have been made.
  static constexpr std::chrono::milliseconds kMinimumAttemptShown{600};

  struct Badge {
    QString text;
    QColor color;
  };

  // One line of the voice menu: the profile's voice, a separator, or one of the account's voices.
  struct VoiceMenuItem {
    enum class Kind { profileVoice, separator, voice };
    Kind kind;
    QString voiceID;  // voice only
    QString text;
    bool checked = false;
    bool operator==(const VoiceMenuItem&) const = default;
  };

  struct VoiceMenu {
    QString label;  // the menu button's text
    std::vector<VoiceMenuItem> items;
  };

  explicit SelfTestController(QObject* parent = nullptr);

  // The badge for a status: the fixed words, or for an error "ERROR — " and the message's first
  // 40 user-perceived characters (a character of several code points is never split).
  static Badge badge(const SelfTest::Status& status);
  // The first `count` grapheme clusters of `text`; the whole text when it has no more.
  static QString leadingCharacters(const QString& text, int count);
  // The meter bar for a level: its width (never under 2, never over the track) and colour. A level
  // that is no number draws as silence.
  static double meterWidth(double level);
  static QColor meterColor(double level);
  static VoiceMenu voiceMenu(const QList<SelfTest::VoiceClone>& voices, const std::optional<QString>& selected);

  QObject* test() const { return test_; }
  void setTest(QObject* test);

  // The engine's status, except that for kMinimumAttemptShown after "Start" an attempt that has
  // already failed (or ended) still shows as connecting; a live test shows at once.
  Status status() const;
  QString badgeText() const;
  QColor badgeColor() const;
  QString voiceLabel() const;
  // The menu's lines for QML, each {kind: "profileVoice" | "separator" | "voice", voiceID, text,
  // checked}.
  QVariantList voiceItems() const;
  double meterWidth() const;
  QColor meterColor() const;
  bool micMuted() const;
  bool muted() const;
  SelfTestTranscriptModel* transcript() { return &transcript_; }

  // "Start": begins a test. A test in error is stopped at once and begins again on the next turn
  // of the event loop, unless stop() comes first.
  Q_INVOKABLE void start();
  // Ends the test at once, and a beginning still due from start(); the status shows at once.
  Q_INVOKABLE void stop();
  // Tests shorten the time an attempt shows as connecting.
  void setMinimumAttemptShown(std::chrono::milliseconds duration) { attemptShown_.setInterval(duration); }
  Q_INVOKABLE void loadVoices();
  Q_INVOKABLE void toggleMicMuted();
  Q_INVOKABLE void toggleMuted();
  // An empty id chooses the profile's voice.
  Q_INVOKABLE void chooseVoice(const QString& voiceID);

 Q_SIGNALS:
  void testChanged();
  void statusChanged();
  void voiceMenuChanged();
  void micLevelChanged();
  void micMutedChanged();
  void mutedChanged();
  // The transcript has a new last turn (not when the view first shows it, nor when it empties):
  // the view brings that turn into sight. Also once the list is at the engine's cap.
  void lastTurnChanged();

 private:
  SelfTest* engine() const { return engine_.data(); }
  SelfTest::Status shownStatus() const;
  void syncTranscript();

  QPointer<QObject> test_;
  QPointer<SelfTest> engine_;
  SelfTestTranscriptModel transcript_;
  std::optional<QUuid> lastTurn_;
  bool restartPending_ = false;  // start() in error: the new test begins on the next turn
  QTimer attemptShown_;          // running: the attempt that "Start" began shows as connecting
};

}  // namespace zv::ui
