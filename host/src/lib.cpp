#include <algorithm>
#include <array>

#include "host/host.h"
#include "host/modules.h"
#include "host/params.h"

namespace qel {
namespace {

HostResult answer_version(std::string_view, const Json&) { return Json(kHostVersion); }
HostResult answer_launch_app(std::string_view, const Json& p) { return launch_app(p); }
HostResult answer_set_home_dir(std::string_view, const Json& p) { return set_home_dir(p); }

struct Route {
  std::string_view name;
  HostHandler handler;
};

// Every name answered outside the file-system handler. Names not listed go to zfile_dispatch.
constexpr Route kRoutes[] = {
    {"get_version", answer_version},
    {"launch_app", answer_launch_app},
    {"set_home_dir", answer_set_home_dir},
    {"probe_port", probe_port},
    {"get_settings_paths", get_settings_paths},

    {"read_clipboard_text", clipboard_dispatch},
    {"write_clipboard_text", clipboard_dispatch},
    {"read_clipboard_image", clipboard_dispatch},
    {"get_clipboard_sequence", clipboard_dispatch},

    {"search_image", cv_dispatch},
    {"search_relative", cv_dispatch},
    {"search_desktop", cv_dispatch},
    {"wait_for_image", cv_dispatch},
    {"capture_desktop", cv_dispatch},
    {"get_desktop_dpi", cv_dispatch},
    {"get_image_info", cv_dispatch},
    {"get_last_capture", cv_dispatch},
    {"get_display_list", cv_dispatch},

    {"get_visual_compatibility", visual_compat_report},
    {"save_visual_compatibility", visual_compat_report},
    {"capture_visual_compatibility", capture_visual_compat},

    {"send_text", zclick_dispatch},
    {"send_mouse_event", zclick_dispatch},
    {"send_mouse_wheel_event", zclick_dispatch},
    {"get_mouse_position", zclick_dispatch},
    {"find_color_regions", zclick_dispatch},
    {"wait_for_color_regions", zclick_dispatch},
    {"read_pixels", zclick_dispatch},
    {"find_rectangle", zclick_dispatch},
    {"get_screen_backing_scale_factor", zclick_dispatch},
    {"focus_browser", zclick_dispatch},
    {"get_running_browsers", zclick_dispatch},
    {"get_foreground_window", zclick_dispatch},
    {"set_browser_window_rect", zclick_dispatch},
    {"get_active_browser_outer_rect", zclick_dispatch},
    {"get_active_browser_window_rect", zclick_dispatch},
    {"request_permission", zclick_dispatch},
    {"get_permission_status", zclick_dispatch},
    {"open_permission_pane", zclick_dispatch},

    {"wait_for_still", still_reflex_dispatch},
    {"reflex_run", still_reflex_dispatch},

    {"ocr_image", ocr_module_dispatch},
    {"wait_for_text", ocr_module_dispatch},
    {"ocr_language_list", ocr_module_dispatch},
    {"ocr_install_models", ocr_module_dispatch},

    {"show_display_border", overlay_dispatch},
    {"hide_display_border", overlay_dispatch},
    {"show_banner", overlay_dispatch},
    {"hide_banner", overlay_dispatch},
    {"select_region", overlay_dispatch},
    {"show_match_marks", overlay_dispatch},
    {"show_search_area", overlay_dispatch},
    {"show_corner_marker", overlay_dispatch},
    {"hide_corner_marker", overlay_dispatch},
    {"show_input_cue", overlay_dispatch},
};
static_assert(std::size(kRoutes) == 55);

}  // namespace

HostResult host_dispatch(std::string_view method, const Json& params) {
  for (const Route& r : kRoutes) {
    if (r.name != method) continue;
    // Image files, capture targets and the home folder are paths like those of the file methods.
    if (auto refused = nul_refusal(params, {"path"})) return error("bad_params: " + *refused);
    return r.handler(method, params);
  }
  return zfile_dispatch(method, params);
}

}  // namespace qel
