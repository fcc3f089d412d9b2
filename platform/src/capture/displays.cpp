/*
 * Reads the monitors, the display scale and the foreground window over the process's shared
 * connection. read_layout does the main work: it finds the primary monitor, makes its corner the
 * origin of the virtual screen and, for the full layout, moves the monitors into those
 * coordinates. foreground_window uses the same mapping for its frame, calling read_layout while it
 * already holds the display lock, which Xlib lets one thread take again. Nothing is cached, so
 * each call sees the server's present state.
 */
#include "platform/displays.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "platform/x11.h"

namespace qel::platform {
namespace {

double display_scale(Display* d);

// QEL_DISPLAY_SCALE as a number above 0, else nothing.
std::optional<double> scale_override() {
  const char* v = std::getenv("QEL_DISPLAY_SCALE");
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  double s = std::strtod(v, &end);
  // The whole text must be a number: "1.5" is taken, "150%" is refused for the sign left over.
  if (end == v || *end != '\0' || !std::isfinite(s) || s <= 0) return std::nullopt;
  return s;
}

// The RESOURCE_MANAGER property of the root, read afresh (XResourceManagerString keeps the text
// of the moment the connection was opened).
std::string resource_text(Display* d) {
  Atom prop = XInternAtom(d, "RESOURCE_MANAGER", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The length counts 32-bit units, so up to 4 MiB of text are read.
  if (XGetWindowProperty(d, DefaultRootWindow(d), prop, 0, 1 << 20, False, XA_STRING, &type,
                         &format, &n, &after, &data) == Success &&
      data && format == 8) {
    text.assign(reinterpret_cast<char*>(data), n);
  }
  if (data) XFree(data);
  return text;
}

// The first line starting with the key decides, even if its value is unreadable. Blanks before the
// number are skipped and text after it is ignored: "Xft.dpi: 144" gives 144.
std::optional<double> xft_dpi(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? text.npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    constexpr std::string_view key = "Xft.dpi:";
    if (line.substr(0, key.size()) != key) continue;
    // strtod needs a terminated string, which a view into the text is not.
    std::string value(line.substr(key.size()));
    char* end = nullptr;
    double dpi = std::strtod(value.c_str(), &end);
    if (end == value.c_str() || !std::isfinite(dpi)) return std::nullopt;
    return dpi;
  }
  return std::nullopt;
}

// XRRGetMonitors needs RandR 1.5; below that, read_layout reports the whole screen as one monitor.
bool randr_15(Display* d) {
  int ev = 0, err = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &ev, &err)) return false;
  if (!XRRQueryVersion(d, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

std::optional<long> window_property_long(Display* d, Window w, const char* name, Atom type) {
  Atom prop = XInternAtom(d, name, False);
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && n == 1 && format == 32) {
    // Xlib hands out items of format 32 as longs, even where a long has 64 bits.
    out = reinterpret_cast<long*>(data)[0];
  }
  if (data) XFree(data);
  return out;
}

// Without monitors only the mapping is filled: the display list stays empty, though the monitors
// are still read to find the primary one.
Result<DisplayLayout> read_layout(Display* d, bool with_monitors) {
  DisplayLayout layout;
  x11::DisplayLock lock(d);
  x11::ErrorTrap trap(d);
  Window root = DefaultRootWindow(d);
  int screen = DefaultScreen(d);
  layout.mapping.root_width = DisplayWidth(d, screen);
  layout.mapping.root_height = DisplayHeight(d, screen);
  // The screen mapping alone (every capture and pointer read asks for it) needs neither the
  // scale, which costs a read of the server's resources, nor the monitors' names: each is a round
  // trip to a server that a busy machine answers late.
  const double scale = with_monitors ? display_scale(d) : 1.0;

  std::vector<DisplayInfo> mons;
  if (randr_15(d)) {
    int n = 0;
    // True asks for active monitors only.
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; m && i < n; ++i) {
      DisplayInfo info;
      info.id = static_cast<uint32_t>(m[i].name);
      if (char* nm = with_monitors ? XGetAtomName(d, m[i].name) : nullptr) {
        info.name = nm;
        XFree(nm);
      }
      info.x = m[i].x;
      info.y = m[i].y;
      info.width = m[i].width;
      info.height = m[i].height;
      info.primary = m[i].primary != 0;
      info.scale = scale;
      mons.push_back(std::move(info));
    }
    if (m) XRRFreeMonitors(m);
  }
  // Checked before the fallback, so a failed request is reported and not taken for a screen
  // without monitors.
  if (auto e = trap.check()) return error("XRRGetMonitors: " + *e);
  if (mons.empty()) {
    DisplayInfo info;
    info.id = 0;
    info.name = "default";
    info.width = layout.mapping.root_width;
    info.height = layout.mapping.root_height;
    info.primary = true;
    info.scale = scale;
    mons.push_back(info);
  }
  // The primary monitor's corner is the virtual-screen origin. One monitor is always primary: when
  // RandR names none (Xvfb, monitors made with xrandr --setmonitor), the one holding the root's
  // top-left corner, else the first.
  DisplayInfo* origin = nullptr;
  for (DisplayInfo& m : mons) {
    if (m.primary) {
      origin = &m;
      break;
    }
  }
  if (!origin) {
    origin = &mons.front();
    for (DisplayInfo& m : mons) {
      if (m.x <= 0 && m.y <= 0 && m.x + m.width > 0 && m.y + m.height > 0) {
        origin = &m;
        break;
      }
    }
    origin->primary = true;
  }
  // origin points into mons, so its corner must be copied before the loop below rewrites the
  // coordinates and the list is moved away.
  layout.mapping.primary_root_x = origin->x;
  layout.mapping.primary_root_y = origin->y;
  if (with_monitors) {
    for (DisplayInfo& m : mons) {
      // With the primary monitor at root x 1920, one at root x 0 lands at -1920.
      m.x = static_cast<int32_t>(layout.mapping.to_virtual_x(m.x));
      m.y = static_cast<int32_t>(layout.mapping.to_virtual_y(m.y));
    }
    layout.displays = std::move(mons);
  }
  return layout;
}

// The environment override wins over Xft.dpi; with neither, the scale is 1.
double display_scale(Display* d) {
  if (auto s = scale_override()) return *s;
  auto dpi = xft_dpi(resource_text(d));
  // A dpi below 1 is no resolution at all: treat it as absent.
  if (!dpi || *dpi < 1.0) return 1.0;
  // 96 dpi is scale 1, so 144 gives 1.5.
  return static_cast<double>(static_cast<float>(*dpi) / 96.0f);
}

}  // namespace

