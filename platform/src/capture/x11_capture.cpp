#include "platform/x11_capture.h"
#include "platform/overlay_window.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/displays.h"
#include "overlay_pin.h"
#include "platform/x11.h"
#include "shm_segment.h"
#include "ximage_rgb.h"

namespace qel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kNewFrameWait = std::chrono::milliseconds(250);
constexpr auto kOffAfterFailedStart = std::chrono::seconds(30);
constexpr auto kOffAfterFailedCapture = std::chrono::seconds(2);

// One monitor of the fast path and its retained frame (the whole monitor's pixels).
struct OutputSlot {
  int32_t left = 0, top = 0, right = 0, bottom = 0;  // virtual-screen pixels
  int32_t root_x = 0, root_y = 0;                    // its corner on the root
  std::unique_ptr<ShmImage> frame;
  std::optional<FrameStamp> stamp;
  // What changed on the root inside this monitor since its last grab, clipped to it; `whole` when
  // the next grab must take the whole monitor (the first, or too many pieces to take one by one).
  std::vector<XRectangle> damaged;
  bool whole = true;
  std::unique_ptr<ShmImage> scratch;  // where the changed pieces land before they join the frame
  OverlayPin pin;                     // of the capture that last grabbed into the frame
};

enum class StateKind { kNotStarted, kRunning, kDisabled };

// More changed pieces than this between two grabs are taken as one whole-monitor grab.
constexpr size_t kMaxDamagePieces = 64;

struct FastState {
  std::mutex mu;
  StateKind kind = StateKind::kNotStarted;
  Clock::time_point disabled_until{};
  x11::Connection conn;
  Damage damage = 0;
  int damage_event = 0;
  // Damage seen since the last grab of each slot (set per slot, as paints anywhere may touch it).
  std::vector<OutputSlot> slots;
  std::vector<bool> dirty;

  void tear_down() {
    slots.clear();
    dirty.clear();
    if (conn && damage) XDamageDestroy(conn.get(), damage);
    damage = 0;
    conn = x11::Connection();
  }
};

FastState& state() {
  static FastState* s = new FastState;  // lives for the process; threads may capture at exit
  return *s;
}

std::atomic<uint64_t> g_next_frame_id{1};

bool gdi_forced() {
  const char* v = std::getenv("QEL_CAPTURE");
  if (!v || std::strlen(v) != 3) return false;
  return (v[0] | 0x20) == 'g' && (v[1] | 0x20) == 'd' && (v[2] | 0x20) == 'i';
}

Result<Unit> start(FastState& st) {
  auto conn = x11::Connection::open();
  if (!conn) return error(conn.error());
  Display* d = conn->get();
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(d, &major, &minor, &pixmaps)) return error("XShmQueryVersion: no MIT-SHM");
  int ev = 0, err = 0;
  if (!XDamageQueryExtension(d, &ev, &err)) return error("XDamageQueryExtension: no DAMAGE");
  int fev = 0, ferr = 0;
  if (!XFixesQueryExtension(d, &fev, &ferr)) return error("XFixesQueryExtension: no XFIXES");
  auto layout = read_display_layout();
  if (!layout) return error(layout.error());
  std::vector<OutputSlot> slots;
  for (const DisplayInfo& m : layout->displays) {
    if (m.width <= 0 || m.height <= 0) continue;
    OutputSlot s;
    s.left = m.x;
    s.top = m.y;
    s.right = m.x + m.width;
    s.bottom = m.y + m.height;
    s.root_x = int32_t(layout->mapping.to_root_x(m.x));
    s.root_y = int32_t(layout->mapping.to_root_y(m.y));
    slots.push_back(std::move(s));
  }
  if (slots.empty()) return error("no output could be duplicated");
  x11::ErrorTrap trap(d);
  Damage damage = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
  if (auto e = trap.check()) return error("XDamageCreate: " + *e);
  st.conn = std::move(conn.value());
  st.damage = damage;
  st.damage_event = ev + XDamageNotify;
  st.slots = std::move(slots);
  st.dirty.assign(st.slots.size(), true);
  return ok_status();
}

