#pragma once

#include <QString>

#include <cstdint>

namespace zv {

// Platform modifier-flag bits as stored in the settings.
inline constexpr std::uint64_t kModifierShift = 0x20000;
inline constexpr std::uint64_t kModifierControl = 0x40000;
inline constexpr std::uint64_t kModifierOption = 0x80000;
inline constexpr std::uint64_t kModifierCommand = 0x100000;

// Combinations are shown with the names a PC keyboard and the Linux desktops use, whatever the
// stored flag says: command is "Super", option "Alt", control "Ctrl", shift "Shift".

// A short display name for a platform virtual key code: letters, digits, Return, Tab, Space,
// Backspace, Esc, F1 to F12; "?" for every other code.
QString keyName(std::uint32_t keyCode);

// The set modifiers of a stored flag word, each followed by "+", in the order Super, Ctrl, Alt,
// Shift ("Super+Shift+"); other bits are ignored.
QString modifierPrefix(std::uint64_t modifiers);

// The push-to-talk combination as text: modifierPrefix(modifiers), then keyName(keyCode). The
// default (9, 0x120000) is "Super+Shift+V".
QString hotkeyDisplayString(std::uint32_t keyCode, std::uint64_t modifiers);

}  // namespace zv
