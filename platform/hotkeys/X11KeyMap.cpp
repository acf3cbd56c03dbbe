/*
 * Translates a stored hot-key combination into X11 terms. Key codes go to keysyms through a table
 * that is built at compile time. Modifier flags go to X11 modifier bits: Shift and Control are
 * fixed, while Super and Alt come from the masks the caller read from the server's modifier map. A
 * result of 0 from the key lookup means the key has no X11 counterpart.
 */
#include "platform/hotkeys/X11KeyMap.h"

#include "platform/hotkeys/HotKeyBackend.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xproto.h>

#include <array>
#include <utility>

namespace zv {

namespace {

// Indexed by the platform key code, 0 to 126.
constexpr std::array<std::uint32_t, 127> makeKeysyms() {
  // Value-initialized, so every code without a row stays 0, the "no counterpart" answer.
  std::array<std::uint32_t, 127> k{};
  // Each row is platform code, then keysym. Every code must be below 127, or the constant
  // evaluation fails.
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0, XK_a}, {11, XK_b}, {8, XK_c}, {2, XK_d}, {14, XK_e}, {3, XK_f}, {5, XK_g}, {4, XK_h},
      {34, XK_i}, {38, XK_j}, {40, XK_k}, {37, XK_l}, {46, XK_m}, {45, XK_n}, {31, XK_o},
      {35, XK_p}, {12, XK_q}, {15, XK_r}, {1, XK_s}, {17, XK_t}, {32, XK_u}, {9, XK_v}, {13, XK_w},
      {7, XK_x}, {16, XK_y}, {6, XK_z},
      {29, XK_0}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {23, XK_5}, {22, XK_6},
      {26, XK_7}, {28, XK_8}, {25, XK_9},
      {47, XK_period}, {39, XK_apostrophe}, {30, XK_bracketright}, {41, XK_semicolon},
      {44, XK_slash}, {42, XK_backslash}, {43, XK_comma}, {24, XK_equal}, {50, XK_grave},
      {33, XK_bracketleft}, {27, XK_minus}, {10, XK_section},
      {49, XK_space}, {48, XK_Tab}, {36, XK_Return},
      {55, XK_Super_L}, {54, XK_Super_R}, {58, XK_Alt_L}, {61, XK_Alt_R}, {59, XK_Control_L},
      {62, XK_Control_R}, {56, XK_Shift_L}, {60, XK_Shift_R}, {57, XK_Caps_Lock},
      {116, XK_Prior}, {121, XK_Next}, {115, XK_Home}, {119, XK_End}, {126, XK_Up},
      {124, XK_Right}, {125, XK_Down}, {123, XK_Left},
      {122, XK_F1}, {120, XK_F2}, {99, XK_F3}, {118, XK_F4}, {96, XK_F5}, {97, XK_F6},
      {98, XK_F7}, {100, XK_F8}, {101, XK_F9}, {109, XK_F10}, {103, XK_F11}, {111, XK_F12},
      {105, XK_F13}, {107, XK_F14}, {113, XK_F15}, {106, XK_F16}, {64, XK_F17}, {79, XK_F18},
      {80, XK_F19}, {90, XK_F20},
      {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3}, {86, XK_KP_4}, {87, XK_KP_5},
      {88, XK_KP_6}, {89, XK_KP_7}, {91, XK_KP_8}, {92, XK_KP_9},
      {71, XK_Clear}, {65, XK_KP_Decimal}, {75, XK_KP_Divide}, {76, XK_KP_Enter},
      {81, XK_KP_Equal}, {78, XK_KP_Subtract}, {67, XK_KP_Multiply}, {69, XK_KP_Add},
      {53, XK_Escape}, {51, XK_BackSpace}, {117, XK_Delete}, {114, XK_Insert},
      {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume}, {74, XF86XK_AudioMute},
  };
  // Rows are assigned in order, so a code listed twice would keep its later keysym.
  for (const auto& [code, keysym] : rows) k[code] = keysym;
  return k;
}

// Built during compilation, so lookups need no run-time setup.
constexpr std::array<std::uint32_t, 127> kKeysyms = makeKeysyms();

}  // namespace

std::uint32_t x11KeysymForKeyCode(std::uint32_t carbonKeyCode) {
  // Codes of 127 and above return 0 rather than reading past the table; for example, 49 gives
  // XK_space.
  return carbonKeyCode < kKeysyms.size() ? kKeysyms[carbonKeyCode] : 0;
}

std::uint16_t x11ModifiersForCarbon(std::uint32_t carbonModifiers, const X11ModifierMasks& masks) {
  std::uint16_t mods = 0;
  // Each flag adds its bits independently: cmdKey|shiftKey (0x300) with super set to Mod4 gives
  // Mod4|Shift. A zero super or alt mask adds nothing.
  if (carbonModifiers & carbon::cmdKey) mods |= masks.super;
  if (carbonModifiers & carbon::shiftKey) mods |= XCB_MOD_MASK_SHIFT;
  if (carbonModifiers & carbon::optionKey) mods |= masks.alt;
  if (carbonModifiers & carbon::controlKey) mods |= XCB_MOD_MASK_CONTROL;
  return mods;
}

}  // namespace zv
