/*
 * Turns a stored push-to-talk key code and modifier flag word into display text: the set
 * modifiers' names come first in a fixed order, then the key's name from a table. The two parts
 * are built separately and joined, so an unknown key still shows its modifiers, as in "Ctrl+?".
 */
#include "core/HotkeyDisplay.h"

#include <array>
#include <utility>

namespace zv {

namespace {

// One table entry: a platform key code and the text shown for it.
struct Name {
  std::uint32_t code;
  const char* text;  // UTF-8
};

// Not sorted by code, so lookup scans every entry; each code appears once, so the first match is
// the only one.
constexpr std::array kNames{
    Name{0, "A"},   Name{1, "S"},   Name{2, "D"},   Name{3, "F"},   Name{4, "H"},   Name{5, "G"},
    Name{6, "Z"},   Name{7, "X"},   Name{8, "C"},   Name{9, "V"},   Name{11, "B"},  Name{12, "Q"},
    Name{13, "W"},  Name{14, "E"},  Name{15, "R"},  Name{16, "Y"},  Name{17, "T"},  Name{18, "1"},
    Name{19, "2"},  Name{20, "3"},  Name{21, "4"},  Name{22, "6"},  Name{23, "5"},  Name{25, "9"},
    Name{26, "7"},  Name{28, "8"},  Name{29, "0"},  Name{31, "O"},  Name{32, "U"},  Name{34, "I"},
    Name{35, "P"},  Name{37, "L"},  Name{38, "J"},  Name{40, "K"},  Name{45, "N"},  Name{46, "M"},
    Name{36, "Return"}, Name{48, "Tab"},   Name{49, "Space"}, Name{51, "Backspace"}, Name{53, "Esc"},
    Name{122, "F1"}, Name{120, "F2"}, Name{99, "F3"},  Name{118, "F4"}, Name{96, "F5"},
    Name{97, "F6"},  Name{98, "F7"},  Name{100, "F8"}, Name{101, "F9"}, Name{109, "F10"},
    Name{103, "F11"}, Name{111, "F12"},
};

}  // namespace

QString keyName(std::uint32_t keyCode) {
  for (const auto& n : kNames) {
    if (n.code == keyCode) return QString::fromUtf8(n.text);
  }
  return QStringLiteral("?");
}

QString modifierPrefix(std::uint64_t modifiers) {
  // Array order sets the output order whatever the bit values: 0x120000 holds the command and
  // shift bits and gives "Super+Shift+".
  static constexpr std::pair<std::uint64_t, const char*> kNames[] = {
      {kModifierCommand, "Super+"}, {kModifierControl, "Ctrl+"}, {kModifierOption, "Alt+"}, {kModifierShift, "Shift+"}};
  QString text;
  for (const auto& [bit, name] : kNames) {
    if (modifiers & bit) text += QLatin1String(name);
  }
  return text;
}

QString hotkeyDisplayString(std::uint32_t keyCode, std::uint64_t modifiers) {
  return modifierPrefix(modifiers) + keyName(keyCode);
}

}  // namespace zv
