// Colour regions, pixel reads and the colour-frame search. Coordinates are physical pixels of the
// virtual screen; captures take the mode of the call's context.
#include "probes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "host/capture.h"
#include "host/hex_color.h"
#include "host/image_search.h"
#include "host/params.h"
#include "platform/own_window.h"
#include "platform/saturate.h"
#include "vision/color.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;

// Halves away from zero, saturated; NaN gives 0.
int32_t round_i32(double v) { return saturate_cast<int32_t>(std::round(v)); }
// A negative size becomes 0 here instead of wrapping to a huge unsigned number: -3.2 rounds to -3
// and saturates to 0.
uint32_t round_u32(double v) { return saturate_cast<uint32_t>(std::round(v)); }

// "rrggbb" or "#rrggbb" as 0xBBGGRR.
Result<uint32_t> read_color(const Json& params) {
  const Json* c = param(params, "color");
  if (c == nullptr || !c->is_string()) return error("bad_params: missing 'color'");
  const std::string& s = c->get_ref<const std::string&>();
  auto color = hex_color_param(s, hex_color_digits(s));
  if (!color) return std::move(color).take_error();
  return color->bbggrr();
}

// A JSON integer of 0 or more written without fraction or exponent.
std::optional<uint64_t> non_negative_integer(const Json& params, std::string_view key) {
  return json_non_negative_integer(param(params, key));
}

// The numbers stay as given: they may be fractional, and a size may be zero or negative. Each user
// rounds and clips them for itself.
struct SearchArea {
  double x, y, width, height;
};

// All four keys must hold numbers. One missing or wrong key gives the same answer as no area at
// all, so the search then covers the whole display and reports no error.
std::optional<SearchArea> read_search_area(const Json* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  double out[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = v->find(keys[i]);
    if (it == v->end() || !it->is_number()) return std::nullopt;
    out[i] = it->get<double>();
  }
  return SearchArea{out[0], out[1], out[2], out[3]};
}

// The position is signed because displays left of or above the primary one have negative
// virtual-screen coordinates.
Json region_json(int64_t x, int64_t y, uint32_t w, uint32_t h) {
  return Json{{"x", x}, {"y", y}, {"width", w}, {"height", h}};
}

// What of the program's own window shows in a picture of the area `chosen` (virtual-screen
// pixels; the whole picture when none was chosen) whose top-left pixel is at (ox, oy), in the
// picture's pixels: a colour search of the desktop does not count the window's colours (it shows
// the macro's own widgets and marks), unless its area lies inside the window.
std::vector<vision::RegionRect> own_window_in(const RgbImage& img, int64_t ox, int64_t oy,
                                              const std::optional<SearchArea>& chosen) {
  Rect area{saturate_cast<int32_t>(ox), saturate_cast<int32_t>(oy),
            saturate_cast<int32_t>(img.width), saturate_cast<int32_t>(img.height)};
  // The requested area is rounded the same way as for capture_area in search_color_regions, so
  // both calls speak of the same pixels.
  if (chosen)
    area = {round_i32(chosen->x), round_i32(chosen->y),
            saturate_cast<int32_t>(round_u32(chosen->width)),
            saturate_cast<int32_t>(round_u32(chosen->height))};
  std::vector<vision::RegionRect> out;
  for (const Rect& p : platform::own_window_parts_left_out(area, chosen.has_value())) {
    // The sums run in 64 bits so that p.x + p.width cannot overflow, and each edge is clamped on
    // its own. With ox 100 and a picture 50 wide, a part at x 90 with width 30 gives x0 = -10,
    // clamped to 0, and x1 = 20, so 20 columns are left out.
    const int64_t x0 = std::clamp<int64_t>(int64_t(p.x) - ox, 0, img.width);
    const int64_t y0 = std::clamp<int64_t>(int64_t(p.y) - oy, 0, img.height);
    const int64_t x1 = std::clamp<int64_t>(int64_t(p.x) + p.width - ox, 0, img.width);
    const int64_t y1 = std::clamp<int64_t>(int64_t(p.y) + p.height - oy, 0, img.height);
    // A part wholly outside the picture has both edges clamped to the same border, which leaves it
    // no width or height, and it is dropped.
    if (x1 > x0 && y1 > y0)
      out.push_back({uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0), uint32_t(y1 - y0)});
  }
  return out;
}

