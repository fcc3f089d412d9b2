// The cv module: image searches, display captures into PNG files, display facts and the capture
// stamp.
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "host/capture.h"
#include "host/image_search.h"
#include "host/modules.h"
#include "platform/displays.h"
#include "platform/own_window.h"
#include "platform/saturate.h"

namespace qel {
namespace {

using Clock = std::chrono::steady_clock;
using vision::TemplateMatch;

// A double holds any int32_t exactly, so the sum does not wrap; the cast then cuts the fraction
// toward zero and clamps. shift(10, 1919.6) is 1929.6, which gives 1929.
int32_t shift(int32_t v, double by) { return saturate_cast<int32_t>(double(v) + by); }

// The searches report positions inside the picture; adding the capture's origin turns them into
// virtual-screen pixels.
void move_hits(std::vector<TemplateMatch>& hits, double ox, double oy) {
  for (auto& m : hits) {
    m.x = shift(m.x, ox);
    m.y = shift(m.y, oy);
  }
}

// The program's own window shows what a macro searches for (its log names the picture, its file
// list the file): a search of the desktop does not read it, unless its area lies inside the window.
// The window's parts are painted over in the capture, a flat patch that no pattern matches, and a
// match that takes in any painted pixel (a pattern whose own flat part fell on the patch beside
// another program's pixels) is dropped: it matched pixels that nothing on the screen shows. The
// parts painted, virtual-screen pixels. The search area of `options` lies at (dx, dy) in
// virtual-screen pixels: (0, 0) for an area given on the virtual screen, the capture's origin for
// one given in the capture's pixels.
std::vector<Rect> leave_out_own_window(SearchCapture& cap, const Json& options, int64_t dx = 0,
                                       int64_t dy = 0) {
  const int64_t ox = std::llround(cap.origin_x), oy = std::llround(cap.origin_y);
  Rect area{saturate_cast<int32_t>(ox), saturate_cast<int32_t>(oy),
            saturate_cast<int32_t>(cap.image.width), saturate_cast<int32_t>(cap.image.height)};
  // searchArea counts only when limitSearchArea is the JSON value true. Otherwise the area stays
  // the whole capture.
  const Json* limit = param(options, "limitSearchArea");
  const Json* chosen =
      limit && limit->is_boolean() && limit->get<bool>() ? param(options, "searchArea") : nullptr;
  if (chosen && chosen->is_object()) {
    // A member that is missing or not a number reads as 0, so an incomplete searchArea is not an
    // error here.
    auto member = [&](const char* key) {
      const Json* v = param(*chosen, key);
      return v && v->is_number() ? saturate_cast<int32_t>(json_to_i64_round(*v)) : 0;
    };
    // The sum is made in 64 bits and clamped afterwards, so a huge x plus the offset cannot
    // overflow. With x = 10 and dx = 1920 the area starts at 1930 on the virtual screen.
    area = {saturate_cast<int32_t>(int64_t(member("x")) + dx),
            saturate_cast<int32_t>(int64_t(member("y")) + dy), member("width"), member("height")};
  }
  // The last argument says whether the caller chose the area, because the exception for an area
  // inside the window applies to a chosen area and not to the whole capture.
  return platform::leave_out_own_window(cap.image, ox, oy, area, chosen && chosen->is_object());
}

// Drops the matches (virtual-screen pixels) that take in a pixel of `parts`.
void drop_hits_on(std::vector<TemplateMatch>& hits, const std::vector<Rect>& parts) {
  if (parts.empty()) return;
  // One shared pixel is enough. A 20 pixel wide match at x = 100 covers 100 to 119, so a part that
  // starts at 119 on the same rows drops it and one that starts at 120 does not.
  std::erase_if(hits, [&](const TemplateMatch& m) {
    const Rect r{m.x, m.y, saturate_cast<int32_t>(m.w), saturate_cast<int32_t>(m.h)};
    return std::any_of(parts.begin(), parts.end(),
                       [&](const Rect& p) { return has_area(intersect(r, p)); });
  });
}

Result<DecodedImage> required_image(const Json& params, const char* key) {
  const Json* v = param(params, key);
  if (!v) return error(std::string("bad_params: missing '") + key + "'");
  return decode_image_param(*v, key);
}

// A non-negative integer JSON number, else the default.
uint64_t read_ms(const Json& params, std::string_view key, uint64_t fallback) {
  return json_non_negative_integer(param(params, key)).value_or(fallback);
}

// A value that is missing or not a string selects the default path and is not refused. Working out
// the default can fail, so callers check the result.
Result<std::filesystem::path> path_param(const Json& params, std::string_view key) {
  const Json* p = param(params, key);
  if (p && p->is_string()) return std::filesystem::path(p->get<std::string>());
  return default_capture_path();
}

// Both pictures come from the caller, so nothing is captured and the matches stay in the image's
// own pixels.
HostResult search_image(const Json& params) {
  auto opts = parse_search_options(params);
  if (!opts) return error(opts.error());
  auto image = required_image(params, "image");
  if (!image) return error(image.error());
  auto pattern = required_image(params, "pattern");
  if (!pattern) return error(pattern.error());
  auto hits = run_image_search(image->image, image->dpi, pattern->image, pattern->dpi, opts->search,
                               opts->options);
  if (!hits) return error(hits.error());
  return image_search_result_json(*hits, std::nullopt);
}

// Looks for the pattern in the caller's image or, without one, in a fresh capture, and answers
// with a region placed relative to each match. Offset, options and pattern are checked first, so a
// bad request costs no capture.
HostResult search_relative(const Json& params, HostContext& ctx) {
  const Json* offset = param(params, "offset");
  if (!offset) return error("bad_params: missing 'offset'");
  double o[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  // An offset that is not an object ends up here too and is reported as a missing 'offset.x'.
  for (int i = 0; i < 4; ++i) {
    const Json* v = offset->is_object() ? param(*offset, keys[i]) : nullptr;
    if (!v || !v->is_number()) {
      return error(std::string("bad_params: missing numeric 'offset.") + keys[i] + "'");
    }
    o[i] = v->get<double>();
  }
  // Written as "not greater than zero" so that NaN is refused along with zero and negative sizes.
  if (!(o[2] > 0) || !(o[3] > 0)) return error("bad_params: offset.width/height must be positive");
  auto opts = parse_search_options(params);
  if (!opts) return error(opts.error());
  auto pattern = required_image(params, "pattern");
  if (!pattern) return error(pattern.error());

  // Declared before the guard below, so it is destroyed after it and still exists when the guard
  // runs.
  RgbImage hay;
  std::optional<RecycleOnExit> recycle;  // a capture's picture, not a caller's
  double hay_dpi = 96, ox = 0, oy = 0;
  std::vector<Rect> left_out;  // of the own window, in a capture of the desktop
  if (const Json* img = param(params, "image")) {
    auto decoded = decode_image_param(*img, "image");
    if (!decoded) return error(decoded.error());
    hay = std::move(decoded->image);
    hay_dpi = decoded->dpi;
  } else {
    auto cap = capture_display_for_search(*ctx.capture, read_rect_param(params, "displayHint"),
                                          ctx.capture_mode);
    if (!cap) return error(cap.error());
    // In this method searchArea is given in the capture's pixels, so the origin is passed to place
    // it on the virtual screen. This happens before the picture is moved out of the capture, since
    // the painting is done in that picture.
    left_out = leave_out_own_window(*cap, opts->options, std::llround(cap->origin_x),
                                    std::llround(cap->origin_y));
    hay = std::move(cap->image);
    recycle.emplace(hay);
    hay_dpi = cap->dpi;
    ox = std::round(cap->origin_x);
    oy = std::round(cap->origin_y);
  }
  auto hits =
      run_image_search(hay, hay_dpi, pattern->image, pattern->dpi, opts->search, opts->options);
  if (!hits) return error(hits.error());
  // The parts left out are in virtual-screen pixels, so the matches must be moved there before the
  // two are compared. For a caller's image the offset is 0 and no parts were left out, so both
  // steps change nothing.
  move_hits(*hits, ox, oy);
  drop_hits_on(*hits, left_out);
  Json regions = matches_to_regions(*hits, o[0], o[1], o[2], o[3], sort_region_indices(*hits));
  return Json{{"errorCode", 0}, {"containsGreenPinkBoxes", false}, {"regions", std::move(regions)}};
}

// Takes one capture, saves it if asked, and searches it, with the matches answered in
// virtual-screen pixels. Options and pattern are checked before the screen is read.
HostResult search_desktop(const Json& params, HostContext& ctx) {
  auto opts = parse_search_options(params);
  if (!opts) return error(opts.error());
  auto pattern = required_image(params, "pattern");
  if (!pattern) return error(pattern.error());
  auto cap = capture_display_for_search(*ctx.capture, read_rect_param(params, "displayHint"),
                                        ctx.capture_mode);
  if (!cap) return error(cap.error());
  const RecycleOnExit recycle(cap->image);
  std::optional<std::string> saved;
  const Json* save = param(opts->options, "saveCaptureOnDisk");
  if (save && save->is_boolean() && save->get<bool>()) {
    auto path = path_param(opts->options, "capturePath");
    if (!path) return error(path.error());
    // A capture that cannot be saved ends the call with an error, even though the search itself
    // could still have run.
    auto ok = save_capture_png(cap->image.pixels.data(), cap->image.width, cap->image.height,
                               PngColor::kRgb, *path, cap->dpi);
    if (!ok) return error(ok.error());
    saved = path->string();
  }
  // The capture saved shows the screen as it is; the search reads it without the own window.
  const std::vector<Rect> left_out = leave_out_own_window(*cap, opts->options);
  // Has to follow leave_out_own_window, which reads the area in virtual-screen pixels; this call
  // fits the options to the capture's origin.
  apply_search_area(opts->options, cap->origin_x, cap->origin_y);
  auto hits = run_image_search(cap->image, cap->dpi, pattern->image, pattern->dpi, opts->search,
                               opts->options);
  if (!hits) return error(hits.error());
  move_hits(*hits, cap->origin_x, cap->origin_y);
  drop_hits_on(*hits, left_out);
  return image_search_result_json(*hits, saved);
}

// Captures and searches again until a match turns up or the time is over. Running out of time is a
// normal answer with found = false; a failed capture or search ends the wait at once with an
// error.
HostResult wait_for_image(const Json& params, HostContext& ctx) {
  auto opts = parse_search_options(params);
  if (!opts) return error(opts.error());
  auto pattern = required_image(params, "pattern");
  if (!pattern) return error(pattern.error());
  const uint64_t timeout_ms = read_ms(params, "timeoutMs", 10000);
  // At least 20 ms between rounds, whatever the caller asks: 0 or 5 becomes 20, so the loop does
  // not capture without a pause.
  const uint64_t interval_ms = std::max<uint64_t>(read_ms(params, "intervalMs", 200), 20);
  // A steady clock, so a change of the system time neither shortens nor lengthens the wait.
  const auto start = Clock::now();
  const std::optional<Rect> hint = read_rect_param(params, "displayHint");
  std::vector<TemplateMatch> hits;
  uint64_t elapsed = 0;
  bool found = false;
  for (;;) {
    auto cap = capture_display_for_search(*ctx.capture, hint, ctx.capture_mode);
    if (!cap) return error(cap.error());
    const RecycleOnExit recycle(cap->image);  // the next round's capture fills it again
    // Copied each round because apply_search_area changes the options for this capture's origin;
    // working on the original would apply the shift again in the next round.
    Json options = opts->options;
    const std::vector<Rect> left_out = leave_out_own_window(*cap, options);
    apply_search_area(options, cap->origin_x, cap->origin_y);
    vision::SearchOptions search = opts->search;
    auto attempt =
        run_image_search(cap->image, cap->dpi, pattern->image, pattern->dpi, search, options);
    if (!attempt) return error(attempt.error());
    move_hits(*attempt, cap->origin_x, cap->origin_y);
    drop_hits_on(*attempt, left_out);
    // Taken after the search and before either exit, so elapsedMs includes the last round whether
    // or not it found something.
    elapsed = uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (!attempt->empty()) {
      hits = std::move(attempt.value());
      found = true;
      break;
    }
    // Tested only after a full round, so a timeout of 0 still searches once. The pause is not
    // shortened near the end: with a timeout of 1000 and an interval of 200, a round that ends at
    // 950 is followed by another after 1150.
    if (elapsed >= timeout_ms) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  Json out = image_search_result_json(hits, std::nullopt);
  // The stamp comes from the capture facility and describes its most recent capture; the loop
  // keeps none of its own.
  put_capture_info(out, ctx.capture->last_capture_info());
  out["elapsedMs"] = elapsed;
  out["found"] = found;
  return out;
}

// Writes a rectangle or a whole display to a PNG and answers with the path. A rect takes
// precedence: displayHint is read only when there is none.
HostResult capture_desktop(const Json& params, HostContext& ctx) {
  auto path = path_param(params, "path");
  if (!path) return error(path.error());
  const std::optional<Rect> rect = read_rect_param(params, "rect");
  RgbImage img;
  // Set up while the picture is still empty: both branches below move their pixels into it, so one
  // guard covers each way out.
  const RecycleOnExit recycle(img);
  double scale = 1.0;
  if (rect) {
    // Only the rectangle's part of its display is read: a small area of a large screen costs the
    // area, not the display.
    auto part = ctx.capture->capture_display_part(rect, *rect, ctx.capture_mode);
    if (!part) return error(part.error());
    // There are two levels of failure: the result itself holds a capture error, and an empty
    // optional inside it means that the rectangle misses the display.
    if (!*part) {
      return error("bad_params: rect " + std::to_string(rect->width) + "x" +
                   std::to_string(rect->height) + " at (" + std::to_string(rect->x) + ", " +
                   std::to_string(rect->y) + ") lies outside the captured display");
    }
    img = std::move((*part)->image);
    scale = (*part)->display.scale;
  } else {
    auto cap =
        ctx.capture->capture_display_gdi(read_rect_param(params, "displayHint"), ctx.capture_mode);
    if (!cap) return error(cap.error());
    img = std::move(cap->image);
    scale = cap->display.scale;
  }
  // The scale is stored as a resolution, with 96 dpi for a scale of 1: 1.25 gives 120.
  auto ok = save_capture_png(img.pixels.data(), img.width, img.height, PngColor::kRgbAsOpaqueRgba,
                             *path, scale * 96.0);
  if (!ok) return error(ok.error());
  return Json(path->string());
}

// Rounded to a whole number, so a scale of 1.1 (105.6) answers 106. There is one scale, hence the
// same value for both axes.
HostResult get_desktop_dpi(const Json&) {
  const int64_t dpi = std::llround(platform::current_display_scale() * 96.0);
  return Json{{"dpiX", dpi}, {"dpiY", dpi}};
}

// Answers from the PNG's header facts and does not decode the pixels, but still refuses a picture
// whose pixels would take more than 64 MiB.
HostResult get_image_info(const Json& params) {
  const Json* content = param(params, "content");
  if (!content || !content->is_string()) return error("bad_params: missing 'content'");
  auto bytes = base64_decode(content->get_ref<const std::string&>());
  if (!bytes) return error("bad_params: base64 decode failed: " + bytes.error());
  auto info = read_png_info(bytes->data(), bytes->size());
  if (!info) return error("bad_image: not a decodable PNG: " + info.error());
  // Counted in bits because pixels can be smaller than a byte, with each row then rounded up to
  // whole bytes: 10 pixels of 1 bit take 2 bytes. The factors are widened first so that the
  // product is not formed in a narrower type.
  const uint64_t row_bits =
      uint64_t(info->width) * uint64_t(info->bit_depth) * uint64_t(info->channels);
  const uint64_t decoded = (row_bits + 7) / 8 * uint64_t(info->height);
  // The limit itself is allowed: 4096 x 4096 pixels of 4 bytes are exactly 67108864 bytes and
  // pass.
  if (decoded > (uint64_t(64) << 20)) {
    return error("bad_image: not a decodable PNG: decoded pixels need " + std::to_string(decoded) +
                 " bytes, more than 64 MiB");
  }
  int color = 0;
  // The case values are the color types of the PNG standard: 0 gray, 2 RGB, 3 palette, 4 gray with
  // alpha, 6 RGB with alpha. The answer numbers them differently, and 0 is left for a type that is
  // none of these.
  switch (info->color_type) {
    case 0: color = 2; break;
    case 2: color = 4; break;
    case 3: color = 1; break;
    case 4: color = 3; break;
    case 6: color = 5; break;
  }
  double dpi_x = 0.0, dpi_y = 0.0;
  // Unit 1 means pixels per metre, where 3780 is about 96 dpi. With any other unit the two numbers
  // give only the pixel's shape, so the dpi stays 0, as it does when the PNG says nothing.
  if (info->phys && info->phys->unit == 1) {
    dpi_x = ppm_to_dpi(info->phys->x);
    dpi_y = ppm_to_dpi(info->phys->y);
  }
  return Json{{"format", 1},
              {"width", info->width},
              {"height", info->height},
              {"bitDepth", info->bit_depth * info->channels},
              {"color", color},
              {"dpiX", dpi_x},
              {"dpiY", dpi_y}};
}

// Takes no new capture: it reports what the context's capture facility holds about its latest one.
HostResult get_last_capture(const Json&, HostContext& ctx) {
  Json out = Json::object();
  put_capture_info(out, ctx.capture->last_capture_info());
  return out;
}

HostResult get_display_list(const Json&) {
  auto list = display_list();
  if (!list) return error("display_list_failed: " + list.error());
  Json out = Json::array();
  for (const DisplayInfo& d : *list) {
    // A display without a name is listed by its id, so id 3 becomes "Unknown Monitor 3". The
    // physical size repeats width and height, and dpi is derived from the scale: 1.5 gives 144.
    out.push_back({{"id", d.id},
                   {"name", d.name.empty() ? "Unknown Monitor " + std::to_string(d.id) : d.name},
                   {"x", d.x},
                   {"y", d.y},
                   {"width", d.width},
                   {"height", d.height},
                   {"physicalWidth", d.width},
                   {"physicalHeight", d.height},
                   {"scaleFactor", d.scale},
                   {"dpi", d.scale * 96.0},
                   {"isPrimary", d.primary}});
  }
  return out;
}

// The one list of names this module answers to; both functions below use it, so a new method needs
// only a row here. params_only adapts the handlers that take no context to the common signature.
constexpr HostMethod kMethods[] = {
    {"search_image", params_only<search_image>},
    {"search_relative", search_relative},
    {"search_desktop", search_desktop},
    {"wait_for_image", wait_for_image},
    {"capture_desktop", capture_desktop},
    {"get_desktop_dpi", params_only<get_desktop_dpi>},
    {"get_image_info", params_only<get_image_info>},
    {"get_last_capture", get_last_capture},
    {"get_display_list", params_only<get_display_list>},
};

}  // namespace

HostMethods image_search_methods() { return kMethods; }

// Takes no context from the caller, unlike the handlers in the table that capture the screen.
HostResult cv_dispatch(std::string_view method, const Json& params) {
  return answer_from(kMethods, method, params);
}

}  // namespace qel
