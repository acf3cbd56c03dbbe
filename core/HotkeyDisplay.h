#pragma once

#include <QString>

#include <cstdint>

namespace zv {

// Platform modifier-flag bits as stored in the settings.
inline constexpr std::uint64_t kModifierShift = 0x20000;
inline constexpr std::uint64_t kModifierControl = 0x40000;
inline constexpr std::uint64_t kModifierOption = 0x80000;
inline constexpr std::uint64_t kModifierCommand = 0x100000;

// A short display name for a platform virtual key code: letters, digits, a few symbols, F1 to F12;
// "?" for every other code.
QString keyName(std::uint32_t keyCode);

// The push-to-talk combination as text: "⌃", "⌥", "⇧", "⌘" for the set modifiers, in that order,
// then keyName(keyCode). Other modifier bits are ignored. The default (9, 0x120000) is "⇧⌘V".
QString hotkeyDisplayString(std::uint32_t keyCode, std::uint64_t modifiers);

}  // namespace zv
