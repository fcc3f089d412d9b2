/*
 * Captures screen areas and displays, and numbers the captures so that callers can tell a new
 * picture from an unchanged one. An area goes first to the fast path, which yields stamped frames,
 * and then to a plain read of the screen, which has no stamp. A display is first chosen from a
 * briefly cached layout and then read plainly. Successful fresh captures record their stamp before
 * they return, and that record decides where a later "same" request is served from: the fast
 * path's frames or the retained plain capture. The free functions at the end share one instance
 * for the process.
 */
#include "host/capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>

#include "host/browser_recognition.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDisplayCacheLife = std::chrono::milliseconds(1500);
constexpr size_t kMemoSize = 32;
constexpr size_t kPacingEntries = 16;
// One frame at 60 Hz: 1,000,000,000 ns / 60 is about 16,666,667 ns.
constexpr double kFramePeriodNs = 16'666'667.0;

// --- display cache ---

struct DisplayCache {
  std::mutex mu;
  // Without a value the layout must be read; an empty list is a layout that was read and has no
  // displays.
  std::optional<std::vector<DisplayInfo>> displays;
  platform::ScreenMapping mapping;  // of the same layout
  Clock::time_point filled{};
  // Answers by hint, the oldest first. They hold only for the layout above and are dropped with
  // it.
  std::deque<std::pair<std::optional<Rect>, ChosenDisplay>> memo;
};

// Edges are half-open, and the sums are made in 64 bits so that a display near the integer limits
// does not wrap. Rectangles that merely touch give 0.
int64_t overlap_area(int64_t ax0, int64_t ay0, int64_t ax1, int64_t ay1, const DisplayInfo& d) {
  int64_t w = std::min<int64_t>(ax1, int64_t(d.x) + d.width) - std::max<int64_t>(ax0, d.x);
  int64_t h = std::min<int64_t>(ay1, int64_t(d.y) + d.height) - std::max<int64_t>(ay0, d.y);
  if (w <= 0 || h <= 0) return 0;
  return w * h;
}

// Largest overlap; on ties the later display; only an area above 0 chooses.
const DisplayInfo* by_overlap(const std::vector<DisplayInfo>& ds, int64_t x0, int64_t y0,
                              int64_t x1, int64_t y1) {
  const DisplayInfo* best = nullptr;
  int64_t best_area = -1;
  for (const DisplayInfo& d : ds) {
    int64_t a = overlap_area(x0, y0, x1, y1, d);
    // With displays meeting at x 960, a hint at x 940 that is 40 wide covers 20 columns of each,
    // so the second replaces the first. Displays with area 0 can get here too; the check after the
    // loop rejects them.
    if (a >= best_area) {
      best_area = a;
      best = &d;
    }
  }
  return best_area > 0 ? best : nullptr;
}

ChosenDisplay chosen(const DisplayInfo& d, const platform::ScreenMapping& mapping) {
  return ChosenDisplay{d.id, d.scale, d.x, d.y, d.width, d.height, mapping};
}

// --- captures ---

struct StampState {
  std::mutex mu;
  // Rises when the picture may have changed; a fast frame seen again leaves it as it is.
  uint64_t capture_id = 0;
  std::optional<double> time_ms;
  // The fast frame recorded last, or 0 when the last recorded capture came from the plain path.
  uint64_t source_frame = 0;
};

// The last area capture if the plain path made it. A stamped capture or a display capture empties
// it, so "same" cannot reach back past a newer picture.
struct Retained {
  std::mutex mu;
  std::optional<AreaCapture> capture;
};

struct RecentArea {
  int32_t x, y;
  uint32_t width, height;
  Clock::time_point done;
};
struct Pacing {
  std::mutex mu;
  std::deque<RecentArea> recent;
};

}  // namespace

// Each part has its own mutex, and no method here holds two of them at once. The fast path is
// called with none of them held.
struct ScreenCapture::State {
  DisplayCache display;
  StampState stamps;
  Retained retained;
  Pacing pacing;
  platform::FastCapturePath fast;
};

