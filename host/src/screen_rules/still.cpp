// wait_for_still: polls one screen rectangle until its pixels stop changing (or change at all),
// and the still_reflex handler that also passes rule runs on.
#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "host/capture.h"
#include "host/modules.h"
#include "host/params.h"
#include "platform/own_window.h"
#include "reflex_run.h"
#include "screen_rules/area_look.h"
#include "watch_area.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// A JSON integer of 0 or more written without fraction or exponent, clamped; else the default.
uint64_t clamped_option(const Json& params, std::string_view key, uint64_t def, uint64_t lo,
                        uint64_t hi) {
  const Json* v = param(params, key);
  uint64_t value = def;
  // A number built from a signed C++ integer is stored as signed even when it is positive, so both
  // kinds are accepted.
  if (v != nullptr && v->is_number_unsigned()) {
    value = v->get<uint64_t>();
  } else if (v != nullptr && v->is_number_integer() && v->get<int64_t>() >= 0) {
    value = static_cast<uint64_t>(v->get<int64_t>());
  } else {
    // The default is returned unclamped. For stillMs, 2.5, -1 or a string gives 800, while 50 is a
    // valid integer and is raised to 100.
    return def;
  }
  return std::clamp(value, lo, hi);
}

// The part of the area inside an image whose top-left pixel is at screen (ox, oy), and where that
// part's top-left pixel lies on the screen.
struct AreaPicture {
  RgbImage image;
  int64_t x = 0, y = 0;
};

// Intersects the two rectangles in 64-bit screen coordinates. An area at x 100 with width 200 and
// an image starting at x 250 share 250-300, so 50 columns are copied from the image's column 0.
// Rectangles that merely touch give nothing.
std::optional<AreaPicture> cut_area(const RgbImage& img, int64_t ox, int64_t oy,
                                    const WatchArea& a) {
  int64_t x0 = std::max<int64_t>(a.x, ox), y0 = std::max<int64_t>(a.y, oy);
  int64_t x1 = std::min<int64_t>(int64_t(a.x) + a.width, ox + img.width);
  int64_t y1 = std::min<int64_t>(int64_t(a.y) + a.height, oy + img.height);
  if (x1 <= x0 || y1 <= y0) return std::nullopt;
  return AreaPicture{
      copy_subimage(img, static_cast<uint32_t>(x0 - ox), static_cast<uint32_t>(y0 - oy),
                    static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)),
      x0, y0};
}

// What of the program's own window shows in the picture of the watched area, in the picture's
// pixels: the window's log scrolls while a macro runs, which is no change of the desktop, unless
// the area lies inside the window.
std::vector<std::array<uint32_t, 4>> own_window_in(const WatchArea& a, const AreaPicture& picture) {
  // Rect takes signed sizes, so an unsigned width above INT32_MAX is capped instead of turning
  // negative.
  const Rect area{a.x, a.y, int32_t(std::min<uint32_t>(a.width, INT32_MAX)),
                  int32_t(std::min<uint32_t>(a.height, INT32_MAX))};
  return parts_in_picture(platform::own_window_parts_left_out(area, true), picture.x, picture.y,
                          picture.image.width, picture.image.height);
}

