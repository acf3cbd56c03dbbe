#pragma once

#include <QByteArray>

#include <cstdint>
#include <initializer_list>

struct xcb_connection_t;

namespace zv::test {

// Types on an X display through the XTEST extension, as a user at the keyboard would: keys are
// named by X keysym (XK_v, XK_Super_L, ...). Every call returns once the server has processed the
// input, so the events are on their way to the clients when it returns.
class XTestKeyboard {
 public:
  explicit XTestKeyboard(const QByteArray& displayName);
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  bool isConnected() const;

  void press(std::uint32_t keysym);
  void release(std::uint32_t keysym);
  // Presses the keys in order, then releases them in reverse order.
  void tap(std::initializer_list<std::uint32_t> keysyms);

  xcb_connection_t* connection() const { return connection_; }
  std::uint8_t keycode(std::uint32_t keysym) const;

 private:
  void fake(std::uint8_t type, std::uint32_t keysym);
  void sync();

  xcb_connection_t* connection_ = nullptr;
};

}  // namespace zv::test