namespace {

uint64_t source_frame_id(ScreenCapture::State& st) {
  StampState& s = st.stamps;
  std::lock_guard lk(s.mu);
  return s.source_frame;
}

// The rest of a frame period that a new capture should wait after an earlier one of nearly the
// same area, which means intersection over union above 0.5. The same 100x100 area finished 5 ms
// ago gives about 11.7 ms. Shifted by 50 pixels it shares 5000 of 15000 pixels, a third, and does
// not wait.
std::chrono::nanoseconds pacing_wait(int32_t x, int32_t y, uint32_t w, uint32_t h,
                                     const RecentArea& e, Clock::time_point now) {
  double ix = std::max(
      0.0, std::min(double(x) + w, double(e.x) + e.width) - std::max(double(x), double(e.x)));
  double iy = std::max(
      0.0, std::min(double(y) + h, double(e.y) + e.height) - std::max(double(y), double(e.y)));
  double inter = ix * iy;
  double uni = double(w) * h + double(e.width) * e.height - inter;
  if (!(uni > 0)) return {};
  if (!(inter / uni > 0.5)) return {};
  double since = double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.done).count());
  double wait = kFramePeriodNs - since;
  if (!(wait > 0)) return {};
  return std::chrono::nanoseconds(int64_t(wait));
}

struct RegionOutcome {
  AreaCapture capture;
  std::optional<FrameStamp> stamp;
};

// Tries the fast path with the region as asked, then with the region cut to the screen, then the
// plain read. The position in the outcome is that of the picture returned, which may differ from
// the one asked for.
Result<RegionOutcome> capture_region(ScreenCapture::State& st, int32_t x, int32_t y, uint32_t width,
                                     uint32_t height, CaptureMode mode) {
  if (width == 0 || height == 0) return error("capture_failed: empty region");
  if (mode == CaptureMode::kSame) {
    // No fallback here: a plain read would show the screen as it is now, not the frame the caller
    // already saw.
    auto fast = st.fast.capture(x, y, width, height, mode, source_frame_id(st));
    if (!fast) return error("capture_same_unavailable: " + fast.error());
    return RegionOutcome{{std::move(fast->image), fast->x, fast->y}, fast->stamp};
  }
  // A region inside one output is inside the screen: the retained frames answer it as asked,
  // without the screen mapping, which takes several round trips to the server at every capture
  // (on a busy machine each waits for the server's turn on a core).
  if (auto fast = st.fast.capture(x, y, width, height, mode, source_frame_id(st))) {
    return RegionOutcome{{std::move(fast->image), fast->x, fast->y}, fast->stamp};
  }
  auto mapping = platform::read_screen_mapping();
  if (!mapping) return error("capture_failed: " + mapping.error());
  const int64_t vl = mapping->virtual_left(), vt = mapping->virtual_top();
  const int64_t vr = vl + mapping->root_width, vb = vt + mapping->root_height;
  // Cut in 64 bits, since x + width may exceed 32. On a 1920x1080 screen starting at 0,0, a
  // 100x100 region at 1900,1000 becomes 20x80. After the check for an empty result the values fit
  // the narrower types again.
  const int64_t x0 = std::max<int64_t>(x, vl), y0 = std::max<int64_t>(y, vt);
  const int64_t x1 = std::min<int64_t>(int64_t(x) + width, vr);
  const int64_t y1 = std::min<int64_t>(int64_t(y) + height, vb);
  if (x1 <= x0 || y1 <= y0) return error("capture_failed: region lies outside every display");
  const int32_t cx = int32_t(x0), cy = int32_t(y0);
  const uint32_t cw = uint32_t(x1 - x0), ch = uint32_t(y1 - y0);
  // The retained frames were asked for the region as it stands above; cut to the screen it may lie
  // inside one output now.
  if (cx != x || cy != y || cw != width || ch != height) {
    auto fast = st.fast.capture(cx, cy, cw, ch, mode, source_frame_id(st));
    if (fast) return RegionOutcome{{std::move(fast->image), fast->x, fast->y}, fast->stamp};
  }
  auto plain = platform::plain_capture(cx, cy, cw, ch);
  if (!plain) return error(plain.error());
  return RegionOutcome{{std::move(plain.value()), cx, cy}, std::nullopt};
}

