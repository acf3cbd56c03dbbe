// The key table, key combinations and the modifier conversions.

#include "core/hotkey/Key.h"
#include "core/hotkey/KeyCombo.h"

#include <gtest/gtest.h>

#include <limits>

namespace zv {
namespace {

// Builds QStrings from UTF-8 literals, because the tables below hold non-ASCII symbols.
const QString u8(const char* text) { return QString::fromUtf8(text); }

// One expected pairing of a key with its Carbon key code.
struct KeyCode {
  Key key;
  std::uint32_t code;
};

// Every key with its code, in declaration order.
constexpr KeyCode kKeyCodes[] = {
    {Key::a, 0}, {Key::b, 11}, {Key::c, 8}, {Key::d, 2}, {Key::e, 14}, {Key::f, 3}, {Key::g, 5},
    {Key::h, 4}, {Key::i, 34}, {Key::j, 38}, {Key::k, 40}, {Key::l, 37}, {Key::m, 46}, {Key::n, 45},
    {Key::o, 31}, {Key::p, 35}, {Key::q, 12}, {Key::r, 15}, {Key::s, 1}, {Key::t, 17}, {Key::u, 32},
    {Key::v, 9}, {Key::w, 13}, {Key::x, 7}, {Key::y, 16}, {Key::z, 6}, {Key::zero, 29}, {Key::one, 18},
    {Key::two, 19}, {Key::three, 20}, {Key::four, 21}, {Key::five, 23}, {Key::six, 22},
    {Key::seven, 26}, {Key::eight, 28}, {Key::nine, 25}, {Key::period, 47}, {Key::quote, 39},
    {Key::rightBracket, 30}, {Key::semicolon, 41}, {Key::slash, 44}, {Key::backslash, 42},
    {Key::comma, 43}, {Key::equal, 24}, {Key::grave, 50}, {Key::leftBracket, 33}, {Key::minus, 27},
    {Key::section, 10}, {Key::space, 49}, {Key::tab, 48}, {Key::return_, 36}, {Key::command, 55},
    {Key::rightCommand, 54}, {Key::option, 58}, {Key::rightOption, 61}, {Key::control, 59},
    {Key::rightControl, 62}, {Key::shift, 56}, {Key::rightShift, 60}, {Key::function, 63},
    {Key::capsLock, 57}, {Key::pageUp, 116}, {Key::pageDown, 121}, {Key::home, 115}, {Key::end, 119},
    {Key::upArrow, 126}, {Key::rightArrow, 124}, {Key::downArrow, 125}, {Key::leftArrow, 123},
    {Key::f1, 122}, {Key::f2, 120}, {Key::f3, 99}, {Key::f4, 118}, {Key::f5, 96}, {Key::f6, 97},
    {Key::f7, 98}, {Key::f8, 100}, {Key::f9, 101}, {Key::f10, 109}, {Key::f11, 103}, {Key::f12, 111},
    {Key::f13, 105}, {Key::f14, 107}, {Key::f15, 113}, {Key::f16, 106}, {Key::f17, 64}, {Key::f18, 79},
    {Key::f19, 80}, {Key::f20, 90}, {Key::keypad0, 82}, {Key::keypad1, 83}, {Key::keypad2, 84},
    {Key::keypad3, 85}, {Key::keypad4, 86}, {Key::keypad5, 87}, {Key::keypad6, 88}, {Key::keypad7, 89},
    {Key::keypad8, 91}, {Key::keypad9, 92}, {Key::keypadClear, 71}, {Key::keypadDecimal, 65},
    {Key::keypadDivide, 75}, {Key::keypadEnter, 76}, {Key::keypadEquals, 81}, {Key::keypadMinus, 78},
    {Key::keypadMultiply, 67}, {Key::keypadPlus, 69}, {Key::escape, 53}, {Key::delete_, 51},
    {Key::forwardDelete, 117}, {Key::help, 114}, {Key::volumeUp, 72}, {Key::volumeDown, 73},
    {Key::mute, 74},
};

// allKeys() must have the same size and order as kKeyCodes. Each key must map to its code, and
// that code must map back to the same key.
TEST(Key, EveryKeyHasItsCodeAndEveryCodeGivesItsKeyBack) {
  ASSERT_EQ(allKeys().size(), std::size(kKeyCodes));
  for (std::size_t i = 0; i < std::size(kKeyCodes); ++i) {
    const auto [key, code] = kKeyCodes[i];
    // Tags each failure with the code being checked.
    SCOPED_TRACE(code);
    EXPECT_EQ(allKeys()[i], key);
    EXPECT_EQ(carbonKeyCode(key), code);
    EXPECT_EQ(keyFromCarbonKeyCode(code), key);
  }
}

TEST(Key, CodesWithoutAKeyGiveNone) {
  // These are the codes in 0 through 126 that kKeyCodes leaves out, so each must give no key.
  const std::uint32_t gaps[] = {52, 66, 68, 70, 77, 93, 94, 95, 102, 104, 108, 110, 112};
  for (std::uint32_t code : gaps) EXPECT_EQ(keyFromCarbonKeyCode(code), std::nullopt) << code;
  // Codes above the highest mapped code (126) give none, up to the largest uint32.
  for (std::uint32_t code : {127u, 128u, 255u, 256u, std::numeric_limits<std::uint32_t>::max()}) {
    EXPECT_EQ(keyFromCarbonKeyCode(code), std::nullopt) << code;
  }
  int withKey = 0;
  for (std::uint32_t code = 0; code <= 126; ++code) withKey += keyFromCarbonKeyCode(code).has_value();
  // 127 codes minus 13 gaps gives 114, exactly the number of entries in kKeyCodes. So no code
  // outside the table maps to a key.
  EXPECT_EQ(withKey, 127 - int(std::size(gaps)));
}

// Keypad digits and the keypad point share the plain symbols ("7", "."). F1 to F9 and F10 to F20
// carry different leading private-use characters. Return and keypad Enter are "↩" followed by
// U+FE0E.
TEST(Key, Descriptions) {
  const struct {
    Key key;
    const char* text;
  } rows[] = {
      {Key::a, "A"}, {Key::z, "Z"}, {Key::zero, "0"}, {Key::nine, "9"}, {Key::keypad7, "7"},
      {Key::period, "."}, {Key::keypadDecimal, "."}, {Key::quote, "\""}, {Key::backslash, "\\"},
      {Key::grave, "`"}, {Key::keypadMinus, "-"}, {Key::keypadPlus, "+"}, {Key::keypadEquals, "="},
      {Key::f1, "\uF860F1"}, {Key::f9, "\uF860F9"}, {Key::f10, "\uF861F10"}, {Key::f20, "\uF861F20"},
      {Key::function, "fn"}, {Key::section, "§"}, {Key::space, "␣"}, {Key::tab, "⇥"},
      {Key::return_, "↩\uFE0E"}, {Key::keypadEnter, "↩\uFE0E"}, {Key::rightCommand, "⌘"},
      {Key::option, "⌥"}, {Key::rightControl, "⌃"}, {Key::shift, "⇧"}, {Key::capsLock, "⇪"},
      {Key::pageUp, "⇞"}, {Key::pageDown, "⇟"}, {Key::home, "↖"}, {Key::end, "↘"},
      {Key::upArrow, "↑"}, {Key::leftArrow, "←"}, {Key::keypadClear, "⌧"}, {Key::keypadMultiply, "𝗑"},
      {Key::escape, "⎋"}, {Key::delete_, "⌫"}, {Key::forwardDelete, "⌦"}, {Key::help, "?⃝"},
      {Key::volumeUp, "🔊"}, {Key::volumeDown, "🔉"}, {Key::mute, "🔇"},
  };
  // The failure message prints the expected text.
  for (const auto& row : rows) EXPECT_EQ(description(row.key), u8(row.text)) << row.text;
}

// keyFromString matches names in any case and accepts description symbols, raw characters (space,
// tab, "\r") and extra symbols for return and grave. It trims nothing. It needs the exact
// description, so "↩" without U+FE0E fails. The keypad symbols "+" and "𝗑" parse to nothing, and
// "f21" is rejected because no F21 exists.
TEST(Key, ParsingNamesAndSymbols) {
  const struct {
    const char* text;
    std::optional<Key> key;
  } rows[] = {
      {"leftarrow", Key::leftArrow}, {"LeftArrow", Key::leftArrow}, {"LEFTARROW", Key::leftArrow},
      {"←", Key::leftArrow}, {"F5", Key::f5}, {"f5", Key::f5}, {"\uF861F12", Key::f12},
      {"rightBracket", Key::rightBracket}, {"rightbracket", Key::rightBracket}, {"]", Key::rightBracket},
      {"A", Key::a}, {"0", Key::zero}, {"zero", Key::zero}, {".", Key::period}, {"keypad0", Key::keypad0},
      {"KeypadPlus", Key::keypadPlus}, {"fn", Key::function}, {"FUNCTION", Key::function},
      {" ", Key::space}, {"␣", Key::space}, {"\t", Key::tab}, {"\r", Key::return_},
      {"↩\uFE0E", Key::return_}, {"⏎", Key::return_}, {"⮐", Key::return_}, {"\uF8FF", Key::command},
      {"rightCommand", Key::rightCommand}, {"ˋ", Key::grave}, {"｀", Key::grave}, {"§", Key::section},
      {"?⃝", Key::help}, {"🔊", Key::volumeUp}, {"⇪", Key::capsLock},
      // No trimming, no text of another form, no keypad symbols.
      {"", std::nullopt}, {" a", std::nullopt}, {"a ", std::nullopt}, {"↩", std::nullopt},
      {"+", std::nullopt}, {"𝗑", std::nullopt}, {"left arrow", std::nullopt}, {"f21", std::nullopt},
  };
  // Failures print the text that was parsed.
  for (const auto& row : rows) EXPECT_EQ(keyFromString(u8(row.text)), row.key) << row.text;
}

// Every description must parse back to its own key, except where a description is shared. Then the
// plain or left-hand key wins. For example, keypad7 describes as "7", which parses to Key::seven.
// The descriptions of keypadPlus and keypadMultiply parse to nothing.
TEST(Key, ADescriptionParsesBackToItsKeyUnlessAnotherKeyOwnsIt) {
  const struct {
    Key key;
    std::optional<Key> parsed;
  } exceptions[] = {
      {Key::keypad0, Key::zero}, {Key::keypad1, Key::one}, {Key::keypad2, Key::two},
      {Key::keypad3, Key::three}, {Key::keypad4, Key::four}, {Key::keypad5, Key::five},
      {Key::keypad6, Key::six}, {Key::keypad7, Key::seven}, {Key::keypad8, Key::eight},
      {Key::keypad9, Key::nine}, {Key::keypadDecimal, Key::period}, {Key::keypadDivide, Key::slash},
      {Key::keypadEquals, Key::equal}, {Key::keypadMinus, Key::minus}, {Key::keypadEnter, Key::return_},
      {Key::rightCommand, Key::command}, {Key::rightOption, Key::option},
      {Key::rightControl, Key::control}, {Key::rightShift, Key::shift},
      {Key::keypadPlus, std::nullopt}, {Key::keypadMultiply, std::nullopt},
  };
  for (Key key : allKeys()) {
    std::optional<Key> expected = key;
    // The expectation defaults to the key itself, and a matching exception row replaces it.
    for (const auto& e : exceptions) {
      if (e.key == key) expected = e.parsed;
    }
    EXPECT_EQ(keyFromString(description(key)), expected) << description(key).toStdString();
  }
}

// Each row checks one flag set in both directions and as text. Single flags map to their Carbon
// constants, and the combined rows pin the numbers, for example shift plus command is 0x300.
// Descriptions keep the order control, option, shift, command.
TEST(ModifierFlags, ConvertFlagByFlagBothWaysAndDropEverythingElse) {
  const struct {
    ModifierFlags flags;
    std::uint32_t carbon;
    const char* text;
  } rows[] = {
      {0, 0, ""},
      {kModifierControl, carbon::controlKey, "⌃"},
      {kModifierOption, carbon::optionKey, "⌥"},
      {kModifierShift, carbon::shiftKey, "⇧"},
      {kModifierCommand, carbon::cmdKey, "⌘"},
      {kModifierShift | kModifierCommand, 0x300, "⇧⌘"},
      {kModifierControl | kModifierOption | kModifierCommand, 0x1900, "⌃⌥⌘"},
      {kModifierControl | kModifierOption | kModifierShift | kModifierCommand, 0x1B00, "⌃⌥⇧⌘"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(carbonFlags(row.flags), row.carbon);
    EXPECT_EQ(modifierFlagsFromCarbon(row.carbon), row.flags);
    EXPECT_EQ(modifierFlagsDescription(row.flags), u8(row.text));
    // Caps lock, numeric pad, help, function and the device-dependent bits change nothing.
    EXPECT_EQ(carbonFlags(row.flags | 0x10000 | 0x200000 | 0x400000 | 0x800000 | 0xFFFF), row.carbon);
    // So do the Carbon bits of other modifiers (caps lock 0x400, right-hand keys, ...).
    EXPECT_EQ(modifierFlagsFromCarbon(row.carbon | 0x400 | 0x2000 | 0x4000 | 0x8000 | 0xFF), row.flags);
  }
}

// fromKey turns Key::v into code 9 and the platform flags into Carbon, ignoring the bits that are
// not modifiers. The accessors convert back to the platform form, and the description puts the
// modifiers before the key.
TEST(KeyCombo, BuiltFromAKeyAndPlatformFlags) {
  const KeyCombo combo = KeyCombo::fromKey(Key::v, kModifierShift | kModifierCommand);
  EXPECT_EQ(combo, (KeyCombo{9, 0x300}));
  EXPECT_EQ(KeyCombo::fromKey(Key::v, kModifierShift | kModifierCommand | 0x10000 | 0x800000), combo);
  EXPECT_EQ(combo.key(), Key::v);
  EXPECT_EQ(combo.modifiers(), kModifierShift | kModifierCommand);
  EXPECT_EQ(combo.description(), u8("⇧⌘V"));
  EXPECT_TRUE(combo.isValid());
}

TEST(KeyCombo, KeyAndModifierAccessors) {
  // Code 52 is a gap with no key, so only the modifiers (Carbon 0x1100) show in the description.
  KeyCombo combo{52, 0x1100};
  EXPECT_EQ(combo.key(), std::nullopt);
  EXPECT_EQ(combo.description(), u8("⌃⌘")) << "a code without a key adds nothing";
  // With no key and no modifiers, the description is empty.
  EXPECT_EQ((KeyCombo{52, 0}).description(), "");
  combo.setKey(Key::f5);
  EXPECT_EQ(combo.carbonKeyCode, 96u);
  // Clearing the key stores code 0, which reads back as Key::a because 0 is A's code.
  combo.setKey(std::nullopt);
  EXPECT_EQ(combo.carbonKeyCode, 0u);
  EXPECT_EQ(combo.key(), Key::a);
  // setModifiers drops the 0x10000 bit and keeps only option's Carbon bit.
  combo.setModifiers(kModifierOption | 0x10000);
  EXPECT_EQ(combo.carbonModifiers, carbon::optionKey);
}

TEST(KeyCombo, DictionaryForm) {
  // The dictionary holds exactly two entries, both as qlonglong. 0x300 is stored as 768.
  const QVariantMap dictionary = KeyCombo{9, 0x300}.dictionaryRepresentation();
  EXPECT_EQ(dictionary.size(), 2);
  EXPECT_EQ(dictionary.value("keyCode"), QVariant(qlonglong(9)));
  EXPECT_EQ(dictionary.value("modifiers"), QVariant(qlonglong(768)));
  EXPECT_EQ(KeyCombo::fromDictionary(dictionary), (KeyCombo{9, 0x300}));

  // fromDictionary accepts int, qlonglong and qulonglong values up to the uint32 maximum.
  const qlonglong max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(KeyCombo::fromDictionary({{"keyCode", max}, {"modifiers", 0u}}), (KeyCombo{std::uint32_t(max), 0}));
  EXPECT_EQ(KeyCombo::fromDictionary({{"keyCode", int(5)}, {"modifiers", qulonglong(0x100)}}), (KeyCombo{5, 0x100}));

  // Rejected: a missing key, text, a double even when its value is whole, a bool, a negative
  // value, and anything above the uint32 maximum.
  const struct {
    const char* name;
    QVariantMap dictionary;
  } rejected[] = {
      {"empty", {}},
      {"no key code", {{"modifiers", 0}}},
      {"no modifiers", {{"keyCode", 9}}},
      {"text", {{"keyCode", "9"}, {"modifiers", 0}}},
      {"fraction", {{"keyCode", 9.0}, {"modifiers", 0}}},
      {"bool", {{"keyCode", 9}, {"modifiers", true}}},
      {"negative", {{"keyCode", -1}, {"modifiers", 0}}},
      {"too large", {{"keyCode", 9}, {"modifiers", max + 1}}},
      {"far too large", {{"keyCode", std::numeric_limits<qulonglong>::max()}, {"modifiers", 0}}},
  };
  for (const auto& row : rejected) EXPECT_EQ(KeyCombo::fromDictionary(row.dictionary), std::nullopt) << row.name;
}

}  // namespace
}  // namespace zv
