#include "platform/hotkeys/X11HotKeyBackend.h"

#include "platform/hotkeys/X11KeyMap.h"
#include "platform/log/Log.h"

#include <QSocketNotifier>
#include <QTimer>

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// The XKB header names a field `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

ZV_LOG_CATEGORY(lcHotKey, "HotKey")

namespace zv {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

constexpr std::uint8_t kKeyPress = XCB_KEY_PRESS;
constexpr std::uint8_t kKeyRelease = XCB_KEY_RELEASE;

std::uint8_t eventType(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

}  // namespace

struct X11HotKeyBackend::Impl {
  struct Grab {
    Registration registration;
    HotKeyID id;
    std::vector<xcb_keycode_t> keycodes;
    std::uint16_t modifiers;
    std::vector<std::uint16_t> lockVariants;
    // Pressed and not yet released: later presses are auto-repeat.
    bool held = false;
  };

  // Constant after construction.
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_key_symbols_t* keySymbols = nullptr;
  std::unique_ptr<QSocketNotifier> notifier;
  bool detectableAutoRepeat = false;
  QString unavailableReason;

  std::vector<Grab> grabs;
  Registration lastRegistration = 0;
  EventHandler handler;
  // An event read ahead of its turn while looking for auto-repeat's press after a release.
  xcb_generic_event_t* pending = nullptr;

  bool available() const { return unavailableReason.isEmpty(); }

  void connect(const Options& options) {
    QByteArray display = options.displayName;
    if (display.isEmpty()) {
      if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland") {
        unavailableReason = QStringLiteral("this is a Wayland session, which offers applications no global key grabs");
        return;
      }
      display = qgetenv("DISPLAY");
      if (display.isEmpty()) {
        unavailableReason = QStringLiteral("there is no X11 display (DISPLAY is not set)");
        return;
      }
    }
    int screen = 0;
    connection = xcb_connect(display.constData(), &screen);
    if (xcb_connection_has_error(connection)) {
      unavailableReason = QStringLiteral("the X11 display %1 cannot be reached").arg(QString::fromLocal8Bit(display));
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root = it.data->root;
    keySymbols = xcb_key_symbols_alloc(connection);
    if (options.detectableAutoRepeat) detectableAutoRepeat = enableDetectableAutoRepeat();
  }

  // Asks the server to send no release between auto-repeated presses.
  bool enableDetectableAutoRepeat() {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!ext || !ext->present) return false;
    XcbReply<xcb_xkb_use_extension_reply_t> use(xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (!use || !use->supported) return false;
    constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    XcbReply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
        connection, xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    return flags && (flags->value & flag);
  }

