// Top-level windows of the desktop: listing, facts, activation and placement.
//
// With a window manager the EWMH properties answer (_NET_ACTIVE_WINDOW, _NET_CLIENT_LIST_STACKING,
// _NET_WM_PID, _NET_FRAME_EXTENTS, _NET_MOVERESIZE_WINDOW); without one the plain X calls do
// (XQueryTree, XGetInputFocus, XSetInputFocus, XMoveResizeWindow). A WindowId is always the client
// window, never a window-manager frame. Rectangles are root coordinates in physical pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/rect.h"
#include "platform/result.h"

namespace qel::platform {

using WindowId = unsigned long;  // an X window id

using WindowRect = Rect;

class Windows {
 public:
  virtual ~Windows() = default;

  // The active window (EWMH) or the top-level window holding the input focus; nullopt when none.
  virtual std::optional<WindowId> foreground() = 0;
  // Client windows, topmost first. Windows that vanish meanwhile are left out.
  virtual std::vector<WindowId> top_level_windows() = 0;

  // Mapped, or iconified by the window manager (a minimised window still counts as shown).
  virtual bool is_visible(WindowId w) = 0;
  virtual bool is_minimized(WindowId w) = 0;
  virtual bool is_maximized(WindowId w) = 0;

  // The class part of WM_CLASS ("" when absent or the window is gone).
  virtual std::string class_name(WindowId w) = 0;
  // _NET_WM_NAME (UTF-8), else WM_NAME; "" when absent.
  virtual std::string title(WindowId w) = 0;
  // _NET_WM_PID; 0 when unknown.
  virtual uint32_t pid(WindowId w) = 0;

  // The client area's rectangle. Error texts name the X call ("XGetGeometry: BadWindow ...").
  virtual Result<WindowRect> window_rect(WindowId w) = 0;
  // The visible frame: the client area grown by the window manager's frame extents (equal to the
  // client area when nothing decorates it).
  virtual Result<WindowRect> frame_bounds(WindowId w) = 0;

  // Shows an iconified window and leaves the maximised state; returns once the window has come
  // to rest (see wait_until_settled).
  virtual VoidResult restore(WindowId w) = 0;
  // Waits (bounded) while the window manager still moves or resizes the window's frame on its
  // own, as an animated restore does; a place read meanwhile is a passing one.
  virtual void wait_until_settled(WindowId w) = 0;
  // Raises the window and gives it the input focus.
  virtual VoidResult activate(WindowId w) = 0;
  // Places the client area at `client` and waits (bounded) until the server reports it there.
  virtual VoidResult move_resize(WindowId w, const WindowRect& client) = 0;
};

// The X11 implementation on the process's shared connection.
std::unique_ptr<Windows> make_x11_windows();

}  // namespace qel::platform
