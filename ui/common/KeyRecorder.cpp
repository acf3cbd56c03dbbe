/*
 * Translates Qt key events into the stored push-to-talk key code and flag word, and drives the
 * recording field. keysymForQtKey turns a Qt key into an X11 keysym, and keyCodeForQtKey turns
 * that keysym into a stored code by searching the backend's x11KeysymForKeyCode table.
 * interpretKeyPress then decides whether a press cancels, is ignored, is refused or is stored.
 * KeyRecorder hands it each press while recording and writes stored results into the state's
 * settings, whose change signals refresh the field's text.
 */
#include "ui/common/KeyRecorder.h"

#include "model/AppSettings.h"
#include "core/AppState.h"
#include "core/HotkeyDisplay.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/hotkeys/X11KeyMap.h"

#include <QKeySequence>

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

namespace zv::ui {

namespace {

constexpr std::uint64_t kModifierNumericPad = 0x200000;
// Only these four modifiers let a key be stored; the keypad bit on its own does not count.
constexpr std::uint64_t kCountedModifiers = kModifierShift | kModifierControl | kModifierOption | kModifierCommand;
// Only bits inside this mask reach the settings; the keypad bit 0x200000 lies inside it and is
// kept.
constexpr std::uint64_t kStoredFlagMask = 0xFFFF0000;

// Keys whose Qt code is not their keysym (Latin-1 keys are their own keysym).
constexpr std::pair<int, std::uint32_t> kNamedKeys[] = {
    {Qt::Key_Escape, XK_Escape}, {Qt::Key_Tab, XK_Tab}, {Qt::Key_Backtab, XK_Tab},
    {Qt::Key_Backspace, XK_BackSpace}, {Qt::Key_Return, XK_Return}, {Qt::Key_Enter, XK_KP_Enter},
    {Qt::Key_Insert, XK_Insert}, {Qt::Key_Delete, XK_Delete}, {Qt::Key_Home, XK_Home},
    {Qt::Key_End, XK_End}, {Qt::Key_PageUp, XK_Prior}, {Qt::Key_PageDown, XK_Next},
    {Qt::Key_Left, XK_Left}, {Qt::Key_Up, XK_Up}, {Qt::Key_Right, XK_Right}, {Qt::Key_Down, XK_Down},
    {Qt::Key_Shift, XK_Shift_L}, {Qt::Key_Control, XK_Control_L}, {Qt::Key_Meta, XK_Super_L},
    {Qt::Key_Super_L, XK_Super_L}, {Qt::Key_Super_R, XK_Super_R}, {Qt::Key_Alt, XK_Alt_L},
    {Qt::Key_CapsLock, XK_Caps_Lock}, {Qt::Key_Clear, XK_Clear},
    {Qt::Key_VolumeUp, XF86XK_AudioRaiseVolume}, {Qt::Key_VolumeDown, XF86XK_AudioLowerVolume},
    {Qt::Key_VolumeMute, XF86XK_AudioMute},
};

// Keypad keys as Qt names them with the keypad flag; digits are handled apart.
constexpr std::pair<int, std::uint32_t> kKeypadKeys[] = {
    {Qt::Key_Period, XK_KP_Decimal}, {Qt::Key_Comma, XK_KP_Decimal}, {Qt::Key_Slash, XK_KP_Divide},
    {Qt::Key_Asterisk, XK_KP_Multiply}, {Qt::Key_Minus, XK_KP_Subtract}, {Qt::Key_Plus, XK_KP_Add},
    {Qt::Key_Equal, XK_KP_Equal}, {Qt::Key_Enter, XK_KP_Enter},
};

// The digit row with Shift held on a US layout, "1" to "0": Qt names the shifted symbol.
constexpr std::array<int, 10> kShiftedDigits{
    Qt::Key_Exclam, Qt::Key_At, Qt::Key_NumberSign, Qt::Key_Dollar, Qt::Key_Percent,
    Qt::Key_AsciiCircum, Qt::Key_Ampersand, Qt::Key_Asterisk, Qt::Key_ParenLeft, Qt::Key_ParenRight};

// Keys that only modify others: held alone while recording they are ignored, not refused.
bool isModifierKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Shift: case Qt::Key_Control: case Qt::Key_Meta: case Qt::Key_Alt: case Qt::Key_AltGr:
    case Qt::Key_Super_L: case Qt::Key_Super_R: case Qt::Key_Hyper_L: case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock: case Qt::Key_NumLock: case Qt::Key_ScrollLock:
      return true;
    default: return false;
  }
}

std::optional<std::uint32_t> keysymForQtKey(int qtKey, Qt::KeyboardModifiers modifiers) {
  if (modifiers & Qt::KeypadModifier) {
    // Keypad digits are checked first, so they map to the keypad keysym rather than the plain
    // digit: keypad 7 gives XK_KP_0 + 7 = XK_KP_7.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return XK_KP_0 + std::uint32_t(qtKey - Qt::Key_0);
    for (const auto& [key, keysym] : kKeypadKeys) {
      if (key == qtKey) return keysym;
    }
  }
  // F1 to F20 are consecutive in both Qt and X11: Key_F5 gives XK_F1 + 4 = XK_F5.
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F20) return XK_F1 + std::uint32_t(qtKey - Qt::Key_F1);
  for (const auto& [key, keysym] : kNamedKeys) {
    if (key == qtKey) return keysym;
  }
  // With Shift held, Qt reports the shifted symbol of the digit row, so it is turned back into the
  // digit. Shift+2 gives Key_At at index 1, so XK_1 + 1 = XK_2, and Key_ParenRight at index 9
  // gives XK_0. This runs before the Latin-1 fallback, which would return the symbol's own keysym.
  if (modifiers & Qt::ShiftModifier) {
    for (std::size_t i = 0; i < kShiftedDigits.size(); ++i) {
      if (kShiftedDigits[i] == qtKey) return i == 9 ? XK_0 : XK_1 + std::uint32_t(i);
    }
  }
  // Qt names letters in upper case; they map to the lower-case keysym here, ahead of the Latin-1
  // range below, which would give the upper-case one.
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return XK_a + std::uint32_t(qtKey - Qt::Key_A);
  if (qtKey >= Qt::Key_Space && qtKey <= Qt::Key_ydiaeresis) return std::uint32_t(qtKey);
  return std::nullopt;
}

}  // namespace