// Every fresh area capture ends here, so that the stamp and the retained capture change together.
// A failed one changes neither, and "same" still answers from the capture before it.
Result<AreaCapture> finish_region_capture(ScreenCapture& capture, ScreenCapture::State& st,
                                          Result<RegionOutcome> outcome) {
  if (!outcome) return error(outcome.error());
  capture.record_capture_stamp(outcome->stamp);
  {
    Retained& r = st.retained;
    std::lock_guard lk(r.mu);
    if (outcome->stamp) {
      r.capture.reset();
    } else {
      // A copy, because the picture itself is moved out to the caller below.
      r.capture = outcome->capture;
    }
  }
  return std::move(outcome->capture);
}

}  // namespace

ScreenCapture::ScreenCapture() : s_(std::make_unique<State>()) {}

ScreenCapture::~ScreenCapture() = default;

ScreenCapture& desktop_capture() {
  // Lives for the process: threads may capture at exit.
  static ScreenCapture* capture = new ScreenCapture;
  return *capture;
}

// The lock is held through the layout read and the browser lookup, so threads that arrive
// meanwhile wait and then use the same answer. The order of choice is the display under the hint,
// the one under the foreground browser window, the primary one, the first one.
Result<ChosenDisplay> ScreenCapture::display_cache(std::optional<Rect> hint) {
  DisplayCache& c = s_->display;
  std::lock_guard lk(c.mu);
  const auto now = Clock::now();
  if (!c.displays || now - c.filled >= kDisplayCacheLife) {
    auto layout = platform::read_display_layout();
    if (!layout) return error("capture_failed: " + layout.error());
    c.displays = std::move(layout->displays);
    c.mapping = layout->mapping;
    // The remembered answers carry positions and the mapping of the old layout.
    c.memo.clear();
    c.filled = now;
  }
  for (const auto& [h, answer] : c.memo) {
    // Two absent hints compare equal, so the choice without a hint is remembered as well. A
    // browser window moved to another display is therefore noticed only once the cache is refilled
    // or cleared.
    if (h == hint) return answer;
  }
  const std::vector<DisplayInfo>& ds = *c.displays;
  const DisplayInfo* pick = nullptr;
  if (hint && !ds.empty()) {
    pick = by_overlap(ds, hint->x, hint->y, int64_t(hint->x) + hint->width,
                      int64_t(hint->y) + hint->height);
  }
  // Also reached with a hint that lies on no display.
  if (!pick && !ds.empty()) {
    ForegroundBrowser fb = foreground_browser_window();
    if (fb.is_browser && fb.window && fb.window->frame) {
      const auto& f = *fb.window->frame;
      // The frame is passed as left, top, right and bottom edges, not as a position and a size.
      pick = by_overlap(ds, f[0], f[1], f[2], f[3]);
    }
  }
  if (!pick) {
    if (ds.empty()) return error("capture_failed: no monitors");
    for (const DisplayInfo& d : ds) {
      if (d.primary) {
        pick = &d;
        break;
      }
    }
    if (!pick) pick = &ds.front();
  }
  ChosenDisplay answer = chosen(*pick, c.mapping);
  // Drops the answer added first, even if it was used recently; a hit does not move an entry.
  if (c.memo.size() >= kMemoSize) c.memo.pop_front();
  c.memo.emplace_back(hint, answer);
  return answer;
}

void ScreenCapture::clear_display_cache() {
  DisplayCache& c = s_->display;
  std::lock_guard lk(c.mu);
  // Emptying the list is enough to force a new read, whatever the fill time says.
  c.displays.reset();
  c.memo.clear();
}

