#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include "platform/input_state.h"
#include "platform/x11.h"

namespace qel::platform {

struct InputStateReader::Connection {
  x11::Connection display;
  KeyCode esc = 0;
};

InputStateReader::InputStateReader() : conn_(std::make_unique<Connection>()) {
  auto c = x11::Connection::open();
  if (!c) return;
  conn_->display = std::move(c).value();
  conn_->esc = XKeysymToKeycode(conn_->display.get(), XK_Escape);
}

InputStateReader::~InputStateReader() = default;

bool InputStateReader::escape_down() {
  const KeyCode esc = conn_->esc;
  if (!conn_->display || esc == 0) return false;
  char keys[32] = {};
  XQueryKeymap(conn_->display.get(), keys);
  return (keys[esc / 8] >> (esc % 8)) & 1;
}

std::optional<std::pair<int, int>> InputStateReader::pointer() {
  if (!conn_->display) return std::nullopt;
  Display* d = conn_->display.get();
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return std::make_pair(rx, ry);
}

}  // namespace qel::platform