// Drains damage events after a round trip, so every paint the server finished before this call is
// seen; marks the slots it touches dirty. Subtracting re-arms the NonEmpty report.
void collect_damage(FastState& st) {
  Display* d = st.conn.get();
  XSync(d, False);
  bool any = false;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == st.damage_event) any = true;
  }
  if (!any) return;
  XserverRegion region = XFixesCreateRegion(d, nullptr, 0);
  XDamageSubtract(d, st.damage, None, region);
  int n = 0;
  XRectangle bounds{};
  XRectangle* rects = XFixesFetchRegionAndBounds(d, region, &n, &bounds);
  for (size_t i = 0; i < st.slots.size(); ++i) {
    OutputSlot& s = st.slots[i];
    int32_t w = s.right - s.left, h = s.bottom - s.top;
    for (int k = 0; k < n; ++k) {
      const XRectangle& r = rects[k];
      const int32_t x0 = std::max<int32_t>(r.x, s.root_x), y0 = std::max<int32_t>(r.y, s.root_y);
      const int32_t x1 = std::min<int32_t>(r.x + r.width, s.root_x + w);
      const int32_t y1 = std::min<int32_t>(r.y + r.height, s.root_y + h);
      if (x1 <= x0 || y1 <= y0) continue;
      st.dirty[i] = true;
      if (s.whole) continue;
      if (s.damaged.size() >= kMaxDamagePieces) {
        s.whole = true;
        s.damaged.clear();
        continue;
      }
      s.damaged.push_back(XRectangle{short(x0), short(y0), static_cast<unsigned short>(x1 - x0),
                                     static_cast<unsigned short>(y1 - y0)});
    }
  }
  if (rects) XFree(rects);
  XFixesDestroyRegion(d, region);
}

// Takes the changed pieces of the root into the retained frame: the rest of the frame still holds
// what the screen shows, so the frame stays whole while a small strip read each display frame no
// longer copies the whole monitor.
Result<Unit> grab_pieces(Display* d, OutputSlot& s, uint32_t w, uint32_t h) {
  if (!s.scratch) {
    auto img = ShmImage::create(d, w, h);
    if (!img) return error(img.error());
    s.scratch = std::move(img.value());
  }
  XImage* frame = s.frame->img;
  const size_t bpp = size_t(frame->bits_per_pixel) / 8;
  int screen = DefaultScreen(d);
  // One trap for all pieces: each piece's request waits for its reply, and an error of it ends
  // that wait, so it is seen without a further round trip (two per piece, on a busy machine each
  // a wait for the server's turn on a core).
  x11::ErrorTrap trap(d);
  for (const XRectangle& r : s.damaged) {
    XImage* piece =
        XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)), ZPixmap,
                        s.scratch->seg->info.shmaddr, &s.scratch->seg->info, r.width, r.height);
    if (!piece) return error("XShmCreateImage failed");
    Bool ok = XShmGetImage(d, DefaultRootWindow(d), piece, r.x, r.y, AllPlanes);
    auto e = trap.peek();
    if (ok && !e && size_t(piece->bits_per_pixel) / 8 == bpp) {
      const size_t dx = size_t(r.x - s.root_x), dy = size_t(r.y - s.root_y);
      for (size_t row = 0; row < r.height; ++row) {
        std::memcpy(frame->data + (dy + row) * size_t(frame->bytes_per_line) + dx * bpp,
                    piece->data + row * size_t(piece->bytes_per_line), size_t(r.width) * bpp);
      }
    }
    piece->data = nullptr;
    XDestroyImage(piece);
    if (e) return error("XShmGetImage: " + *e);
    if (!ok) return error("XShmGetImage: failed");
  }
  return ok_status();
}

// A new frame for a slot: the whole monitor into its segment, or only what changed since the last.
Result<Unit> grab_slot(FastState& st, OutputSlot& s) {
  Display* d = st.conn.get();
  uint32_t w = uint32_t(s.right - s.left), h = uint32_t(s.bottom - s.top);
  if (!s.frame) {
    auto img = ShmImage::create(d, w, h);
    if (!img) return error(img.error());
    s.frame = std::move(img.value());
    s.whole = true;
  }
  uint64_t changed = 0;
  for (const XRectangle& r : s.damaged) changed += uint64_t(r.width) * r.height;
  if (s.whole || changed * 2 > uint64_t(w) * h) {
    x11::ErrorTrap trap(d);
    Bool ok = XShmGetImage(d, DefaultRootWindow(d), s.frame->img, s.root_x, s.root_y, AllPlanes);
    if (auto e = trap.check()) return error("XShmGetImage: " + *e);
    if (!ok) return error("XShmGetImage: failed");
  } else {
    auto pieces = grab_pieces(d, s, w, h);
    if (!pieces) {
      s.whole = true;
      return pieces;
    }
  }
  s.whole = false;
  s.damaged.clear();
  s.stamp = FrameStamp{g_next_frame_id.fetch_add(1), wall_clock_ms()};
  return ok_status();
}

}  // namespace

