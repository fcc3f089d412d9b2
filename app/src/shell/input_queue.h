// The window's input, handed to ImGui in arrival order, frame by frame.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstddef>
#include <deque>

namespace qel::gui {

// Where the queue hands keys, characters and crossings over: the window's ImGui backend.
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void key(int key, int scancode, int action, int mods) = 0;
  virtual void character(unsigned c) = 0;
  virtual void enter(int entered) = 0;
};

// Keys, characters, pointer moves and mouse buttons in arrival order. ImGui 1.86 samples key and
// button state once per frame: a press and its release read in one frame are lost (fast typing
// drops newlines, a quick Ctrl+A does nothing), and characters that follow a key in one frame are
// inserted before it. The loop hands the queue over frame by frame instead: at most one key or
// button change per frame, and characters only ahead of it, so every press and every release
// reaches ImGui in a frame of its own and text lands in the order it was typed.
// The pointer is part of the same stream: a click is placed where the pointer was when it was
// made, not where the pointer is when the window reads it. A busy machine reads a burst of input
// late and all at once (a click, keys, a move on and another click), and the pointer has long
// moved on by then.
// A frame per change is slower than a program can type: a macro typing page after page into the
// window sends keys faster than frames hand them over, for as long as it types. The queue holds
// at most kBacklog events; when it is full the oldest is handed over at once, as the backend would
// take it without the queue, so a flood costs a few frames' exactness at its front and never more
// memory than the bound.
class InputQueue {
 public:
  // Some 2,700 typed characters (a press, a character and a release each): a macro's longest
  // usual text still reaches the window one change per frame.
  static constexpr size_t kBacklog = 8192;

  struct Event {
    enum Kind { kKey, kChar, kButton, kMove, kEnter } kind;
    int code = 0;  // GLFW key, mouse button, the character, or entered (1) / left (0)
    int scancode = 0;
    int action = 0;  // GLFW_PRESS, GLFW_RELEASE, GLFW_REPEAT
    int mods = 0;
    double x = 0, y = 0;  // pointer of a move, window coordinates
  };

  explicit InputQueue(InputSink& sink) : sink_(sink) {}

  void push(const Event& e);

  // Feeds the events of one frame to ImGui; answers whether events are left for the next.
  // A move after a change waits for the next frame, so the change is seen where it happened; a
  // button after a move waits too, so a drag is seen held at its end before it is let go.
  bool feed();

  // After the backend's new frame: the buttons as the queue has fed them (the backend reads the
  // device's state now, which may already include presses still waiting in the queue), and the
  // pointer where the queue has brought it (the backend reads where it is now). The backend's
  // answer on whether the pointer is over the window at all is kept, except in a frame with a
  // button event, which the window only gets with the pointer over it.
  void apply_buttons();

  // Focus lost: what was held is let go, as ImGui does with its own key state.
  void release_all();

  size_t queued() const { return events_.size(); }

 private:
  void hand_over(const Event& e);

  static constexpr int kButtons = 5;  // ImGui's mouse buttons
  InputSink& sink_;
  std::deque<Event> events_;
  bool down_[kButtons] = {};
  bool pressed_[kButtons] = {};
  ImVec2 at_;
  bool known_ = false;  // a move has been fed: at_ holds the pointer
  bool button_fed_ = false;
};

// Which frames are drawn while queued input is handed over. Drawing is most of a frame's cost, and
// on a busy machine it is what makes a burst of typed keys, handed over one change per frame, take
// seconds, so such frames are drawn only now and then, to keep the window showing what the input
// does; the frame that empties the queue is always drawn. The pause between drawn frames grows
// with what a draw costs: on a loaded machine a draw takes longer than a fixed pause (the software
// renderer's threads give way to everything else), so a fixed pause drew every frame and handed a
// burst over at the pace of drawing (a typed page and the Save click behind it came in half a
// minute late); with the pause, drawing takes at most one part in kShare of a busy stretch.
class BusyDraws {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kPause{100};  // the least time between busy draws
  static constexpr int kShare = 5;

  // Whether the frame that starts at `now` is drawn.
  bool due(bool more_input, Clock::time_point now) const { return !more_input || now >= next_; }
  // A frame was drawn from `start` to `end`.
  void drawn(Clock::time_point start, Clock::time_point end);

 private:
  Clock::time_point next_{};
};

}  // namespace qel::gui
