// Reads of the desktop's keyboard and pointer state, on a display connection of the reader's own
// (polled by a watcher thread apart from the input and window threads).
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace qel::platform {

class InputStateReader {
 public:
  // Opens $DISPLAY. Without a display every read answers "not down" or nothing.
  InputStateReader();
  ~InputStateReader();
  InputStateReader(const InputStateReader&) = delete;
  InputStateReader& operator=(const InputStateReader&) = delete;

  // The Escape key is held down now.
  bool escape_down();
  // The Escape key went down (on any keyboard, through XTest too) since the last call, even when
  // it is up again now: a tap shorter than a poll, which escape_down() misses. Seen through the
  // XInput2 raw key events of the root, which need no grab; always false without XInput2.
  bool escape_pressed_since_last();
  // The pointer on the root window, in physical pixels of the virtual screen.
  std::optional<std::pair<int, int>> pointer();

 private:
  struct Connection;
  std::unique_ptr<Connection> conn_;
};

}  // namespace qel::platform