Result<std::vector<DisplayInfo>> display_list() {
  auto layout = platform::read_display_layout();
  if (!layout) return error(layout.error());
  return std::move(layout->displays);
}

// Latest and new capture at once, same serves an earlier picture, and the default mode is paced:
// it may sleep up to one frame period when a similar area was captured just before.
Result<AreaCapture> ScreenCapture::capture_area(int32_t x, int32_t y, uint32_t width,
                                                uint32_t height, CaptureMode mode) {
  State& st = *s_;
  if (mode == CaptureMode::kLatest || mode == CaptureMode::kNew) {
    return finish_region_capture(*this, st, capture_region(st, x, y, width, height, mode));
  }
  if (mode == CaptureMode::kSame) {
    // A frame number other than 0 means that the last recorded capture came from the fast path,
    // which then has to answer. Otherwise the retained plain capture does.
    if (source_frame_id(st) != 0)
      return finish_region_capture(*this, st, capture_region(st, x, y, width, height, mode));
    Retained& r = st.retained;
    std::lock_guard lk(r.mu);
    if (r.capture) {
      const AreaCapture& rc = *r.capture;
      int64_t dx = int64_t(x) - rc.x, dy = int64_t(y) - rc.y;
      // With 400x300 retained at 100,100, a 50x50 request at 150,120 gives dx 50 and dy 20 and
      // fits. One at 90,100 gives dx -10 and is refused. The stamp is not touched, so the
      // captureId stays.
      if (dx >= 0 && dy >= 0 && dx + width <= rc.image.width && dy + height <= rc.image.height) {
        AreaCapture out{copy_subimage(rc.image, uint32_t(dx), uint32_t(dy), width, height), x, y};
        return out;
      }
    }
    return error(
        "capture_same_unavailable: the previous synchronous capture does not cover this request");
  }
  // An empty area goes straight to its error, without a wait and without an entry among the recent
  // areas.
  if (width == 0 || height == 0)
    return finish_region_capture(*this, st, capture_region(st, x, y, width, height, mode));

  Pacing& p = st.pacing;
  std::chrono::nanoseconds wait{};
  {
    std::lock_guard lk(p.mu);
    const auto now = Clock::now();
    for (const RecentArea& e : p.recent)
      wait = std::max(wait, pacing_wait(x, y, width, height, e, now));
  }
  // Slept outside the lock, so that captures of other areas on other threads are not held up.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
  auto result = finish_region_capture(*this, st, capture_region(st, x, y, width, height, mode));
  {
    std::lock_guard lk(p.mu);
    // An area captured again replaces its own entry, so polling one area does not push the others
    // out.
    std::erase_if(p.recent, [&](const RecentArea& e) {
      return e.x == x && e.y == y && e.width == width && e.height == height;
    });
    const bool full = p.recent.size() >= kPacingEntries;
    // Timed after the capture, since the wait counts from its end. A failed capture is entered as
    // well.
    p.recent.push_back({x, y, width, height, Clock::now()});
    if (full) p.recent.pop_front();
  }
  return result;
}

namespace {

constexpr const char* kSameDisplayText =
    "capture_same_unavailable: this full-display capture path does not retain frames; use an "
    "area-scoped colour/OCR probe";

// A rectangle of a display in the display's own pixels.
struct DisplayBox {
  int64_t x = 0, y = 0, width = 0, height = 0;
};

// The plain path's read of a box of the chosen display (all of it without one); stamps the capture
// and empties the retained area capture, or empties the display cache after a failure.
Result<DisplayCapture> capture_chosen_display(ScreenCapture& capture, ScreenCapture::State& st,
                                              const ChosenDisplay& display,
                                              std::optional<DisplayBox> box) {
  // A negative size counts as 0; cast to unsigned below it would become a huge one.
  const DisplayBox b =
      box.value_or(DisplayBox{0, 0, std::max(0, display.width), std::max(0, display.height)});
  // Placed on the root by the layout the display was chosen from, without reading it again.
  auto img = platform::plain_capture(int32_t(display.x + b.x), int32_t(display.y + b.y),
                                     uint32_t(b.width), uint32_t(b.height), display.mapping);
  if (!img) {
    // The failure may come from a layout that has changed since, so the next choice reads it anew.
    capture.clear_display_cache();
    return error(img.error());
  }
  // Sets the recorded frame to 0. With the retained capture emptied too, a "same" area request
  // fails until another area has been captured.
  capture.record_capture_stamp(std::nullopt);
  {
    Retained& r = st.retained;
    std::lock_guard lk(r.mu);
    r.capture.reset();
  }
  return DisplayCapture{display, std::move(img.value())};
}

}  // namespace

