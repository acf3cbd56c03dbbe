#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <span>

namespace zv {

// The keyboard keys a hot key can use, each with its platform virtual key code (the code stored in
// the settings; the hot-key backend maps it to the desktop's own keys). Plain values, usable on any
// thread.
//
// `return_` and `delete_` carry a trailing underscore because their names are C++ keywords.
enum class Key : std::uint8_t {
  a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r, s, t, u, v, w, x, y, z,
  zero, one, two, three, four, five, six, seven, eight, nine,
  period, quote, rightBracket, semicolon, slash, backslash, comma, equal, grave, leftBracket, minus,
  section, space, tab, return_,
  command, rightCommand, option, rightOption, control, rightControl, shift, rightShift, function,
  capsLock,
  pageUp, pageDown, home, end, upArrow, rightArrow, downArrow, leftArrow,
  f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20,
  keypad0, keypad1, keypad2, keypad3, keypad4, keypad5, keypad6, keypad7, keypad8, keypad9,
  keypadClear, keypadDecimal, keypadDivide, keypadEnter, keypadEquals, keypadMinus, keypadMultiply,
  keypadPlus,
  escape, delete_, forwardDelete, help, volumeUp, volumeDown, mute,
};

inline constexpr std::size_t kKeyCount = 114;

// Every key, in declaration order.
std::span<const Key> allKeys();

// The key's platform virtual key code.
std::uint32_t carbonKeyCode(Key key);

// The key with that code; none for 52, 66, 68, 70, 77, 93, 94, 95, 102, 104, 108, 110, 112 and every
// code above 126.
std::optional<Key> keyFromCarbonKeyCode(std::uint32_t code);

// Printable text: letters in capitals, digits, punctuation as itself, F-keys with their private-use
// prefix, everything else as a symbol ("⌘", "⇞", "🔊", ...).
QString description(Key key);

// The key named by `text`: its name ("leftArrow"), its character or symbol ("]", "←"), in any letter
// case. Nothing is trimmed. Unknown texts give none.
std::optional<Key> keyFromString(const QString& text);

}  // namespace zv