double wall_clock_ms() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return (double(ts.tv_sec) + double(ts.tv_nsec) / 1e9) * 1000.0;
}

Result<FastCapture> fast_capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                 CaptureMode mode, uint64_t source_frame_id) {
  if (width == 0 || height == 0) return error("empty region");
  if (gdi_forced()) return error("disabled by QEL_CAPTURE=gdi");
  FastState& st = state();
  std::lock_guard lock(st.mu);
  const auto now = Clock::now();
  if (mode == CaptureMode::kSame) {
    if (st.kind != StateKind::kRunning) return error("no retained DXGI source");
  } else {
    if (st.kind == StateKind::kDisabled && st.disabled_until > now) return error("dxgi disabled");
    if (st.kind != StateKind::kRunning) {
      auto started = start(st);
      if (!started) {
        st.tear_down();
        st.kind = StateKind::kDisabled;
        st.disabled_until = Clock::now() + kOffAfterFailedStart;
        return error("dxgi init: " + started.error());
      }
      st.kind = StateKind::kRunning;
    }
  }
  size_t index = st.slots.size();
  for (size_t i = 0; i < st.slots.size(); ++i) {
    const OutputSlot& s = st.slots[i];
    if (s.left <= x && s.top <= y && int64_t(x) + width <= s.right &&
        int64_t(y) + height <= s.bottom) {
      index = i;
      break;
    }
  }
  if (index == st.slots.size()) return error("region not inside one output");
  OutputSlot& slot = st.slots[index];

  auto fail = [&](std::string text) -> Result<FastCapture> {
    if (mode != CaptureMode::kSame) {
      st.tear_down();
      st.kind = StateKind::kDisabled;
      st.disabled_until = Clock::now() + kOffAfterFailedCapture;
    }
    return error(std::move(text));
  };

  // Opened before the damage is read: what the grab below reads is newer than this.
  OverlayPin pin;
  std::optional<uint64_t> since;
  if (mode == CaptureMode::kSame) {
    if (source_frame_id == 0 || !slot.stamp || slot.stamp->frame_id != source_frame_id) {
      return error("retained output does not contain this frame");
    }
  } else {
    pin = OverlayPin::open();
    since = pin.since();
    const auto started = Clock::now();
    for (;;) {
      collect_damage(st);
      if (st.dirty[index] || !slot.frame || !slot.stamp) {
        auto grabbed = grab_slot(st, slot);
        if (!grabbed) return fail(grabbed.error());
        st.dirty[index] = false;
        // The frame now holds what this capture read: it keeps the capture's epoch open.
        if (pin.since()) slot.pin = std::move(pin);
      }
      if (mode != CaptureMode::kNew) break;
      uint64_t id = slot.stamp ? slot.stamp->frame_id : 0;
      if (id != source_frame_id || Clock::now() - started >= kNewFrameWait) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!slot.frame) return fail("no frame");
  XImage* img = slot.frame->img;
  FastCapture out;
  out.image = ximage_to_rgb(img, x - slot.left, y - slot.top, width, height);
  if (out.image.pixels.size() < size_t(width) * height * 3) return fail("buffer size");
  // Overlays of this program never appear in its own captures. A frame served again repairs what
  // the capture that grabbed it had to.
  if (slot.pin.since() && (!since || *slot.pin.since() < *since)) since = slot.pin.since();
  if (!since) {
    pin = OverlayPin::open();
    since = pin.since();
  }
  repair_overlay_pixels(st.conn.get(), slot.root_x + (x - slot.left), slot.root_y + (y - slot.top),
                        out.image, *since);
  out.x = x;
  out.y = y;
  out.stamp = slot.stamp;
  return out;
}

void reset_fast_capture_for_tests() {
  FastState& st = state();
  std::lock_guard lock(st.mu);
  st.tear_down();
  st.kind = StateKind::kNotStarted;
}

}  // namespace qel::platform
