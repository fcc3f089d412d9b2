// The wait of key events and pointer moves for a window manager that focuses on click (see
// click_focus.cpp).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <mutex>
#include <optional>

namespace qel::input::xtest {

using Clock = std::chrono::steady_clock;

// The most a key or move waits for the manager: only a manager that has stopped answering takes
// this long.
constexpr auto kClickSettleBound = std::chrono::seconds(5);
// The most the next press of a double or triple click waits: past the double-click time of the
// usual toolkits the presses would no longer make one click. A press held that long is still
// frozen in the server, where the next one queues behind it safely.
constexpr auto kNextPressBound = std::chrono::milliseconds(150);

// A press while a window manager runs. A manager that focuses on click grabs the button: the
// press is held (the pointer frozen) until the manager has handled it, and the manager moves the
// focus before it lets the press through, while key events are never held. Keys sent right after
// a click would go to the window focused before it, or reach the clicked window before the press
// (so that a click into a text field of the focused window came after the text). And a press
// that reaches the server while the manager is still busy with the one before it can be lost to
// the client altogether: openbox passed on only two of a triple click's three presses now and
// then, more often the busier the machine. So after a press, the next press, keys and pointer
// moves wait for the evidence that the manager has passed the press on:
// - when the press's release has been sent too, the server has processed that release (the
//   pointer no longer shows the button down): it was queued behind the held press and is let
//   through only with it. This costs a look at the pointer, and nothing of the manager's time;
// - for a press still held (a drag), the manager's answer to a request sent behind the press (it
//   handles its events in order, so it has let the press through by then);
// and, for a click that moves the focus, the focus has left the window that held it.
struct ClickFocus {
  unsigned button = 0;    // the X button pressed
  bool released = false;  // its release has been sent since
  Window frame =
      0;  // the top-level window (a child of the root) that was pressed (0: no focus wait)
  Window before = 0;  // the top-level window that held the focus then (0: none)
  Clock::time_point sent{};
};

// The press noted last and what it waits for, with the windows its wait looks at. One for the
// process: every synthesizer's presses go to the same server and window manager.
class ClickFocusWatch {
 public:
  // Notes, before a press of X button `button` is sent, what the next press, keys and moves are to
  // wait for; without a window manager, gives the pressed window the focus. The caller holds the
  // display lock.
  void note_press(Display* d, unsigned button);
  // Notes that the release of a noted press has been sent.
  void note_release(unsigned button);
  // Waits, before a press, key events and pointer moves, until the manager has passed on the last
  // press noted by note_press and the focus has moved if it was to; gives up after `bound`. Takes
  // the display lock only for each look.
  void await(Display* d, Clock::duration bound = kClickSettleBound);

 private:
  // The top-level window that holds the input focus; 0 when the focus is on none.
  Window focused_top_level(Display* d);
  // The probe window, when the running manager answers _NET_REQUEST_FRAME_EXTENTS; 0 otherwise.
  Window frame_extents_probe(Display* d);
  // Sends the manager, behind the press, the request whose answer shows that it has handled the
  // press; answers the probe window it is answered on (0: the manager answers no such request).
  Window ask_after_press(Display* d);

  std::mutex mu_;
  std::optional<ClickFocus> click_;  // guarded by mu_
  // An unmapped window of this process, for the manager to answer frame-extent requests on
  // (guarded by the display lock).
  Window probe_ = 0;
  Display* probe_display_ = nullptr;
  // The last focus looked up, with its top-level window: clicks in one window find it unchanged
  // (guarded by the display lock).
  struct FocusTop {
    Display* display = nullptr;
    Window focus = 0;
    Window top = 0;
  };
  FocusTop focus_top_;
};

// The process's watch, made on first use.
ClickFocusWatch& click_focus();

}  // namespace qel::input::xtest
