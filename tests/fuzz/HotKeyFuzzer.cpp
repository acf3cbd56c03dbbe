// The stored push-to-talk combination: the key code and modifier values as the defaults store
// may hold them (any kind, any value), read by the settings and turned into a registered hot key
// as push-to-talk does; and the same values in a combination's dictionary form.
//
// Input: for the key code, then for the modifiers, a kind byte (modulo 6: absent, Boolean,
// integer, double, string, bytes) and 8 value bytes (little-endian; the string and bytes kinds take
// them as text). Missing bytes read as zero.

#include "model/AppSettings.h"
#include "core/HotkeyDisplay.h"
#include "core/hotkey/HotKey.h"
#include "core/hotkey/KeyCombo.h"
#include "core/hotkey/PushToTalk.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/hotkeys/FakeHotKeyBackend.h"
#include "platform/hotkeys/X11KeyMap.h"
#include "tests/fuzz/FuzzSupport.h"

#include <QVariant>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// One stored value: 9 input bytes from `offset`.
std::optional<zv::DefaultsValue> storedValue(const std::uint8_t* data, std::size_t size, std::size_t offset) {
  std::uint8_t field[9] = {};
  if (offset < size) std::memcpy(field, data + offset, std::min<std::size_t>(9, size - offset));
  std::uint64_t bits = 0;
  std::memcpy(&bits, field + 1, sizeof bits);  // the machine is little-endian (x86-64, arm64)
  const auto text = [&] { return QByteArray(reinterpret_cast<const char*>(field + 1), 8); };
  switch (field[0] % 6) {
    case 0: return std::nullopt;
    case 1: return bool(bits & 1);
    case 2: return std::int64_t(bits);
    case 3: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 4: return QString::fromUtf8(text());
    default: return text();
  }
}

QVariant asVariant(const std::optional<zv::DefaultsValue>& value) {
  if (!value) return {};
  return std::visit([](const auto& v) { return QVariant::fromValue(v); }, *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zv::fuzz::application();
  const auto storedKey = storedValue(data, size, 0);
  const auto storedModifiers = storedValue(data, size, 9);

  zv::MemoryDefaultsStore defaults;
  if (storedKey) defaults.setValue(QString::fromLatin1(zv::AppSettings::keyPttKey), *storedKey);
  if (storedModifiers) defaults.setValue(QString::fromLatin1(zv::AppSettings::keyPttMods), *storedModifiers);
  const zv::AppSettings settings(defaults);
  zv::hotkeyDisplayString(settings.pttKeyCode(), settings.pttModifiers());
  zv::x11KeysymForKeyCode(settings.pttKeyCode());

  if (const auto key = zv::pushToTalkKey(settings.pttKeyCode())) {
    zv::FakeHotKeyBackend backend;
    zv::HotKeysController controller(&backend);
    bool pressed = false;
    zv::HotKey hotKey(controller, *key, zv::ModifierFlags(settings.pttModifiers()), [&] { pressed = true; });
    const zv::KeyCombo& combo = hotKey.keyCombo();
    combo.description();
    zv::x11ModifiersForCarbon(combo.carbonModifiers, {.super = 0x40, .alt = 0x8, .numLock = 0x10});
    ZV_FUZZ_CHECK(zv::KeyCombo::fromDictionary(combo.dictionaryRepresentation()) == combo);
    // The combination registered is the one that fires.
    ZV_FUZZ_CHECK(backend.send(combo.carbonKeyCode, combo.carbonModifiers, zv::HotKeyEvent::pressed) && pressed);
  }

  const QVariantMap dictionary{{QStringLiteral("keyCode"), asVariant(storedKey)},
                               {QStringLiteral("modifiers"), asVariant(storedModifiers)}};
  if (const auto combo = zv::KeyCombo::fromDictionary(dictionary)) combo->description();
  return 0;
}