double current_display_scale() {
  auto d = x11::shared();
  // The override needs no server, so it still applies when the display cannot be opened.
  if (!d) return scale_override().value_or(1.0);
  x11::DisplayLock lock(*d);
  return display_scale(*d);
}

Result<DisplayLayout> read_display_layout() {
  auto d = x11::shared();
  if (!d) return error(d.error());
  return read_layout(*d, true);
}

Result<ScreenMapping> read_screen_mapping() {
  auto d = x11::shared();
  if (!d) return error(d.error());
  auto l = read_layout(*d, false);
  if (!l) return error(l.error());
  return l->mapping;
}

// Gives nothing when there is no connection or no window has the focus. A window that vanishes
// during the read can still be returned, with the fields that could not be read left unset.
std::optional<ForegroundWindow> foreground_window() {
  auto dr = x11::shared();
  if (!dr) return std::nullopt;
  Display* d = *dr;
  x11::DisplayLock lock(d);
  x11::ErrorTrap trap(d);
  Window root = DefaultRootWindow(d);
  Window w = 0;
  if (auto active = window_property_long(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
    w = static_cast<Window>(*active);
  }
  // Also reached when the property exists but holds 0, that is, when the window manager reports no
  // active window.
  if (w == 0) {
    // No window manager: the window holding the input focus, up to its top-level window.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // None and PointerRoot are special focus values, not windows that could be queried.
    if (focus == None || focus == PointerRoot || focus == root) return std::nullopt;
    w = focus;
    for (;;) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned nk = 0;
      if (!XQueryTree(d, w, &r, &parent, &kids, &nk)) break;
      if (kids) XFree(kids);
      if (parent == root || parent == 0) break;
      // The focus often sits in a child window without a class; the climb ends at the first window
      // that has one, or at the child of the root.
      XClassHint probe{};
      if (XGetClassHint(d, w, &probe)) {
        if (probe.res_name) XFree(probe.res_name);
        if (probe.res_class) XFree(probe.res_class);
        break;
      }
      w = parent;
    }
  }
  ForegroundWindow fw;
  fw.window = w;
  XClassHint hint{};
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) fw.wm_instance = hint.res_name;
    if (hint.res_class) fw.wm_class = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (auto pid = window_property_long(d, w, "_NET_WM_PID", XA_CARDINAL)) {
    fw.pid = static_cast<uint32_t>(*pid);
  }
  XWindowAttributes attr{};
  Window child = 0;
  int rx = 0, ry = 0;
  // The attributes give a position relative to the parent, which may be a window manager's frame,
  // so the client area's corner is translated to the root.
  if (XGetWindowAttributes(d, w, &attr) &&
      XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child)) {
    // left, right, top, bottom; none without a window manager's frame
    std::vector<long> ext =
        x11::long_property(d, w, XInternAtom(d, "_NET_FRAME_EXTENTS", False), XA_CARDINAL);
    if (ext.size() < 4) ext.assign(4, 0);
    // An error from any request so far leaves the frame unset, so no rectangle is built from a
    // window that went away.
    if (!trap.check()) {
      auto mapping = read_layout(d, false);
      if (mapping) {
        const ScreenMapping& m = mapping->mapping;
        // The edges are left, top, right and bottom, not a size. A client area at root x 100, 800
        // wide, with side extents of 4, spans 96 to 904 before the shift to virtual coordinates.
        // The sums are widened to 64 bits so that they cannot overflow an int.
        fw.frame = std::array<int32_t, 4>{
            int32_t(m.to_virtual_x(rx - ext[0])), int32_t(m.to_virtual_y(ry - ext[2])),
            int32_t(m.to_virtual_x(int64_t(rx) + attr.width + ext[1])),
            int32_t(m.to_virtual_y(int64_t(ry) + attr.height + ext[3]))};
      }
    }
  }
  return fw;
}

}  // namespace qel::platform
