/*
 * Converts between platform modifier flags and the backend's modifier mask through a four-row
 * table, and builds, describes and serialises KeyCombo values. The same table fixes the order of
 * the glyphs in descriptions. Serialisation writes both fields as 64-bit integers, and reading
 * back accepts only integer variants within the unsigned 32-bit range.
 */
#include "core/hotkey/KeyCombo.h"

#include <QMetaType>

#include <array>
#include <limits>

namespace zv {

namespace {

// Pairs a platform flag with its mask bit and its glyph. The conversions in both directions and
// the description all walk these rows.
struct ModifierRow {
  ModifierFlags flag;
  std::uint32_t carbon;
  const char* glyph;  // UTF-8
};

// In description order.
constexpr std::array<ModifierRow, 4> kModifiers{{
    {kModifierControl, carbon::controlKey, "\u2303"},
    {kModifierOption, carbon::optionKey, "\u2325"},
    {kModifierShift, carbon::shiftKey, "\u21E7"},
    {kModifierCommand, carbon::cmdKey, "\u2318"},
}};

// An integer entry of a dictionary within 0 to 2^32 - 1.
std::optional<std::uint32_t> uint32Entry(const QVariantMap& dictionary, const QString& key) {
  // A missing entry gives none.
  const auto it = dictionary.find(key);
  if (it == dictionary.end()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The switch is on the stored type, so doubles, strings and bools give none even when they would
  // convert to a number. For example, a QVariant holding "5" is rejected.
  switch (it->typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong: {
      const qlonglong v = it->toLongLong();
      // For example, -1 and 4294967296 give none, while 4294967295 fits.
      if (v < 0 || v > qlonglong(kMax)) return std::nullopt;
      return std::uint32_t(v);
    }
    case QMetaType::UInt:
    case QMetaType::ULongLong: {
      const qulonglong v = it->toULongLong();
      // Unsigned values can't be negative, so only the upper bound is checked.
      if (v > kMax) return std::nullopt;
      return std::uint32_t(v);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

// For example, shift and command give carbon::shiftKey | carbon::cmdKey. Any flag outside the four
// rows is dropped.
std::uint32_t carbonFlags(ModifierFlags flags) {
  std::uint32_t mask = 0;
  for (const auto& m : kModifiers) {
    if (flags & m.flag) mask |= m.carbon;
  }
  return mask;
}

// Mask bits outside the four rows are dropped, so a round trip keeps only these four modifiers.
ModifierFlags modifierFlagsFromCarbon(std::uint32_t carbonModifiers) {
  ModifierFlags flags = 0;
  for (const auto& m : kModifiers) {
    if (carbonModifiers & m.carbon) flags |= m.flag;
  }
  return flags;
}

// Glyphs follow the table's order, whatever order the bits have. For example, command with control
// gives "⌃⌘".
QString modifierFlagsDescription(ModifierFlags flags) {
  QString text;
  for (const auto& m : kModifiers) {
    if (flags & m.flag) text += QString::fromUtf8(m.glyph);
  }
  return text;
}

KeyCombo KeyCombo::fromKey(Key key, ModifierFlags modifiers) {
  // zv:: is needed because the member field carbonKeyCode hides the free function inside the
  // struct. The same applies in setKey().
  return {zv::carbonKeyCode(key), carbonFlags(modifiers)};
}

std::optional<Key> KeyCombo::key() const { return keyFromCarbonKeyCode(carbonKeyCode); }

void KeyCombo::setKey(std::optional<Key> key) { carbonKeyCode = key ? zv::carbonKeyCode(*key) : 0; }

ModifierFlags KeyCombo::modifiers() const { return modifierFlagsFromCarbon(carbonModifiers); }

void KeyCombo::setModifiers(ModifierFlags modifiers) { carbonModifiers = carbonFlags(modifiers); }

QString KeyCombo::description() const {
  // Goes through modifiers(), so only the four table modifiers are shown.
  QString text = modifierFlagsDescription(modifiers());
  // A code with no key, such as 52, gives the glyphs alone.
  if (const auto k = key()) text += zv::description(*k);
  return text;
}

QVariantMap KeyCombo::dictionaryRepresentation() const {
  // Written as qlonglong, which fromDictionary() reads back through its LongLong case.
  return {{QStringLiteral("keyCode"), qlonglong(carbonKeyCode)},
          {QStringLiteral("modifiers"), qlonglong(carbonModifiers)}};
}

std::optional<KeyCombo> KeyCombo::fromDictionary(const QVariantMap& dictionary) {
  const auto code = uint32Entry(dictionary, QStringLiteral("keyCode"));
  const auto modifiers = uint32Entry(dictionary, QStringLiteral("modifiers"));
  // Both entries are required. A dictionary with only one of them gives none.
  if (!code || !modifiers) return std::nullopt;
  return KeyCombo{*code, *modifiers};
}

std::vector<KeyCombo> KeyCombo::systemReservedCombos() { return {}; }

std::vector<KeyCombo> KeyCombo::mainMenuCombos() { return {}; }

}  // namespace zv
