#pragma once

#include "core/HotkeyDisplay.h"
#include "core/hotkey/Key.h"
#include "platform/hotkeys/HotKeyBackend.h"

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <optional>
#include <vector>

namespace zv {

// Platform event modifier flags, as the settings store them: shift, control, option and command are
// kModifierShift, kModifierControl, kModifierOption and kModifierCommand (core/HotkeyDisplay.h).
// Every other bit (caps lock 0x10000, numeric pad, help, function, the device-dependent low 16
// bits) is ignored by the conversions below.
using ModifierFlags = std::uint64_t;

// Flag by flag, both ways: control, option, shift and command; any other bit is dropped.
std::uint32_t carbonFlags(ModifierFlags flags);
ModifierFlags modifierFlagsFromCarbon(std::uint32_t carbonModifiers);

// "⌃", "⌥", "⇧", "⌘" for the set flags, in that order; empty for none.
QString modifierFlagsDescription(ModifierFlags flags);

// A key combination: a platform key code and a modifier mask (carbon::cmdKey, ...). Equal when both fields are. A plain
// value, usable on any thread.
struct KeyCombo {
  std::uint32_t carbonKeyCode = 0;
  std::uint32_t carbonModifiers = 0;

  // The key's code and the flags converted with carbonFlags().
  static KeyCombo fromKey(Key key, ModifierFlags modifiers);

  // The key of carbonKeyCode, if the code has one.
  std::optional<Key> key() const;
  // Stores the key's code; none stores 0, which reads back as `a`.
  void setKey(std::optional<Key> key);
  ModifierFlags modifiers() const;
  void setModifiers(ModifierFlags modifiers);
  bool isValid() const { return true; }

  // The modifiers' glyphs followed by the key's description; only the glyphs when the code has no
  // key.
  QString description() const;

  // {"keyCode": carbonKeyCode, "modifiers": carbonModifiers}, both as 64-bit signed integers.
  QVariantMap dictionaryRepresentation() const;
  // Reads that form back. None when either entry is missing, is not an integer, or lies outside
  // 0 to 4,294,967,295.
  static std::optional<KeyCombo> fromDictionary(const QVariantMap& dictionary);

  // The combinations the desktop keeps for itself. X11 offers no list of the desktop's hot keys,
  // so this is empty.
  static std::vector<KeyCombo> systemReservedCombos();
  // The key equivalents of the application's main menu. The tray application has no main menu, so
  // this is empty.
  static std::vector<KeyCombo> mainMenuCombos();

  bool operator==(const KeyCombo&) const = default;
};

}  // namespace zv
