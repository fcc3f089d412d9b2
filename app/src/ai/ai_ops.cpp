// The script operations that turn screen pixels into answers: ocrRead (host text recognition or
// the AI provider), aiAsk and aiFind.
#include <cmath>
#include <limits>

#include "ai/ai_client.h"
#include "script_ops/dispatcher.h"
#include "script_ops/files.h"
#include "script_ops/finder_args.h"
#include "script_ops/host_call.h"
#include "script_ops/input_helpers.h"
#include "script_ops/op_args.h"
#include "host/capture.h"
#include "host/image.h"
#include "host/settings.h"
#include "overlay/overlay_requests.h"
#include "platform/own_window.h"

namespace qel {
namespace {

// The whole prompt when ocrRead goes through the AI provider. It forbids commentary and quotes
// because the reply becomes the op's result with only its outer whitespace trimmed.
constexpr const char* kTranscriptionPrompt =
    "Transcribe all text visible in this image exactly as it appears, in reading order, one line "
    "per line of text. Reply with only the transcribed text - no commentary, no quotes, no "
    "markdown. If the image contains no text, reply with an empty line.";

// NaN is caught first because clamp would let it through and casting it to an integer is
// undefined. Other values stop at the ends of the range: 3e9 gives 2147483647.
int32_t saturate_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}
// As above for unsigned sizes: a negative width of -5 becomes 0, and a fraction is dropped by the
// cast.
uint32_t clamp_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<uint32_t>(std::clamp(v, 0.0, 4294967295.0));
}

// Captures a rectangle given in physical pixels: the origin rounded (or cut toward zero), the size
// rounded, as the callers ask.
Result<AreaCapture> capture_physical(const Area& r, bool round_origin) {
  double x = round_origin ? round_half_away(r.x) : std::trunc(r.x);
  double y = round_origin ? round_half_away(r.y) : std::trunc(r.y);
  // With round_origin false the size isn't rounded here; the cast in clamp_u32 cuts it, so 1079.6
  // becomes 1079 and not 1080.
  double w = round_origin ? round_half_away(r.width) : r.width;
  double h = round_origin ? round_half_away(r.height) : r.height;
  return capture_area(saturate_i32(x), saturate_i32(y), clamp_u32(w), clamp_u32(h));
}

Json area_json(const Area& a) {
  return Json{{"x", a.x}, {"y", a.y}, {"width", a.width}, {"height", a.height}};
}