// Tries a capture of just the asked area first and falls back to a whole display cut down to that
// area. Both ways answer a JSON array of regions in virtual-screen pixels, empty when nothing
// matches; errors are left for a bad colour or a failed display capture.
Result<Json> search_color_regions(const Json& params, ScreenCapture& capture, CaptureMode mode) {
  auto color = read_color(params);
  if (!color) return std::move(color).take_error();
  uint8_t tolerance = 0;
  // Limited before the cast, because 256 would otherwise wrap to 0 and turn the widest tolerance
  // into an exact match. A negative, fractional or missing value leaves 0.
  if (auto t = non_negative_integer(params, "tolerance"))
    tolerance = static_cast<uint8_t>(std::min<uint64_t>(*t, 255));
  uint32_t min_w = 3, min_h = 3;
  if (auto w = non_negative_integer(params, "minWidth")) min_w = static_cast<uint32_t>(*w);
  if (auto h = non_negative_integer(params, "minHeight")) min_h = static_cast<uint32_t>(*h);

  const auto area = read_search_area(param(params, "searchArea"));
  // A NaN size fails these comparisons too and takes the display path below.
  if (area && area->width > 0 && area->height > 0) {
    auto cap = capture.capture_area(round_i32(area->x), round_i32(area->y), round_u32(area->width),
                                    round_u32(area->height), mode);
    // A failed area capture is no error yet: control falls through to the display capture, and
    // only a failure there is reported.
    if (cap) {
      const auto& img = cap->image;
      // Offsets are taken from the origin the capture reports, not from the requested one, since
      // the pixels found below are counted from there.
      const auto left_out = own_window_in(img, cap->x, cap->y, area);
      Json regions = Json::array();
      for (const auto& r :
           vision::color_regions(img.pixels.data(), img.pixels.size(), img.width, img.height,
                                 *color, tolerance, min_w, min_h, left_out)) {
        regions.push_back(region_json(int64_t(r.x) + cap->x, int64_t(r.y) + cap->y, r.w, r.h));
      }
      return regions;
    }
  }

  // Reached without an area, with an area of no positive size, or after the area capture failed.
  auto display = capture.capture_display_gdi(read_rect_param(params, "displayHint"), mode);
  if (!display) return std::move(display).take_error();
  // Declared after `display`, so it is destroyed first and the image it refers to still exists
  // when it runs.
  const RecycleOnExit recycle(display->image);
  const RgbImage& img = display->image;
  const int64_t dx = display->display.x, dy = display->display.y;
  uint32_t x0 = 0, y0 = 0, x1 = img.width, y1 = img.height;
  if (area) {
    // Clamping comes before the cast because converting a negative or too large double to an
    // unsigned integer is undefined; NaN is turned into 0 for the same reason.
    auto clampv = [](double v, uint32_t hi) {
      double r = std::isnan(v) ? 0 : std::round(v);
      return static_cast<uint32_t>(std::clamp(r, 0.0, static_cast<double>(hi)));
    };
    // From here the area is in the display's own pixels, edge by edge. On a display 1920 wide at
    // dx 1920, an area at x 1900 with width 100 gives x0 = -20, clamped to 0, and x1 = 80, so only
    // the 80 columns on this display are searched.
    x0 = clampv(area->x - dx, img.width);
    y0 = clampv(area->y - dy, img.height);
    x1 = clampv(area->x + area->width - dx, img.width);
    y1 = clampv(area->y + area->height - dy, img.height);
    // An area off this display, or one without a positive size, has no pixels to search: that is
    // an empty result and not an error.
    if (x1 <= x0 || y1 <= y0) return Json::array();
  }
  RgbImage sub = (x0 == 0 && y0 == 0 && x1 == img.width && y1 == img.height)
                     ? img
                     : copy_subimage(img, x0, y0, x1 - x0, y1 - y0);
  // The cut-out's top-left pixel lies at the display origin plus the cut, and the window parts
  // must be measured from that point.
  const auto left_out = own_window_in(sub, dx + x0, dy + y0, area);
  Json regions = Json::array();
  for (const auto& r :
       vision::color_regions(sub.pixels.data(), sub.pixels.size(), sub.width, sub.height, *color,
                             tolerance, min_w, min_h, left_out)) {
    // Both offsets go back on: a region at 5 in a cut that starts at 100 on a display at -1920 is
    // reported at x = 5 + 100 - 1920 = -1815.
    regions.push_back(region_json(int64_t(r.x) + x0 + dx, int64_t(r.y) + y0 + dy, r.w, r.h));
  }
  return regions;
}

// "#rrggbb" by table: a polling macro reads thousands of pixels per look, and formatting each
// through printf cost more than the capture itself.
std::string pixel_text(const uint8_t* p) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The string starts as seven '#', of which the loop overwrites all but the first. Byte i fills
  // places 1 + 2i and 2 + 2i, high half first, so 255, 10, 0 becomes "#ff0a00".
  std::string s(7, '#');
  for (int i = 0; i < 3; ++i) {
    s[size_t(1 + 2 * i)] = kHex[p[i] >> 4];
    s[size_t(2 + 2 * i)] = kHex[p[i] & 15];
  }
  return s;
}

}  // namespace

HostResult find_color_regions(const Json& params, HostContext& ctx) {
  auto regions = search_color_regions(params, *ctx.capture, ctx.capture_mode);
  if (!regions) return std::move(regions).take_error();
  return Json{{"regions", std::move(regions.value())}};
}

