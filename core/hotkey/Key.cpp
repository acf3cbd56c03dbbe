/*
 * Maps each Key to its platform virtual key code, its display text and the names it accepts, all
 * from one constexpr table indexed by the enum's value. Lookups by key index the table directly.
 * Lookups by code or by text scan it in order and return the first match. Compile-time checks hold
 * the table to declaration order and to kKeyCount rows, which both the direct indexing and
 * allKeys() depend on.
 */
#include "core/hotkey/Key.h"

#include <array>

namespace zv {

namespace {

// One row per key: the key, its virtual key code, its display text and the names it accepts.
struct KeyInfo {
  Key key;
  // The value carbonKeyCode() returns and keyFromCarbonKeyCode() searches for.
  std::uint32_t code;
  const char* description;  // UTF-8
  // The texts keyFromString() accepts for this key, compared lower-cased; unused slots are null.
  std::array<const char*, 5> names;
};

// F-keys are described with a private-use prefix, U+F860 for one digit and U+F861 for two.
#define ZV_FKEY1(n, code) {Key::f##n, code, "\uF860F" #n, {"f" #n, "\uF860F" #n}}
// In both macros #n stringises the number and f##n pastes it onto the enumerator. For example,
// ZV_FKEY2(10, 109) gives Key::f10, code 109, the prefixed description, and the names "f10" and
// the prefixed text.
#define ZV_FKEY2(n, code) {Key::f##n, code, "\uF861F" #n, {"f" #n, "\uF861F" #n}}

// Rows must follow the enum's order, because info() indexes by enum value. Rows with fewer than
// five names leave the remaining slots null through aggregate initialisation.
constexpr std::array<KeyInfo, kKeyCount> kKeys{{
    {Key::a, 0, "A", {"a"}},
    {Key::b, 11, "B", {"b"}},
    {Key::c, 8, "C", {"c"}},
    {Key::d, 2, "D", {"d"}},
    {Key::e, 14, "E", {"e"}},
    {Key::f, 3, "F", {"f"}},
    {Key::g, 5, "G", {"g"}},
    {Key::h, 4, "H", {"h"}},
    {Key::i, 34, "I", {"i"}},
    {Key::j, 38, "J", {"j"}},
    {Key::k, 40, "K", {"k"}},
    {Key::l, 37, "L", {"l"}},
    {Key::m, 46, "M", {"m"}},
    {Key::n, 45, "N", {"n"}},
    {Key::o, 31, "O", {"o"}},
    {Key::p, 35, "P", {"p"}},
    {Key::q, 12, "Q", {"q"}},
    {Key::r, 15, "R", {"r"}},
    {Key::s, 1, "S", {"s"}},
    {Key::t, 17, "T", {"t"}},
    {Key::u, 32, "U", {"u"}},
    {Key::v, 9, "V", {"v"}},
    {Key::w, 13, "W", {"w"}},
    {Key::x, 7, "X", {"x"}},
    {Key::y, 16, "Y", {"y"}},
    {Key::z, 6, "Z", {"z"}},
    {Key::zero, 29, "0", {"zero", "0"}},
    {Key::one, 18, "1", {"one", "1"}},
    {Key::two, 19, "2", {"two", "2"}},
    {Key::three, 20, "3", {"three", "3"}},
    {Key::four, 21, "4", {"four", "4"}},
    {Key::five, 23, "5", {"five", "5"}},
    {Key::six, 22, "6", {"six", "6"}},
    {Key::seven, 26, "7", {"seven", "7"}},
    {Key::eight, 28, "8", {"eight", "8"}},
    {Key::nine, 25, "9", {"nine", "9"}},
    {Key::period, 47, ".", {"period", "."}},
    {Key::quote, 39, "\"", {"quote", "\""}},
    {Key::rightBracket, 30, "]", {"rightBracket", "]"}},
    {Key::semicolon, 41, ";", {"semicolon", ";"}},
    {Key::slash, 44, "/", {"slash", "/"}},
    {Key::backslash, 42, "\\", {"backslash", "\\"}},
    {Key::comma, 43, ",", {"comma", ","}},
    {Key::equal, 24, "=", {"equal", "="}},
    {Key::grave, 50, "`", {"grave", "`", "\u02CB", "\uFF40"}},
    {Key::leftBracket, 33, "[", {"leftBracket", "["}},
    {Key::minus, 27, "-", {"minus", "-"}},
    {Key::section, 10, "\u00A7", {"section", "\u00A7"}},
    {Key::space, 49, "\u2423", {"space", " ", "\u2423"}},
    {Key::tab, 48, "\u21E5", {"tab", "\t", "\u21E5"}},
    {Key::return_, 36, "\u21A9\uFE0E", {"return", "\r", "\u21A9\uFE0E", "\u23CE", "\u2B90"}},
    {Key::command, 55, "\u2318", {"command", "\u2318", "\uF8FF"}},
    {Key::rightCommand, 54, "\u2318", {"rightcommand"}},
    {Key::option, 58, "\u2325", {"option", "\u2325"}},
    {Key::rightOption, 61, "\u2325", {"rightoption"}},
    {Key::control, 59, "\u2303", {"control", "\u2303"}},
    {Key::rightControl, 62, "\u2303", {"rightcontrol"}},
    {Key::shift, 56, "\u21E7", {"shift", "\u21E7"}},
    {Key::rightShift, 60, "\u21E7", {"rightshift"}},
    {Key::function, 63, "fn", {"function", "fn"}},
    {Key::capsLock, 57, "\u21EA", {"capslock", "\u21EA"}},
    {Key::pageUp, 116, "\u21DE", {"pageup", "\u21DE"}},
    {Key::pageDown, 121, "\u21DF", {"pagedown", "\u21DF"}},
    {Key::home, 115, "\u2196", {"home", "\u2196"}},
    {Key::end, 119, "\u2198", {"end", "\u2198"}},
    {Key::upArrow, 126, "\u2191", {"uparrow", "\u2191"}},
    {Key::rightArrow, 124, "\u2192", {"rightarrow", "\u2192"}},
    {Key::downArrow, 125, "\u2193", {"downarrow", "\u2193"}},
    {Key::leftArrow, 123, "\u2190", {"leftarrow", "\u2190"}},
    ZV_FKEY1(1, 122),
    ZV_FKEY1(2, 120),
    ZV_FKEY1(3, 99),
    ZV_FKEY1(4, 118),
    ZV_FKEY1(5, 96),
    ZV_FKEY1(6, 97),
    ZV_FKEY1(7, 98),
    ZV_FKEY1(8, 100),
    ZV_FKEY1(9, 101),
    ZV_FKEY2(10, 109),
    ZV_FKEY2(11, 103),
    ZV_FKEY2(12, 111),
    ZV_FKEY2(13, 105),
    ZV_FKEY2(14, 107),
    ZV_FKEY2(15, 113),
    ZV_FKEY2(16, 106),
    ZV_FKEY2(17, 64),
    ZV_FKEY2(18, 79),
    ZV_FKEY2(19, 80),
    ZV_FKEY2(20, 90),
    {Key::keypad0, 82, "0", {"keypad0"}},
    {Key::keypad1, 83, "1", {"keypad1"}},
    {Key::keypad2, 84, "2", {"keypad2"}},
    {Key::keypad3, 85, "3", {"keypad3"}},
    {Key::keypad4, 86, "4", {"keypad4"}},
    {Key::keypad5, 87, "5", {"keypad5"}},
    {Key::keypad6, 88, "6", {"keypad6"}},
    {Key::keypad7, 89, "7", {"keypad7"}},
    {Key::keypad8, 91, "8", {"keypad8"}},
    {Key::keypad9, 92, "9", {"keypad9"}},
    {Key::keypadClear, 71, "\u2327", {"keypadclear", "\u2327"}},
    {Key::keypadDecimal, 65, ".", {"keypaddecimal"}},
    {Key::keypadDivide, 75, "/", {"keypaddivide"}},
    {Key::keypadEnter, 76, "\u21A9\uFE0E", {"keypadenter"}},
    {Key::keypadEquals, 81, "=", {"keypadequals"}},
    {Key::keypadMinus, 78, "-", {"keypadminus"}},
    {Key::keypadMultiply, 67, "\U0001D5D1", {"keypadmultiply"}},
    {Key::keypadPlus, 69, "+", {"keypadplus"}},
    {Key::escape, 53, "\u238B", {"escape", "\u238B"}},
    {Key::delete_, 51, "\u232B", {"delete", "\u232B"}},
    {Key::forwardDelete, 117, "\u2326", {"forwarddelete", "\u2326"}},
    {Key::help, 114, "?\u20DD", {"help", "?\u20DD"}},
    {Key::volumeUp, 72, "\U0001F50A", {"volumeup", "\U0001F50A"}},
    {Key::volumeDown, 73, "\U0001F509", {"volumedown", "\U0001F509"}},
    {Key::mute, 74, "\U0001F507", {"mute", "\U0001F507"}},
}};

#undef ZV_FKEY1
#undef ZV_FKEY2

// Each row's key must equal its index. A missing, duplicated or misplaced row fails compilation,
// and so does a short table, because its trailing rows are value-initialised to Key 0 and are
// rejected at their index.
constexpr bool tableInDeclarationOrder() {
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (std::size_t(kKeys[i].key) != i) return false;
  }
  return true;
}
static_assert(tableInDeclarationOrder(), "kKeys must list every key once, in declaration order");
// kKeyCount must equal mute's value plus one, so inserting a key before mute without raising
// kKeyCount stops the build.
static_assert(std::size_t(Key::mute) + 1 == kKeyCount);

// Built at compile time. Because of the order check, it is the same as listing enum values 0 to
// kKeyCount - 1.
constexpr std::array<Key, kKeyCount> makeAllKeys() {
  std::array<Key, kKeyCount> keys{};
  for (std::size_t i = 0; i < kKeyCount; ++i) keys[i] = kKeys[i].key;
  return keys;
}
constexpr std::array<Key, kKeyCount> kAllKeys = makeAllKeys();

// Direct index with no search. key must be one of the enumerators for the index to stay within the
// table.
const KeyInfo& info(Key key) { return kKeys[std::size_t(key)]; }

// Null slots never match. The stored name is lowered on every call, so mixed-case names such as
// "leftBracket" match "leftbracket".
bool matches(const QString& lowered, const char* name) {
  return name && lowered == QString::fromUtf8(name).toLower();
}

}  // namespace

std::span<const Key> allKeys() { return kAllKeys; }

// Example: Key::c has value 2, and kKeys[2].code is 8.
std::uint32_t carbonKeyCode(Key key) { return info(key).code; }

// Linear scan returning the first row with that code. For example, 8 gives Key::c, and 52 matches
// no row and gives none.
std::optional<Key> keyFromCarbonKeyCode(std::uint32_t code) {
  for (const KeyInfo& k : kKeys) {
    if (k.code == code) return k.key;
  }
  return std::nullopt;
}

// Keypad digits share their descriptions with the main digits, so a description alone does not
// identify a key.
QString description(Key key) { return QString::fromUtf8(info(key).description); }

// The text is lowered once, then rows are tried in table order and each row's slots in order, and
// the first match wins. For example, "LeftArrow" becomes "leftarrow" and gives leftArrow. "0"
// gives zero, because keypad0 only accepts "keypad0". "F" gives the letter f, while "F1" gives f1.
std::optional<Key> keyFromString(const QString& text) {
  const QString lowered = text.toLower();
  for (const KeyInfo& k : kKeys) {
    for (const char* name : k.names) {
      if (matches(lowered, name)) return k.key;
    }
  }
  return std::nullopt;
}

}  // namespace zv
