// The X11 side of the application's own main window, which the window library (GLFW) creates and
// draws: mapping, raising and the window manager's frame, read and asked for without waiting, and
// the key-press times of its connection.
//
// GLFW's own show, restore and frame-size calls wait for the window manager to show or frame the
// window, and that wait never times out while any other event is queued: a window manager that
// does not show the window at once (busy, or never) leaves the GUI thread spinning, with no frame
// drawn. These calls never wait. Each is called on the GUI thread, the one that owns the window.
#pragma once

#include <optional>

struct GLFWwindow;

namespace qel::platform::app_window {

// The window manager's frame around the window, in pixels.
struct FrameExtents {
  long left = 0, top = 0, right = 0, bottom = 0;
};

// A window manager runs on the window library's screen: it names its check window on the root.
bool has_window_manager();

// A window manager that ended without cleaning up (it crashed, or was killed) leaves the root
// naming its check window, which is gone. GLFW's start then takes its error handler and, finding
// no such window, never gives it back: the window's creation aborts the program. Called before
// glfwInit: the stale name is removed from the root (checked and removed under a server grab, so
// that a window manager starting meanwhile, whose check window exists before the root names it,
// is left alone). Answers whether there was a stale name to remove.
bool forget_gone_window_manager();

// Makes the window the program's own for its screen reads (platform/own_window.h), which leave
// it out of what they read of the desktop; nullptr forgets it. Called once the window exists,
// before any macro can run, and before the window is destroyed.
void register_as_own(GLFWwindow* window);

// Maps the window.
void map(GLFWwindow* window);

// The frame around the window once the window manager has framed it; none before.
std::optional<FrameExtents> frame_extents(GLFWwindow* window);

// Brings the window to the front (mapping an iconified window restores it). A window manager is
// asked through _NET_ACTIVE_WINDOW with the pager's source indication, which it honours even when
// this application has no recent input (an application's own request may be refused as focus
// stealing); without one the window is raised and given the focus directly.
void raise(GLFWwindow* window);

// Real presses of one key get strictly rising times on the window library's connection. With an
// input method open, GLFW takes a key press whose server time equals that of the last press of
// the same key for the copy an input method sends back, and drops it. Synthetic input (a macro
// typing into this window, XTest) presses one key several times within a millisecond: "\n\n"
// would lose its second Return. Copies sent back by an input method keep the original's time,
// which is then at or below the last one, and are still dropped. Call once, after glfwInit.
void keep_repeated_key_presses();

}  // namespace qel::platform::app_window