// Compares each look at the area with the one just before it, until the pixels held for stillMs
// or, in change mode, until two looks differ. Running out of time is an ordinary result with a
// false flag; errors are kept for bad parameters and failed captures.
HostResult wait_for_still(const Json& params, HostContext& ctx) {
  auto area = read_watch_area(param(params, "area"));
  if (!area) return std::move(area).take_error();
  // A missing area is no error to read_watch_area, so it has to be refused here.
  if (!*area) return error("bad_params: wait_for_still needs an 'area'");
  const WatchArea a = **area;
  const Json* until = param(params, "until");
  // Any other value, or none, waits for stillness.
  const bool change_mode = until != nullptr && until->is_string() && *until == "change";
  const auto still_ms =
      std::chrono::milliseconds(clamped_option(params, "stillMs", 800, 100, 30000));
  const auto timeout =
      std::chrono::milliseconds(clamped_option(params, "timeoutMs", 15000, 200, 600000));
  const auto interval =
      std::chrono::milliseconds(clamped_option(params, "intervalMs", 60, 20, 1000));
  const auto hint = read_rect_param(params, "displayHint");

  const auto start = Clock::now();
  auto last_change = start;
  std::optional<AreaLook> previous;
  for (;;) {
    std::optional<AreaPicture> picture;
    auto cap = ctx.capture->capture_area(a.x, a.y, a.width, a.height, ctx.capture_mode);
    if (cap) {
      picture = cut_area(cap->image, cap->x, cap->y, a);
      // Only after the cut, which copies its pixels out of the capture; the large buffer can then
      // be given back for reuse.
      platform::recycle_capture_pixels(std::move(cap->image));
    } else {
      // A failed area capture falls back to the display, and only a failure there ends the wait.
      auto display = ctx.capture->capture_display_gdi(hint, ctx.capture_mode);
      if (!display) return std::move(display).take_error();
      picture = cut_area(display->image, display->display.x, display->display.y, a);
      platform::recycle_capture_pixels(std::move(display->image));
    }
    if (!picture) return error("bad_params: area lies outside the capture");
    AreaLook look{picture->image.width, picture->image.height, {}, own_window_in(a, *picture)};
    look.pixels = std::move(picture->image.pixels);
    // False on the first look, which has nothing to compare with, so change mode needs at least
    // two looks.
    const bool changed = previous && looks_differ(*previous, look);
    const bool first = !previous;
    previous = std::move(look);
    const auto now = Clock::now();
    const auto elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    if (change_mode) {
      if (changed) return Json{{"changed", true}, {"elapsedMs", elapsed}};
    } else {
      // Stillness counts from the first look, not from the call: with stillMs 800 and a first look
      // finished at 40 ms, success comes at 840 ms at the earliest.
      if (first || changed) last_change = now;
      if (Clock::now() - last_change >= still_ms)
        return Json{{"stilled", true}, {"elapsedMs", elapsed}};
    }
    // Checked after the look and its verdict, so there is at least one look, and an area that
    // becomes still in the last round is reported as stilled.
    if (Clock::now() - start >= timeout) {
      return Json{{change_mode ? "changed" : "stilled", false}, {"elapsedMs", elapsed}};
    }
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace

// No value means no area, which is a success; a value that is not an object fails at its first
// key, "x". Numbers may have fractions, which are cut off towards zero.
Result<std::optional<WatchArea>> read_watch_area(const Json* value) {
  if (value == nullptr) return std::optional<WatchArea>();
  double v[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const Json* n = value->is_object() ? param(*value, keys[i]) : nullptr;
    if (n == nullptr || !n->is_number()) {
      return error(std::string("bad_params: area.") + keys[i] + " missing/not a number");
    }
    v[i] = n->get<double>();
  }
  // Written as negated comparisons so that NaN is refused too.
  if (!(v[2] > 0) || !(v[3] > 0)) return error("bad_params: area width/height must be positive");
  auto to_i32 = [](double d) {
    if (std::isnan(d)) return int32_t{0};
    // Clamped before the cast, because converting a double outside the target range is undefined.
    // -3.7 becomes -3.
    return static_cast<int32_t>(std::clamp(std::trunc(d), -2147483648.0, 2147483647.0));
  };
  // Needs no NaN test, since the size check has already turned NaN away.
  auto to_u32 = [](double d) {
    return static_cast<uint32_t>(std::clamp(std::trunc(d), 0.0, 4294967295.0));
  };
  return std::optional<WatchArea>(
      WatchArea{to_i32(v[0]), to_i32(v[1]), to_u32(v[2]), to_u32(v[3])});
}

namespace {

// Both functions below use this one table, so a method added here is reachable through either.
constexpr HostMethod kMethods[] = {
    {"wait_for_still", wait_for_still},
    {"reflex_run", reflex_run},
};

}  // namespace

HostMethods screen_rules_methods() { return kMethods; }

// Dispatches without a caller's context, unlike handlers reached with an explicit HostContext.
HostResult still_reflex_dispatch(std::string_view method, const Json& params) {
  return answer_from(kMethods, method, params);
}

}  // namespace qel