  // Which modifier bits Super, Alt and NumLock are on, from the server's modifier map; the usual
  // Mod4, Mod1 and Mod2 where a key is not mapped.
  X11ModifierMasks modifierMasks() const {
    X11ModifierMasks masks{.super = XCB_MOD_MASK_4, .alt = XCB_MOD_MASK_1, .numLock = XCB_MOD_MASK_2};
    XcbReply<xcb_get_modifier_mapping_reply_t> map(
        xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
    if (!map) return masks;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(map.get());
    const int perModifier = map->keycodes_per_modifier;
    X11ModifierMasks found{};
    // Shift, Lock and Control (0 to 2) are fixed; only Mod1 to Mod5 move. The first modifier that
    // holds a key wins.
    for (int mod = 3; mod < 8; ++mod) {
      const auto bit = std::uint16_t(1u << mod);
      for (int i = 0; i < perModifier; ++i) {
        const xcb_keycode_t code = codes[mod * perModifier + i];
        if (code == 0) continue;
        const xcb_keysym_t sym = xcb_key_symbols_get_keysym(keySymbols, code, 0);
        if (sym == XK_Super_L || sym == XK_Super_R) found.super = found.super ? found.super : bit;
        if (sym == XK_Alt_L || sym == XK_Alt_R || sym == XK_Meta_L) found.alt = found.alt ? found.alt : bit;
        if (sym == XK_Num_Lock) found.numLock = found.numLock ? found.numLock : bit;
      }
    }
    if (found.super) masks.super = found.super;
    if (found.alt) masks.alt = found.alt;
    if (found.numLock) masks.numLock = found.numLock;
    return masks;
  }

  std::vector<xcb_keycode_t> keycodesFor(xcb_keysym_t keysym) const {
    std::vector<xcb_keycode_t> result;
    XcbReply<xcb_keycode_t> codes(xcb_key_symbols_get_keycode(keySymbols, keysym));
    for (const xcb_keycode_t* c = codes.get(); c && *c != XCB_NO_SYMBOL; ++c) {
      if (std::find(result.begin(), result.end(), *c) == result.end()) result.push_back(*c);
    }
    return result;
  }

  // Returns once the server has released the grabs, so that the combination is free for others
  // (and typed input no longer reaches us) when an unregistration or a refusal returns.
  void ungrab(const Grab& grab) const {
    for (xcb_keycode_t code : grab.keycodes) {
      for (std::uint16_t lock : grab.lockVariants) {
        xcb_ungrab_key(connection, code, root, std::uint16_t(grab.modifiers | lock));
      }
    }
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }

  // The grab that a press of `code` with the modifier and lock state `state` activates.
  Grab* findGrab(xcb_keycode_t code, std::uint16_t state) {
    state &= 0xff;  // Shift, Lock, Control, Mod1 to Mod5; not the pointer buttons
    for (Grab& g : grabs) {
      if (!std::count(g.keycodes.begin(), g.keycodes.end(), code)) continue;
      for (std::uint16_t lock : g.lockVariants) {
        if (state == (g.modifiers | lock)) return &g;
      }
    }
    return nullptr;
  }

  Grab* findHeldGrab(xcb_keycode_t code) {
    for (Grab& g : grabs) {
      if (g.held && std::count(g.keycodes.begin(), g.keycodes.end(), code)) return &g;
    }
    return nullptr;
  }

  xcb_generic_event_t* nextEvent() {
    if (pending) return std::exchange(pending, nullptr);
    return xcb_poll_for_event(connection);
  }

  // Whether the release is auto-repeat's, followed at once by a press of the same key at the same
  // time; then that press is consumed too. Without detectable auto-repeat only.
  bool isAutoRepeatRelease(const xcb_key_release_event_t& release) {
    xcb_generic_event_t* next = xcb_poll_for_queued_event(connection);
    if (!next) return false;
    const auto* press = reinterpret_cast<const xcb_key_press_event_t*>(next);
    if (eventType(next) == kKeyPress && press->detail == release.detail && press->time == release.time) {
      std::free(next);
      return true;
    }
    pending = next;
    return false;
  }
};

X11HotKeyBackend::X11HotKeyBackend() : X11HotKeyBackend(Options{}) {}

X11HotKeyBackend::X11HotKeyBackend(Options options, QObject* parent)
    : QObject(parent), d_(std::make_unique<Impl>()) {
  d_->connect(options);
  if (!d_->available()) {
    qCInfo(lcHotKey, "global hot keys are unavailable: %s", qPrintable(d_->unavailableReason));
    return;
  }
  d_->notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(d_->connection), QSocketNotifier::Read);
  QObject::connect(d_->notifier.get(), &QSocketNotifier::activated, this, &X11HotKeyBackend::processEvents);
}

X11HotKeyBackend::~X11HotKeyBackend() {
  d_->notifier.reset();
  std::free(d_->pending);
  if (d_->keySymbols) xcb_key_symbols_free(d_->keySymbols);
  // Disconnecting releases every grab of the connection.
  if (d_->connection) xcb_disconnect(d_->connection);
}

bool X11HotKeyBackend::isAvailable() const { return d_->available(); }

QString X11HotKeyBackend::unavailableReason() const { return d_->unavailableReason; }

HotKeyBackend::Registration X11HotKeyBackend::registerHotKey(std::uint32_t carbonKeyCode,
                                                             std::uint32_t carbonModifiers, HotKeyID id) {
  const auto refuse = [&](const QString& reason) -> Registration {
    qCWarning(lcHotKey, "global hot key (key code %u, modifiers 0x%x) not registered: %s", carbonKeyCode,
              carbonModifiers, qPrintable(reason));
    return 0;
  };
  if (!d_->available()) return refuse(d_->unavailableReason);
  const std::uint32_t keysym = x11KeysymForKeyCode(carbonKeyCode);
  if (keysym == 0) return refuse(QStringLiteral("the key has no X11 counterpart"));

  Impl::Grab grab{.registration = 0, .id = id, .keycodes = d_->keycodesFor(keysym), .modifiers = 0,
                  .lockVariants = {}};
  if (grab.keycodes.empty()) return refuse(QStringLiteral("no key of this keyboard produces it"));
  const X11ModifierMasks masks = d_->modifierMasks();
  grab.modifiers = x11ModifiersForCarbon(carbonModifiers, masks);
  grab.lockVariants = {0, XCB_MOD_MASK_LOCK};
  if (masks.numLock && !(grab.modifiers & masks.numLock)) {
    grab.lockVariants.push_back(masks.numLock);
    grab.lockVariants.push_back(std::uint16_t(XCB_MOD_MASK_LOCK | masks.numLock));
  }

  std::vector<xcb_void_cookie_t> cookies;
  for (xcb_keycode_t code : grab.keycodes) {
    for (std::uint16_t lock : grab.lockVariants) {
      cookies.push_back(xcb_grab_key_checked(d_->connection, 0, d_->root, std::uint16_t(grab.modifiers | lock),
                                             code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
  }
  bool refused = false;
  for (xcb_void_cookie_t cookie : cookies) {
    if (XcbReply<xcb_generic_error_t> error{xcb_request_check(d_->connection, cookie)}) refused = true;
  }
  // Replies to the checks may have brought events into xcb's queue, which the socket notifier
  // no longer sees.
  QTimer::singleShot(0, this, &X11HotKeyBackend::processEvents);
  if (refused) {
    // Drop the variants that did succeed; ungrabbing one we never held does nothing.
    d_->ungrab(grab);
    return refuse(QStringLiteral("another application holds this combination"));
  }
  grab.registration = ++d_->lastRegistration;
  d_->grabs.push_back(std::move(grab));
  return d_->lastRegistration;
}

void X11HotKeyBackend::unregisterHotKey(Registration registration) {
  auto& grabs = d_->grabs;
  const auto it = std::find_if(grabs.begin(), grabs.end(),
                               [&](const Impl::Grab& g) { return g.registration == registration; });
  if (it == grabs.end()) return;
  if (d_->available()) {
    d_->ungrab(*it);
    QTimer::singleShot(0, this, &X11HotKeyBackend::processEvents);  // see registerHotKey()
  }
  grabs.erase(it);
}

bool X11HotKeyBackend::installEventHandler(EventHandler handler) {
  d_->handler = std::move(handler);
  return d_->available();
}

void X11HotKeyBackend::processEvents() {
  if (!d_->available()) return;
  while (xcb_generic_event_t* raw = d_->nextEvent()) {
    XcbReply<xcb_generic_event_t> ev(raw);
    const std::uint8_t type = eventType(ev.get());
    if (type == XCB_MAPPING_NOTIFY) {
      xcb_refresh_keyboard_mapping(d_->keySymbols, reinterpret_cast<xcb_mapping_notify_event_t*>(ev.get()));
      continue;
    }
    if (type != kKeyPress && type != kKeyRelease) continue;
    // Press and release events share one layout.
    const auto& key = *reinterpret_cast<const xcb_key_press_event_t*>(ev.get());

    HotKeyID id;
    HotKeyEvent kind = HotKeyEvent::pressed;
    if (type == kKeyPress) {
      Impl::Grab* grab = d_->findGrab(key.detail, key.state);
      if (!grab || grab->held) continue;  // not ours, or auto-repeat
      grab->held = true;
      id = grab->id;
    } else {
      Impl::Grab* grab = d_->findHeldGrab(key.detail);
      if (!grab) continue;
      if (!d_->detectableAutoRepeat &&
          d_->isAutoRepeatRelease(*reinterpret_cast<const xcb_key_release_event_t*>(ev.get()))) {
        continue;
      }
      grab->held = false;
      id = grab->id;
      kind = HotKeyEvent::released;
    }
    // The handler may register and unregister: nothing of the grab list is used after it.
    if (d_->handler) {
      EventHandler handler = d_->handler;
      handler(id, kind);
    }
  }
  if (xcb_connection_has_error(d_->connection)) {
    d_->unavailableReason = QStringLiteral("the connection to the X11 display was lost");
    d_->notifier->setEnabled(false);
    qCWarning(lcHotKey, "global hot keys stopped: %s", qPrintable(d_->unavailableReason));
    // No release can arrive any more: end the holds here.
    std::vector<HotKeyID> held;
    for (const Impl::Grab& g : d_->grabs) {
      if (g.held) held.push_back(g.id);
    }
    d_->grabs.clear();
    for (HotKeyID id : held) {
      if (EventHandler handler = d_->handler) handler(id, HotKeyEvent::released);
    }
  }
}

}  // namespace zv