// Refuses "same" before a display is chosen, so the refusal leaves the cache and the stamp alone.
// The other modes all read the screen in the same way.
Result<DisplayCapture> ScreenCapture::capture_display_gdi(std::optional<Rect> hint,
                                                          CaptureMode mode) {
  if (mode == CaptureMode::kSame) return error(kSameDisplayText);
  auto display = display_cache(hint);
  if (!display) {
    clear_display_cache();
    return error(display.error());
  }
  return capture_chosen_display(*this, *s_, *display, std::nullopt);
}

// An empty optional means that the rectangle misses the chosen display; an error means that the
// capture failed. The position returned with the part is relative to the display, not to the
// screen.
Result<std::optional<DisplayPart>> ScreenCapture::capture_display_part(std::optional<Rect> hint,
                                                                       const Rect& rect,
                                                                       CaptureMode mode) {
  if (mode == CaptureMode::kSame) return error(kSameDisplayText);
  auto display = display_cache(hint);
  if (!display) {
    clear_display_cache();
    return error(display.error());
  }
  // The cut of the whole display's capture, in 64 bits: a rectangle near the integer limits must
  // not wrap around.
  const int64_t W = std::max(0, display->width), H = std::max(0, display->height);
  const int64_t left = int64_t(rect.x) - display->x, top = int64_t(rect.y) - display->y;
  const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
  // For a display at x 960, a rectangle at x 900 that is 200 wide has left -60, so x0 is 0 and
  // right is 140: the part is 140 wide.
  const int64_t right = std::min<int64_t>(left + rect.width, W);
  const int64_t bottom = std::min<int64_t>(top + rect.height, H);
  if (right - x0 <= 0 || bottom - y0 <= 0) {
    // Nothing of the rectangle is on the display: it is captured whole as before, so that its
    // failures and its stamp come first.
    auto whole = capture_chosen_display(*this, *s_, *display, std::nullopt);
    if (!whole) return error(whole.error());
    return std::optional<DisplayPart>();
  }
  auto part =
      capture_chosen_display(*this, *s_, *display, DisplayBox{x0, y0, right - x0, bottom - y0});
  if (!part) return error(part.error());
  return std::optional<DisplayPart>(
      DisplayPart{part->display, std::move(part->image), int32_t(x0), int32_t(y0)});
}

