// The displays of the X screen and the virtual-screen coordinate space.
//
// Virtual-screen coordinates are physical pixels with the primary monitor's top-left corner at
// (0, 0); monitors left of or above it have negative coordinates. Root-window coordinates start at
// the root's top-left corner. ScreenMapping is the one place that converts between the two.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace qel::platform {

struct ScreenMapping {
  // Root position of the primary monitor's top-left corner.
  int32_t primary_root_x = 0;
  int32_t primary_root_y = 0;
  // Size of the root window (the framebuffer), physical pixels.
  int32_t root_width = 0;
  int32_t root_height = 0;

  int64_t to_root_x(int64_t vx) const { return vx + primary_root_x; }
  int64_t to_root_y(int64_t vy) const { return vy + primary_root_y; }
  int64_t to_virtual_x(int64_t rx) const { return rx - primary_root_x; }
  int64_t to_virtual_y(int64_t ry) const { return ry - primary_root_y; }
  // The root window's rectangle in virtual-screen coordinates (the virtual screen's bounds).
  int32_t virtual_left() const { return -primary_root_x; }
  int32_t virtual_top() const { return -primary_root_y; }
};

// One monitor, in virtual-screen coordinates.
struct DisplayInfo {
  uint32_t id = 0;   // RandR output (or monitor name atom); stable while the monitor exists
  std::string name;  // RandR monitor name, e.g. "LEFT" or "HDMI-1"
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  double scale = 1.0;  // Xft.dpi / 96 (QEL_DISPLAY_SCALE overrides), the same for every monitor
  bool primary = false;
};

struct DisplayLayout {
  ScreenMapping mapping;
  std::vector<DisplayInfo> displays;  // RandR order; one root-sized monitor when RandR has none
};

// Reads the monitors afresh (XRRGetMonitors). Errors name the X call that failed.
Result<DisplayLayout> read_display_layout();
// The mapping only (cheap: no RandR round trip when the layout is cached by the caller).
Result<ScreenMapping> read_screen_mapping();

// The scale of every monitor: QEL_DISPLAY_SCALE when it is a number above 0, else Xft.dpi / 96 from
// the resource database (as a 32-bit float), else 1.0. A dpi below 1 counts as absent. Without a
// display: the override or 1.0.
double current_display_scale();

// The foreground window as the window manager reports it (_NET_ACTIVE_WINDOW), with the facts
// browser recognition and the display choice need.
struct ForegroundWindow {
  unsigned long window = 0;  // X window id
  std::string wm_class;      // the class part of WM_CLASS ("Google-chrome"), may be empty
  std::string wm_instance;   // the instance part ("google-chrome")
  uint32_t pid = 0;          // _NET_WM_PID, 0 when unknown
  // Outer frame bounds in virtual-screen coordinates (left, top, right, bottom), when readable.
  std::optional<std::array<int32_t, 4>> frame;
};
std::optional<ForegroundWindow> foreground_window();

}  // namespace qel::platform
