#pragma once

#include <cstdint>

namespace zv {

// The X11 keysym for a platform virtual key code (the stored form of a hot key's key): the keysym of
// the key with the same meaning, or of the key in the same place where the meaning differs (delete is
// BackSpace, forward delete is Delete, help is Insert). 0 for codes without a key and for the
// function key, which X11 never sees.
std::uint32_t x11KeysymForKeyCode(std::uint32_t carbonKeyCode);

// The modifier mask of a hot key in X11 terms: command is Super, option is Alt, control is Ctrl and
// shift is Shift. The masks of Super and Alt depend on the server's modifier map.
struct X11ModifierMasks {
  std::uint16_t super = 0;
  std::uint16_t alt = 0;
  std::uint16_t numLock = 0;
};
std::uint16_t x11ModifiersForCarbon(std::uint32_t carbonModifiers, const X11ModifierMasks& masks);

}  // namespace zv
