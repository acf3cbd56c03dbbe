#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <optional>

namespace zv {
class AppState;
}

namespace zv::ui {

// Qt's keyboard modifiers in the stored flag layout: Meta (the Super key on X11) is command, Alt is
// option, Ctrl is control, Shift is shift, and the keypad flag is the numeric-pad bit 0x200000.
std::uint64_t modifierFlagsForQt(Qt::KeyboardModifiers modifiers);

// The stored (platform virtual) key code of the key a Qt key event names, through the same key table
// the hot-key backend maps stored codes with, so a recorded key is the key that is grabbed. Letters
// in either case, digits (also as the shifted digit row of a US layout while Shift is held), keypad
// keys while the keypad flag is set, and the named keys of the table; none for keys it lacks.
std::optional<std::uint32_t> keyCodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers);

// What a key press does while the field records.
struct RecordedKeyPress {
  // refuse: a key with a modifier that push-to-talk can't register; recording goes on, as for
  // ignore, but the field says why.
  enum class Action { cancel, ignore, refuse, store };
  Action action = Action::ignore;
  std::uint32_t keyCode = 0;  // for store
  std::uint64_t flags = 0;    // for store: the flag word masked with 0xFFFF0000
  bool operator==(const RecordedKeyPress&) const = default;
};

// Escape cancels, whatever is held. A key is stored only with shift, control, option or command
// held and only when push-to-talk can register it (pushToTalkKey); a key without those modifiers,
// or a modifier key pressed on its own, is ignored, and any other key is refused. Recording goes
// on after both, since storing the key would leave push-to-talk without a hot key.
RecordedKeyPress interpretKeyPress(int qtKey, Qt::KeyboardModifiers modifiers);

// What the field says after a refused key: the combination as pressed ("Super+Left"), and which
// keys push-to-talk can take.
QString refusedKeyHint(int qtKey, Qt::KeyboardModifiers modifiers);

// The push-to-talk key field's logic: idle, showing the stored combination, or recording, waiting
// for a combination to store in the state's settings (push-to-talk then registers it). The view
// hands it every key press while it records and swallows them all.
//
// Main thread only. `appState` is held weakly; without it the field shows nothing and stores nothing.
class KeyRecorder : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zv::AppState* appState READ appState WRITE setAppState NOTIFY appStateChanged REQUIRED)
  Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
  Q_PROPERTY(QString text READ text NOTIFY textChanged)
  Q_PROPERTY(QString hint READ hint NOTIFY hintChanged)

 public:
  explicit KeyRecorder(QObject* parent = nullptr);

  AppState* appState() const { return state_; }
  void setAppState(AppState* state);
  bool recording() const { return recording_; }
  // "press keys…" while recording, else the stored combination ("Super+Shift+V").
  QString text() const;
  // Why the last key pressed while recording was refused (refusedKeyHint); empty when none was,
  // and once recording ends.
  QString hint() const { return hint_; }

  // The click: idle starts recording, recording stops without storing anything.
  Q_INVOKABLE void toggle();
  // Back to idle without storing (the field was hidden or lost the keyboard).
  Q_INVOKABLE void cancel();
  // A key press while recording, with Qt's key and modifiers; returns whether it was taken, which
  // is every press while recording and none while idle.
  Q_INVOKABLE bool keyPressed(int qtKey, int modifiers);

 Q_SIGNALS:
  void appStateChanged();
  void recordingChanged();
  void textChanged();
  void hintChanged();

 private:
  void setRecording(bool on);
  void setHint(const QString& hint);

  QPointer<AppState> state_;
  QMetaObject::Connection keyCodeConnection_;
  QMetaObject::Connection modifiersConnection_;
  bool recording_ = false;
  QString hint_;
};

}  // namespace zv::ui
