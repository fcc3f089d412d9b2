// The plain screen read: a fresh picture for every call, through MIT-SHM where the server grants
// it and XGetImage otherwise; and the bare SHM read that repairs nothing.
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "overlay_pin.h"
#include "platform/displays.h"
#include "platform/overlay_window.h"
#include "platform/x11.h"
#include "platform/x11_capture.h"
#include "shm_segment.h"
#include "ximage_rgb.h"

namespace qel::platform {
namespace {

// An XImage header over a segment; destroying it leaves the segment's memory alone.
struct ShmView {
  XImage* img = nullptr;
  ShmView() = default;
  ShmView(const ShmView&) = delete;
  ShmView& operator=(const ShmView&) = delete;
  ~ShmView() {
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
  }
};

// The plain path's own connection and segment. A fresh picture is taken for every call; the
// segment is only scratch space between the server and the RGB copy, never a retained frame.
// Where MIT-SHM is missing or refused (a remote server, another IPC namespace) the path reads
// with XGetImage from then on.
struct PlainState {
  std::mutex mu;
  bool opened = false;
  std::string open_error;
  x11::Connection conn;
  bool shm = false;
  std::string shm_off_reason;
  std::unique_ptr<ShmSegment> seg;

  void turn_shm_off(std::string why) {
    seg.reset();
    shm = false;
    shm_off_reason = std::move(why);
  }
};

PlainState& plain_state() {
  static PlainState* s = new PlainState;  // lives for the process; threads may capture at exit
  return *s;
}

// XShmGetImage of a root rectangle into the segment, converted to RGB; an error when SHM cannot
// serve it (the caller then reads with XGetImage).
Result<RgbImage> shm_read(PlainState& st, int root_x, int root_y, uint32_t width, uint32_t height) {
  Display* d = st.conn.get();
  const int screen = DefaultScreen(d);
  ShmView view;
  XShmSegmentInfo probe{};
  view.img = XShmCreateImage(d, DefaultVisual(d, screen), unsigned(DefaultDepth(d, screen)),
                             ZPixmap, nullptr, &probe, width, height);
  if (!view.img) return error("XShmCreateImage failed");
  const size_t bytes = size_t(view.img->bytes_per_line) * height;
  if (!st.seg || st.seg->capacity < bytes) {
    st.seg.reset();
    auto seg = ShmSegment::create(d, bytes);
    if (!seg) return error(seg.error());
    st.seg = std::move(seg.value());
  }
  view.img->obdata = reinterpret_cast<char*>(&st.seg->info);
  view.img->data = st.seg->info.shmaddr;
  // XShmGetImage waits for its reply, which an error replaces: no sync is needed to see it.
  x11::ErrorTrap trap(d, x11::ErrorTrap::RepliesOnly{});
  Bool ok = XShmGetImage(d, DefaultRootWindow(d), view.img, root_x, root_y, AllPlanes);
  if (auto e = trap.peek()) return error("XShmGetImage: " + *e);
  if (!ok) return error("XShmGetImage: failed");
  return ximage_to_rgb(view.img, 0, 0, width, height);
}

Result<RgbImage> xgetimage_read(Display* d, int root_x, int root_y, uint32_t width,
                                uint32_t height) {
  x11::ErrorTrap trap(d, x11::ErrorTrap::RepliesOnly{});
  XImage* img =
      XGetImage(d, DefaultRootWindow(d), root_x, root_y, width, height, AllPlanes, ZPixmap);
  auto e = trap.peek();
  if (!img) return error("capture_failed: XGetImage: " + e.value_or("no image"));
  RgbImage out = ximage_to_rgb(img, 0, 0, width, height);
  XDestroyImage(img);
  return out;
}

}  // namespace

Result<RgbImage> plain_capture(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  return plain_capture(x, y, width, height, std::nullopt);
}

Result<RgbImage> plain_capture(int32_t x, int32_t y, uint32_t width, uint32_t height,
                               std::optional<ScreenMapping> known) {
  if (width == 0 || height == 0) return error("capture_failed: empty region");
  PlainState& st = plain_state();
  std::lock_guard lock(st.mu);
  if (!st.opened) {
    auto conn = x11::Connection::open();
    if (!conn) return error("capture_failed: " + conn.error());
    st.conn = std::move(conn.value());
    st.opened = true;
    int major = 0, minor = 0;
    Bool pixmaps = False;
    st.shm = XShmQueryVersion(st.conn.get(), &major, &minor, &pixmaps);
    if (!st.shm) st.shm_off_reason = "XShmQueryVersion: no MIT-SHM";
  }
  Display* d = st.conn.get();
  Result<ScreenMapping> mapping = known ? Result<ScreenMapping>(*known) : read_screen_mapping();
  if (!mapping) return error("capture_failed: " + mapping.error());
  const int root_x = int(mapping->to_root_x(x)), root_y = int(mapping->to_root_y(y));
  const OverlayPin pin = OverlayPin::open();  // before the read: see repair_overlay_pixels
  Result<RgbImage> out = error("capture_failed: not read");
  if (st.shm) {
    out = shm_read(st, root_x, root_y, width, height);
    // A rectangle off the root fails either way; only a refusal of SHM itself turns it off.
    if (!out && out.error().rfind("XShmGetImage", 0) != 0) st.turn_shm_off(out.error());
  }
  if (!st.shm || !out) out = xgetimage_read(d, root_x, root_y, width, height);
  if (!out) return out;
  if (out->pixels.size() < size_t(width) * height * 3) return error("capture_failed: buffer size");
  repair_overlay_pixels(d, root_x, root_y, *out, *pin.since());
  return out;
}

bool plain_capture_uses_shm() {
  PlainState& st = plain_state();
  std::lock_guard lock(st.mu);
  return st.opened && st.shm;
}

Result<RgbImage> bare_shm_capture(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  static std::mutex mu;
  static x11::Connection* conn = nullptr;
  static std::unique_ptr<ShmImage> seg;
  static uint32_t seg_w = 0, seg_h = 0;
  static ScreenMapping mapping;
  std::lock_guard lock(mu);
  if (!conn) {
    auto c = x11::Connection::open();
    if (!c) return error(c.error());
    conn = new x11::Connection(std::move(c.value()));
    auto m = read_screen_mapping();
    if (!m) return error(m.error());
    mapping = *m;
  }
  Display* d = conn->get();
  if (!seg || seg_w != width || seg_h != height) {
    seg.reset();
    auto s = ShmImage::create(d, width, height);
    if (!s) return error(s.error());
    seg = std::move(s.value());
    seg_w = width;
    seg_h = height;
  }
  if (!XShmGetImage(d, DefaultRootWindow(d), seg->img, int(mapping.to_root_x(x)),
                    int(mapping.to_root_y(y)), AllPlanes)) {
    return error("XShmGetImage: failed");
  }
  return ximage_to_rgb(seg->img, 0, 0, width, height);
}

}  // namespace qel::platform
