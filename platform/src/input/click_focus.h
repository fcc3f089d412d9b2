// The wait of key events and pointer moves for a window manager that focuses on click (see
// click_focus.cpp).
#pragma once

#include <X11/Xlib.h>

#include <chrono>

namespace qel::input::xtest {

using Clock = std::chrono::steady_clock;

// The most a key or move waits for the manager: only a manager that has stopped answering takes
// this long.
constexpr auto kClickSettleBound = std::chrono::seconds(5);
// The most the next press of a double or triple click waits: past the double-click time of the
// usual toolkits the presses would no longer make one click. A press held that long is still
// frozen in the server, where the next one queues behind it safely.
constexpr auto kNextPressBound = std::chrono::milliseconds(150);

// Notes, before a press of X button `button` is sent, what the next press, keys and moves are to
// wait for; without a window manager, gives the pressed window the focus. The caller holds the
// display lock.
void note_press(Display* d, unsigned button);
// Notes that the release of a noted press has been sent.
void note_release(unsigned button);
// Waits, before a press, key events and pointer moves, until the manager has passed on the last
// press noted by note_press and the focus has moved if it was to; gives up after `bound`. Takes
// the display lock only for each look.
void await_click_focus(Display* d, Clock::duration bound = kClickSettleBound);

}  // namespace qel::input::xtest
