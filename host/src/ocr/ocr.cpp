// The handler of the four text-recognition methods.
#include "host/capture.h"
#include "host/modules.h"
#include "host/params.h"
#include "ocr/ocr.h"

namespace qel {

// Serves callers with no context of their own: the desktop's capture is filled in, the rest stays
// as HostContext starts.
HostResult ocr_dispatch(std::string_view method, const Json& params) {
  HostContext desktop;
  desktop.capture = &desktop_capture();
  return ocr_dispatch(desktop, method, params);
}

HostResult ocr_dispatch(HostContext& ctx, std::string_view method, const Json& params) {
  // No deadline is passed, so the reading runs to its end.
  if (method == "ocr_image") return ocr::ocr_image_op(params);
  // Only this branch dereferences `ctx.capture`, which must be set for it. With no arrival time
  // given, the time limit runs from this call.
  if (method == "wait_for_text")
    return ocr::find_text_on_screen(params, *ctx.capture, ctx.capture_mode);
  if (method == "ocr_language_list") {
    auto tags = ocr::system_ocr_languages();
    if (!tags) return error("ocr_failed: languages: " + tags.error());
    return json_string_array(*tags);
  }
  if (method == "ocr_install_models") return ocr::install_models(params);
  return unknown_method(method);
}

}  // namespace qel
