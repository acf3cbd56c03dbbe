#pragma once

#include <cstdint>
#include <functional>

namespace zv {

// The modifier mask of a stored key combination, in the platform's hot-key layout.
namespace carbon {
inline constexpr std::uint32_t cmdKey = 0x100;
inline constexpr std::uint32_t shiftKey = 0x200;
inline constexpr std::uint32_t optionKey = 0x800;
inline constexpr std::uint32_t controlKey = 0x1000;
}  // namespace carbon

// What a hot-key event carries back: the record given at registration.
struct HotKeyID {
  std::uint32_t signature = 0;
  std::uint32_t id = 0;
  bool operator==(const HotKeyID&) const = default;
};

enum class HotKeyEvent { pressed, released };

// The desktop's global hot keys: system-wide key combinations that are reported whichever
// application has the focus. Combinations are given in the platform's stored form (virtual key code
// and modifier mask, see core/hotkey/KeyCombo.h); each backend maps them to its own keys.
//
// A held combination is reported as one press and one release: keyboard auto-repeat is not a new
// press.
//
// Main thread only: registrations are made there and events are delivered there, from the event
// loop, never from inside a call into the backend.
class HotKeyBackend {
 public:
  // A live registration; 0 is none.
  using Registration = std::uint64_t;
  // Answers whether the event was ours.
  using EventHandler = std::function<bool(HotKeyID, HotKeyEvent)>;

  virtual ~HotKeyBackend() = default;

  // Grabs the combination; its events carry `id`. Returns 0 when the desktop refuses it (the
  // combination is taken, the key does not exist on this keyboard, no global hot keys at all).
  virtual Registration registerHotKey(std::uint32_t carbonKeyCode, std::uint32_t carbonModifiers,
                                      HotKeyID id) = 0;
  // Releases a registration; a held combination reports no release afterwards.
  virtual void unregisterHotKey(Registration registration) = 0;
  // Installs the one handler of every registration's events, replacing any before; an empty
  // handler removes it. Returns false when the backend cannot deliver events.
  virtual bool installEventHandler(EventHandler handler) = 0;
};

}  // namespace zv