// Returns the cut together with its offset inside the image, which a caller needs to turn
// positions in the cut back into positions in the image. Without an area it is a copy of the whole
// image at 0,0; nothing comes back when no pixel is left.
std::optional<std::pair<RgbImage, std::pair<uint64_t, uint64_t>>> crop_capture(
    const RgbImage& image, double origin_x, double origin_y, std::optional<CropArea> area) {
  if (!area) return std::make_pair(image, std::make_pair(uint64_t(0), uint64_t(0)));
  // Casting a double outside the range of int64_t is undefined, so large values are pinned to the
  // limits first and NaN counts as 0. The bound 9.2e18 lies just below 2^63, about 9.223e18.
  auto nearest = [](double v) -> int64_t {
    double r = std::round(v);
    if (std::isnan(r)) return 0;
    if (r >= 9.2e18) return INT64_MAX;
    if (r <= -9.2e18) return INT64_MIN;
    return int64_t(r);
  };
  const int64_t W = image.width, H = image.height;
  int64_t sx = std::clamp<int64_t>(int64_t(area->x) - nearest(origin_x), 0, W);
  int64_t sy = std::clamp<int64_t>(int64_t(area->y) - nearest(origin_y), 0, H);
  int64_t ex = std::min<int64_t>(sx + area->width, W);
  int64_t ey = std::min<int64_t>(sy + area->height, H);
  if (ex <= sx || ey <= sy) return std::nullopt;
  return std::make_pair(
      copy_subimage(image, uint32_t(sx), uint32_t(sy), uint32_t(ex - sx), uint32_t(ey - sy)),
      std::make_pair(uint64_t(sx), uint64_t(sy)));
}

// Matches exact lower-case words; anything else, "Latest" or an empty text included, gives the
// default mode.
CaptureMode capture_mode_from_option(std::string_view o) {
  if (o == "latest") return CaptureMode::kLatest;
  if (o == "new") return CaptureMode::kNew;
  if (o == "same") return CaptureMode::kSame;
  return CaptureMode::kDefault;
}

void ScreenCapture::record_capture_stamp(std::optional<FrameStamp> stamp) {
  StampState& s = s_->stamps;
  std::lock_guard lk(s.mu);
  if (stamp) {
    // Frames 7, 7, 8 raise the id twice. An unstamped capture always raises it and sets the frame
    // to 0, so frame 8 seen again after it counts as new.
    if (stamp->frame_id != s.source_frame) {
      ++s.capture_id;
      s.source_frame = stamp->frame_id;
    }
    s.time_ms = stamp->time_ms;
  } else {
    ++s.capture_id;
    s.source_frame = 0;
    s.time_ms.reset();
  }
}

CaptureInfo ScreenCapture::last_capture_info() {
  StampState& s = s_->stamps;
  std::lock_guard lk(s.mu);
  CaptureInfo info;
  info.capture_id = s.capture_id;
  if (s.time_ms) {
    double now = platform::wall_clock_ms();
    info.capture_time_ms = *s.time_ms;
    // Not below 0, even if the wall clock was set back after the capture.
    info.capture_age_ms = std::max(now - *s.time_ms, 0.0);
  }
  return info;
}

void put_capture_info(Json& object, const CaptureInfo& info) {
  object["captureId"] = info.capture_id;
  // Without a frame time the keys stay in the object as null, so readers find the same keys after
  // either kind of capture.
  object["captureTimeMs"] = info.capture_time_ms ? Json(*info.capture_time_ms) : Json(nullptr);
  object["captureAgeMs"] = info.capture_age_ms ? Json(*info.capture_age_ms) : Json(nullptr);
}

// --- the desktop's own ---

Result<ChosenDisplay> display_cache(std::optional<Rect> hint) {
  // These forward to the process-wide instance. A ScreenCapture made elsewhere has its own cache,
  // stamps and retained capture, and does not affect these.
  return desktop_capture().display_cache(hint);
}

void clear_display_cache() { desktop_capture().clear_display_cache(); }

Result<AreaCapture> capture_area(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                 CaptureMode mode) {
  return desktop_capture().capture_area(x, y, width, height, mode);
}

Result<DisplayCapture> capture_display_gdi(std::optional<Rect> hint, CaptureMode mode) {
  return desktop_capture().capture_display_gdi(hint, mode);
}

Result<std::optional<DisplayPart>> capture_display_part(std::optional<Rect> hint, const Rect& rect,
                                                        CaptureMode mode) {
  return desktop_capture().capture_display_part(hint, rect, mode);
}

void record_capture_stamp(std::optional<FrameStamp> stamp) {
  desktop_capture().record_capture_stamp(stamp);
}

CaptureInfo last_capture_info() { return desktop_capture().last_capture_info(); }

}  // namespace qel