// Repeats the search of find_color_regions until it finds something or the time is up. Running out
// of time is a normal answer with "found" false and an empty list.
HostResult wait_for_color_regions(const Json& params, HostContext& ctx) {
  uint64_t timeout_ms = non_negative_integer(params, "timeoutMs").value_or(10000);
  // The floor of 15 ms keeps an interval of 0 from turning the wait into a busy loop of captures.
  uint64_t interval_ms =
      std::max<uint64_t>(non_negative_integer(params, "intervalMs").value_or(50), 15);
  const auto start = Clock::now();
  for (;;) {
    auto regions = search_color_regions(params, *ctx.capture, ctx.capture_mode);
    // A failed look ends the wait at once; it is not tried again in the time left.
    if (!regions) return std::move(regions).take_error();
    uint64_t elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    // Taken straight after the search so that it describes this look's capture and not a later
    // one.
    CaptureInfo info = ctx.capture->last_capture_info();
    bool found = !regions->empty();
    // Time is checked only after a look, so even a timeout of 0 gets one look, and a match in a
    // late look still counts. With timeout 100, interval 50 and looks of 10 ms, the looks end at
    // 10, 70 and 130, and the call answers at 130.
    if (found || elapsed >= timeout_ms) {
      Json out{{"regions", found ? std::move(regions.value()) : Json::array()},
               {"found", found},
               {"elapsedMs", elapsed}};
      put_capture_info(out, info);
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}

HostResult read_pixels(const Json& params, HostContext& ctx) {
  const Json* area = param(params, "area");
  if (area == nullptr) return error("bad_params: missing 'area'");
  double v[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  const std::string positive =
      "bad_params: area must be {x, y, width, height} with a positive size";
  for (int i = 0; i < 4; ++i) {
    const Json* n = param(*area, keys[i]);
    // Infinite and NaN values are refused here, so the rounding and size checks below work on
    // finite numbers.
    if (n == nullptr || !n->is_number() || !std::isfinite(n->get<double>())) return error(positive);
    v[i] = n->get<double>();
  }
  // Rounded before the size check: a width of 0.5 becomes 1 and is accepted, while 0.4 becomes 0
  // and is refused.
  const double w = std::round(v[2]), h = std::round(v[3]);
  if (w < 1 || h < 1) return error(positive);
  constexpr double kMaxPixels = 16384;
  // Multiplied as doubles, so huge sizes cannot wrap past the limit: 128 x 128 is just allowed,
  // 129 x 128 is not. As both sides are at least 1, passing also means that each is at most 16384
  // and fits the casts to uint32_t below.
  if (w * h > kMaxPixels) {
    auto as_int = [](double d) {
      // The message has to print sizes of any magnitude, and casting a double beyond the 64-bit
      // range is undefined, so those print as the largest value.
      return std::to_string(d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d));
    };
    return error("read_pixels: area " + as_int(w) + "x" + as_int(h) + " exceeds 16384 pixels " +
                 "\xE2\x80\x94 sample a smaller patch");
  }
  CaptureMode mode = ctx.capture_mode;
  // A "capture" string overrides the context's mode for this call alone; a value of another type
  // is ignored.
  if (const Json* c = param(params, "capture"); c != nullptr && c->is_string()) {
    mode = capture_mode_from_option(c->get<std::string>());
  }
  auto cap = ctx.capture->capture_area(round_i32(v[0]), round_i32(v[1]), static_cast<uint32_t>(w),
                                       static_cast<uint32_t>(h), mode);
  if (!cap) return std::move(cap).take_error();
  CaptureInfo info = ctx.capture->last_capture_info();
  const RgbImage& img = cap->image;
  Json colors = Json::array();
  colors.get_ref<Json::array_t&>().reserve(size_t(img.width) * img.height);
  // Steps through tight RGB triples row by row, so "colors" is one flat list: the pixel at column
  // c of row r has index r * width + c, for example 9 for column 1 of row 2 in a picture 4 wide.
  for (size_t i = 0; i + 2 < img.pixels.size(); i += 3)
    colors.push_back(pixel_text(&img.pixels[i]));
  Json out{{"x", cap->x},
           {"y", cap->y},
           {"width", img.width},
           {"height", img.height},
           {"colors", std::move(colors)}};
  put_capture_info(out, info);
  return out;
}

HostResult find_rectangle(const Json& params, HostContext& ctx) {
  auto color = read_color(params);
  if (!color) return std::move(color).take_error();
  auto cap = capture_display_for_search(*ctx.capture, read_rect_param(params, "displayHint"),
                                        ctx.capture_mode);
  if (!cap) return std::move(cap).take_error();
  const RecycleOnExit recycle(cap->image);
  const RgbImage& img = cap->image;
  auto frame =
      vision::find_color_frame(img.pixels.data(), img.pixels.size(), img.width, img.height, *color);
  // No frame is a successful answer with a zero rectangle, so callers tell it by the zero width
  // and height, not by an error.
  if (!frame) return Json{{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};
  // The origin is a double and is rounded before the sum, which keeps the answer a whole number
  // and allows negative positions.
  return Json{{"x", int64_t(frame->x) + int64_t(std::round(cap->origin_x))},
              {"y", int64_t(frame->y) + int64_t(std::round(cap->origin_y))},
              {"width", frame->w},
              {"height", frame->h}};
}

// Constant because the probes already take and give physical pixels, so there is no factor to
// apply.
HostResult get_screen_backing_scale_factor(const Json&, HostContext&) { return Json(1.0); }

}  // namespace qel
