/*
 * Keeps one xcb connection to the display and sends each key as a faked XTEST key event. The
 * keysym is turned into a keycode first, and a round trip afterwards makes sure the server has
 * handled the event before the call returns.
 */
#include "tests/support/XTestKeyboard.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <iterator>

namespace zv::test {

XTestKeyboard::XTestKeyboard(const QByteArray& displayName) {
  // xcb_connect returns a connection object even when it fails; isConnected() reports the error.
  connection_ = xcb_connect(displayName.constData(), nullptr);
}

XTestKeyboard::~XTestKeyboard() { xcb_disconnect(connection_); }

bool XTestKeyboard::isConnected() const { return xcb_connection_has_error(connection_) == 0; }

std::uint8_t XTestKeyboard::keycode(std::uint32_t keysym) const {
  xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(connection_);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
  // The first keycode bound to the keysym, or 0 when none is bound.
  const std::uint8_t code = codes ? codes[0] : 0;
  std::free(codes);
  xcb_key_symbols_free(symbols);
  return code;
}

void XTestKeyboard::fake(std::uint8_t type, std::uint32_t keysym) {
  xcb_test_fake_input(connection_, type, keycode(keysym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}

void XTestKeyboard::press(std::uint32_t keysym) { fake(XCB_KEY_PRESS, keysym); }

void XTestKeyboard::release(std::uint32_t keysym) { fake(XCB_KEY_RELEASE, keysym); }

void XTestKeyboard::tap(std::initializer_list<std::uint32_t> keysyms) {
  for (std::uint32_t k : keysyms) press(k);
  // Releases in reverse: {XK_Super_L, XK_v} gives Super down, v down, v up, Super up.
  for (auto it = std::rbegin(keysyms); it != std::rend(keysyms); ++it) release(*it);
}

void XTestKeyboard::sync() {
  // Waiting for a GetInputFocus reply means the server has processed every request sent before it;
  // the reply itself is discarded.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace zv::test
