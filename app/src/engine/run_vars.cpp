/*
 * Builds the lookup key of a variable name and computes the built-in values afresh at each request
 * from the application state. system_variable compares keys byte for byte, so it must be given
 * what run_var_key returns: " !os " becomes "!OS" and yields "linux". An empty result means the
 * key is not built in, or that no display is listed.
 */
#include "engine/run_vars.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>

#include "script_ops/op_args.h"
#include "host/host.h"
#include "host/settings.h"

namespace qel {

std::string run_var_key(std::string_view name) {
  const std::string trimmed = trim_unicode_ws(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale keeps keys independent of the desktop's language; Turkish rules would turn the
  // i of "!runtime" into a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

std::optional<Json> screen_size(AppState& state, bool width) {
  const std::vector<AppDisplay> displays = state.display_list.get(state.host);
  if (displays.empty()) return std::nullopt;
  const AppDisplay* chosen = &displays.front();
  for (const AppDisplay& d : displays) {
    if (d.x == 0 && d.y == 0) {
      chosen = &d;
      break;
    }
  }
  const double v = round_half_away(width ? chosen->width : chosen->height);
  // Converting NaN or infinity to an integer is undefined, hence the 0.
  return Json(std::isfinite(v) ? static_cast<int64_t>(v) : 0);
}

}  // namespace

std::optional<Json> system_variable(AppState& state, std::string_view key) {
  if (key == "!OS") return Json("linux");
  if (key == "!RUNTIME") {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", run_elapsed_secs(state));
    return Json(buf);
  }
  if (key == "!BROWSER") return Json("desktop-app");
  if (key == "!WAYLAND") return Json("false");
  if (key == "!MACRONAME") return Json(state.macro_name.get());
  if (key == "!SCREEN_WIDTH") return screen_size(state, true);
  if (key == "!SCREEN_HEIGHT") return screen_size(state, false);
  if (key == "!NALVOR_VERSION") return Json(kVersion);
  return std::nullopt;
}

}  // namespace qel