std::uint64_t modifierFlagsForQt(Qt::KeyboardModifiers modifiers) {
  std::uint64_t flags = 0;
  if (modifiers & Qt::ShiftModifier) flags |= kModifierShift;
  if (modifiers & Qt::ControlModifier) flags |= kModifierControl;
  if (modifiers & Qt::AltModifier) flags |= kModifierOption;
  if (modifiers & Qt::MetaModifier) flags |= kModifierCommand;
  if (modifiers & Qt::KeypadModifier) flags |= kModifierNumericPad;
  return flags;
}

std::optional<std::uint32_t> keyCodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers) {
  const auto keysym = keysymForQtKey(qtKey, modifiers);
  if (!keysym) return std::nullopt;
  // The backend's table read backwards: stored codes run from 0 to 126.
  for (std::uint32_t code = 0; code < 127; ++code) {
    if (x11KeysymForKeyCode(code) == *keysym) return code;
  }
  return std::nullopt;
}

RecordedKeyPress interpretKeyPress(int qtKey, Qt::KeyboardModifiers modifiers) {
  using Action = RecordedKeyPress::Action;
  if (qtKey == Qt::Key_Escape) return {Action::cancel};
  const std::uint64_t flags = modifierFlagsForQt(modifiers);
  // Ctrl+Shift held with Shift as the pressed key is ignored, so the user can build up the chord
  // before pressing the final key.
  if (!(flags & kCountedModifiers) || isModifierKey(qtKey)) return {Action::ignore};
  const auto code = keyCodeForQtKey(qtKey, modifiers);
  if (!code || !pushToTalkKey(*code)) return {Action::refuse};
  return {Action::store, *code, flags & kStoredFlagMask};
}

QString refusedKeyHint(int qtKey, Qt::KeyboardModifiers modifiers) {
  QString key = QKeySequence(qtKey).toString(QKeySequence::NativeText);
  // NativeText is empty for a key QKeySequence can't name; the hint then reads "this key".
  if (key.isEmpty()) key = QStringLiteral("this key");
  return modifierPrefix(modifierFlagsForQt(modifiers)) + key +
         QStringLiteral(" can\u2019t be a push-to-talk key. Use a letter, a digit, F1\u2013F12, Space, Tab or Return.");
}

KeyRecorder::KeyRecorder(QObject* parent) : QObject(parent) {}

void KeyRecorder::setAppState(AppState* state) {
  if (state == state_) return;
  // The old connections are dropped by their handles, so only the current state's settings update
  // the text.
  disconnect(keyCodeConnection_);
  disconnect(modifiersConnection_);
  state_ = state;
  if (state_) {
    AppSettings* settings = &state_->settings();
    // The settings object is taken once here; text() then follows changes to either stored part of
    // the combination.
    keyCodeConnection_ = connect(settings, &AppSettings::pttKeyCodeChanged, this, &KeyRecorder::textChanged);
    modifiersConnection_ = connect(settings, &AppSettings::pttModifiersChanged, this, &KeyRecorder::textChanged);
  }
  Q_EMIT appStateChanged();
  // Emitted on every state swap because text() reads the stored combination through the state.
  Q_EMIT textChanged();
}

QString KeyRecorder::text() const {
  if (recording_) return QStringLiteral("press keys\u2026");
  if (!state_) return {};
  return hotkeyDisplayString(state_->settings().pttKeyCode(), state_->settings().pttModifiers());
}

void KeyRecorder::toggle() { setRecording(!recording_); }

void KeyRecorder::cancel() { setRecording(false); }

bool KeyRecorder::keyPressed(int qtKey, int modifiers) {
  if (!recording_) return false;
  const RecordedKeyPress press = interpretKeyPress(qtKey, Qt::KeyboardModifiers(modifiers));
  switch (press.action) {
    // Ignore and refuse return without leaving recording; only store and cancel reach
    // setRecording(false) below.
    case RecordedKeyPress::Action::ignore: return true;
    case RecordedKeyPress::Action::refuse:
      setHint(refusedKeyHint(qtKey, Qt::KeyboardModifiers(modifiers)));
      return true;
    case RecordedKeyPress::Action::store:
      // Without a state the key is dropped, but recording still ends.
      if (state_) {
        // Key code first: observers see the new key with the old modifiers in between.
        state_->settings().setPttKeyCode(press.keyCode);
        state_->settings().setPttModifiers(press.flags);
      }
      break;
    case RecordedKeyPress::Action::cancel: break;
  }
  setRecording(false);
  return true;
}

void KeyRecorder::setRecording(bool on) {
  if (on == recording_) return;
  recording_ = on;
  // Every change of mode, in either direction, clears the hint, so a refusal message never
  // outlives its recording.
  setHint({});
  Q_EMIT recordingChanged();
  Q_EMIT textChanged();
}

void KeyRecorder::setHint(const QString& hint) {
  if (hint == hint_) return;
  hint_ = hint;
  Q_EMIT hintChanged();
}

}  // namespace zv::ui