// Maps each output pixel back to its source by dividing by s and cutting the fraction: at s = 2,
// output columns 0 and 1 both read source column 0. An empty source gives an empty output, so the
// loops never take height - 1 or width - 1 of zero.
RgbImage scale_nearest(const RgbImage& src, double s) {
  uint32_t w = clamp_u32(std::trunc(src.width * s));
  uint32_t h = clamp_u32(std::trunc(src.height * s));
  RgbImage out(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    uint32_t sy = std::min<uint32_t>(src.height - 1, static_cast<uint32_t>(y / s));
    for (uint32_t x = 0; x < w; ++x) {
      uint32_t sx = std::min<uint32_t>(src.width - 1, static_cast<uint32_t>(x / s));
      const uint8_t* p = src.row(sy) + size_t(sx) * 3;
      uint8_t* q = out.row(y) + size_t(x) * 3;
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
  return out;
}

// Dark crops (mean luma below 110) are inverted: text recognition reads dark-on-light best.
bool invert_if_dark(RgbImage& img) {
  uint64_t n = uint64_t(img.width) * img.height;
  // An empty image has no mean, and the division by n below would fail.
  if (n == 0) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i + 2 < img.pixels.size(); i += 3) {
    // Integer luma with weights that add up to 1000, so the result stays within 0 to 255: the grey
    // 0x282828 gives 40.
    sum += (299u * img.pixels[i] + 587u * img.pixels[i + 1] + 114u * img.pixels[i + 2]) / 1000u;
  }
  if (sum / n >= 110) return false;
  for (uint8_t& v : img.pixels) v = static_cast<uint8_t>(255 - v);
  return true;
}

// Gets image bytes from a stored file or from the screen, then hands them to one of two
// recognisers. A stored image takes precedence over `area` and skips the scaling and inversion,
// which apply to captures only.
BridgeResult op_ocr_read(EngineContext& ctx, const Json& args) {
  AppState& state = *ctx.state;
  std::vector<uint8_t> png;
  const Json* image = arg_value(args, "image");
  if (image && image->is_string()) {
    std::string name = image->get<std::string>();
    auto bytes = read_files_file(name);
    if (!bytes.ok()) return error(ocr_file_unreadable_text(name, bytes.error()));
    png.assign(bytes->begin(), bytes->end());
  } else {
    auto area = parse_area_arg(arg_value(args, "area"), "qel.ocr.read");
    if (!area.ok()) return error(area.error());
    auto displays = ctx.state->display_list.get(ctx.state->host);
    // Starts as an error so that the variable has a value before one of the two branches assigns
    // the capture.
    Result<AreaCapture> cap = error("no display");
    if (*area) {
      if (animations_on(state)) overlay_show_search_area(area_json(**area));
      cap = capture_physical(points_rect_to_physical(displays, **area), true);
    } else {
      if (displays.empty()) return error("no display");
      // Without an area only the first display in the list is read, not the whole desktop.
      const AppDisplay& d = displays.front();
      Area phys = points_rect_to_physical(displays, Area{d.x, d.y, d.width, d.height});
      phys.width = std::max(0.0, phys.width);
      phys.height = std::max(0.0, phys.height);
      cap = capture_physical(phys, false);
    }
    if (!cap.ok()) return error(cap.error());
    RgbImage img = std::move(cap->image);
    // What the program's own window shows is no text of the desktop: read only when the area
    // lies inside it (a macro reading the window itself).
    platform::leave_out_own_window(img, cap->x, cap->y, area->has_value());
    // Values below 1 are raised to 1, so a capture is never shrunk here; at exactly 1 the scaling
    // step is skipped.
    double s = std::clamp(arg_number_or(args, "scale", 1.0), 1.0, 6.0);
    // An enlarged whole display would take about a gigabyte (3840x2160 at 6x): refuse above a
    // fixed pixel budget instead.
    constexpr double kMaxScaledPixels = 36'000'000;
    // Computed in doubles, which can't wrap, and before the enlarged copy is allocated. 3840x2160
    // at 2x is about 33.2 million pixels and passes; at 3x it is about 74.6 million and is
    // refused.
    if (s > 1.0 && double(img.width) * s * double(img.height) * s > kMaxScaledPixels) {
      return error("qel.ocr.read: the image enlarged " + Json(s).dump() + "x would be " +
                   std::to_string(int64_t(img.width * s)) + "x" +
                   std::to_string(int64_t(img.height * s)) +
                   " px, above the limit of 36000000 px; pass a smaller area or scale");
    }
    if (s > 1.0) img = scale_nearest(img, s);
    const Json* invert = arg_value(args, "invert");
    // Inversion is on unless `invert` is the boolean false; a missing value or one of another type
    // leaves it on. The call comes last in the condition because it changes the pixels.
    if (!(invert && invert->is_boolean() && !invert->get<bool>()) && invert_if_dark(img)) {
      append_run_log(state, "info",
                     "ocr.read: dark crop inverted before recognition (mean luma < 110)");
    }
    auto encoded = encode_png(img, std::nullopt);
    if (!encoded.ok()) return error(encoded.error());
    png = std::move(encoded).value();
  }

  const Json* engine = arg_value(args, "engine");
  // Only this exact string selects the provider; a missing or different engine goes to the host's
  // recognition below.
  if (engine && engine->is_string() && engine->get<std::string>() == "aiprovider") {
    AiProviderConfig provider = effective_ai_provider(settings_snapshot(state));
    append_run_log(state, "info",
                   "ocr.read via the AI provider (" + provider_label(provider) + ")");
    auto answer = request_ai_answer(provider, kTranscriptionPrompt, {png}, "ocr.read", 1024);
    if (!answer.ok()) return error(answer.error());
    return Json(trim_unicode_ws(answer->text));
  }
  Json params = {{"content", base64_encode(png)}};
  ocr_engine_args(args, params);
  auto r = host_call(*ctx.state, "ocr_image", params);
  if (!r.ok()) return error(r.error());
  // A host reply without a string under `text` counts as no text found, not as an error.
  if (r->is_object() && r->contains("text") && (*r)["text"].is_string()) return (*r)["text"];
  return Json("");
}

// Sends a prompt, with stored pictures if named, and returns the reply. In JSON mode the reply
// must parse, and a first reply that doesn't leads to one more request.
BridgeResult op_ai_ask(EngineContext& ctx, const Json& args) {
  AppState& state = *ctx.state;
  AiProviderConfig provider = effective_ai_provider(settings_snapshot(state));
  std::string prompt = arg_string(args, "prompt");
  std::vector<std::string> names;
  if (const Json* images = arg_value(args, "images")) {
    if (images->is_string()) {
      names.push_back(images->get<std::string>());
    } else if (images->is_array()) {
      for (const Json& item : *images) {
        // Items that aren't strings are skipped without an error, so ["a.png", 5, "b.png"] sends
        // two pictures in that order.
        if (item.is_string()) names.push_back(item.get<std::string>());
      }
    }
  }
  std::vector<std::vector<uint8_t>> pictures;
  for (const auto& name : names) {
    auto bytes = read_files_file(name);
    // One unreadable file ends the op here, before a request is made.
    if (!bytes.ok()) return error(ai_ask_image_unreadable_text(name, bytes.error()));
    pictures.emplace_back(bytes->begin(), bytes->end());
  }
  append_run_log(state, "info",
                 "qel.ai.ask via " + provider_label(provider) + ": " + truncate_chars(prompt, 80) +
                     " (" + std::to_string(pictures.size()) + " image" +
                     (pictures.size() == 1 ? "" : "s") + ")");
  const Json* json_mode = arg_value(args, "json");
  // Only the boolean true turns JSON mode on; 1 or "true" still gives the plain reply.
  if (!(json_mode && json_mode->is_boolean() && json_mode->get<bool>())) {
    auto answer = request_ai_answer(provider, prompt, pictures, "ai.ask", 1024);
    if (!answer.ok()) return error(answer.error());
    return Json(answer->text);
  }
  std::string p1 = prompt +
                   "\n\nRespond with ONLY valid JSON (a single object or array). No prose, no "
                   "explanation, no markdown fences.";
  auto first = request_ai_answer(provider, p1, pictures, "ai.ask", 1024);
  // A failed request ends the op at once; only a reply that arrived but didn't parse earns the
  // second attempt.
  if (!first.ok()) return error(first.error());
  auto parsed = parse_json_answer(first->text);
  if (parsed.ok()) return parsed;
  append_run_log(state, "info",
                 "qel.ai.ask: reply was not valid JSON (" + parsed.error() +
                     ") \xE2\x80\x94 asking once more with a correction",
                 "orange");
  // Built on p1, so the question and the JSON rule are repeated. The pictures are sent again too,
  // and the parse error tells the model what to correct.
  std::string p2 = p1 +
                   "\n\nYour previous reply was not valid JSON (parse error: " + parsed.error() +
                   "). Reply again with ONLY the corrected JSON.";
  auto second = request_ai_answer(provider, p2, pictures, "ai.ask", 1024);
  if (!second.ok()) return error(second.error());
  auto reparsed = parse_json_answer(second->text);
  if (reparsed.ok()) return reparsed;
  return error(ai_json_retry_failed_text(reparsed.error(), second->text));
}

// Writes a whole value without a fraction, 360.0 as 360, for the log. The 1e15 bound keeps the
// cast well inside int64_t; larger and fractional values go through the JSON writer.
std::string shortest_number(double v) {
  Json j = v;
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
  return json_text(j);
}

// Captures the screen, asks the model for a position in that picture and maps it back in steps:
// sent pixels to captured pixels by dividing by f, to physical screen pixels by adding the
// capture's origin, then to points.
BridgeResult op_ai_find(EngineContext& ctx, const Json& args) {
  AppState& state = *ctx.state;
  AiProviderConfig provider = effective_ai_provider(settings_snapshot(state));
  std::string question = arg_string(args, "question");
  // Checked before the capture and the request, and compared exactly, so 'Desktop' is refused as
  // well.
  if (arg_string(args, "scope") != "desktop") {
    return error(
        "qel.ai.find: the desktop app only looks at the SCREEN \xE2\x80\x94 pass {scope: "
        "'desktop'}");
  }
  auto area = parse_area_arg(arg_value(args, "area"), "qel.ai.find");
  if (!area.ok()) return error(area.error());
  auto displays = ctx.state->display_list.get(ctx.state->host);
  Area rect;
  if (*area) {
    rect = **area;
  } else {
    if (displays.empty()) return error("no display");
    rect = {displays[0].x, displays[0].y, displays[0].width, displays[0].height};
  }
  double s = display_scale_at(displays, rect.x + rect.width / 2, rect.y + rect.height / 2).scale;
  if (s <= 0) s = 1.0;
  show_border_once(ctx);
  auto cap = capture_physical(points_rect_to_physical(displays, rect), true);
  if (!cap.ok()) return error(cap.error());
  // The program's own window is no part of the screen the model looks at (its log names what is
  // looked for): painted out unless the area lies inside it.
  platform::leave_out_own_window(cap->image, cap->x, cap->y, area->has_value());
  // Origin and size come from the capture, not from the requested rectangle, because rounding to
  // whole pixels may have shifted them.
  double x0 = cap->x, y0 = cap->y;
  double w = cap->image.width, h = cap->image.height;
  auto png = encode_png(cap->image, std::nullopt);
  if (!png.ok()) return error(png.error());

  // The prompt must name the picture's size before the request is made, so this plans the same
  // reduction as prepare_image. With the limit of 1191888 that the test uses, 1920x1000 gives f of
  // about 0.788 and a size of 1513x788.
  double f = w * h <= static_cast<double>(kAiPixelLimit) ? 1.0 : std::sqrt(kAiPixelLimit / (w * h));
  double sw = clamp_u32(std::round(w * f)), sh = clamp_u32(std::round(h * f));
  std::string prompt = coordinate_prompt(question, provider.model, static_cast<uint32_t>(sw),
                                         static_cast<uint32_t>(sh));
  append_run_log(
      state, "info",
      "qel.ai.find via " + provider_label(provider) + ": " + truncate_chars(question, 80));
  auto answer = request_ai_answer(provider, prompt, {*png}, "ai.find", 256);
  if (!answer.ok()) return error(answer.error());
  auto xy = parse_xy_answer(answer->text);
  if (!xy) return error(ai_find_no_coordinates_text(question, answer->text));
  // If the answer reports the picture as it was sent, those figures replace the planned ones, so
  // the mapping back rests on what the model received.
  if (!answer->sent_images.empty()) {
    f = answer->sent_images[0].scale;
    sw = answer->sent_images[0].width;
    sh = answer->sent_images[0].height;
  }
  double x = xy->first, y = xy->second;
  // Normalised answers run to 1000 on each axis whatever the picture's shape, so they become sent
  // pixels first: 500 on a width of 1513 is 756.5.
  if (answer->normalized) {
    x = x / 1000.0 * sw;
    y = y / 1000.0 * sh;
  }
  // Carrying on that example, 756.5 / 0.788 is about 960, the middle of the 1920 captured pixels.
  // Adding x0 before this division would scale the origin too.
  double px = x / f + x0, py = y / f + y0;
  PointArg point = physical_to_points(displays, px, py);
  if (animations_on(state)) {
    overlay_show_match_marks({OverlayAreaF{point.x - 20, point.y - 20, 40, 40}}, "#7C3AED", 2000);
  }
  // Rounding waits until the value is in points, so the conversions before it work on the exact
  // position.
  double rx = round_half_away(point.x), ry = round_half_away(point.y);
  append_run_log(state, "echo",
                 "qel.ai.find('" + truncate_chars(question, 50) + "') -> (" + shortest_number(rx) +
                     ", " + shortest_number(ry) +
                     ") [reply: " + truncate_chars(trim_unicode_ws(answer->text), 40) + "]");
  return Json{{"x", rx}, {"y", ry}, {"scope", "desktop"}};
}

}  // namespace

// The keys are the names the dispatcher looks up, so a renamed key also needs its callers changed.
QEL_BRIDGE_OPS(ai_ops, {
                           {"ocrRead", op_ocr_read},
                           {"aiAsk", op_ai_ask},
                           {"aiFind", op_ai_find},
                       });

}  // namespace qel
