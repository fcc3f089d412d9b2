/*
 * Keeps one capture mode per thread and answers the other calls with fixed results: errors, empty
 * values or no effect. Option text passes through capture_mode_from_option before it reaches the
 * thread's mode.
 */
#include "host/capture.h"
namespace qel {
namespace { thread_local CaptureMode t_mode = CaptureMode::kDefault; }
Result<ChosenDisplay> display_cache(std::optional<Rect>) { return error("capture_failed: no monitors"); }
void clear_display_cache() {}
Result<std::vector<DisplayInfo>> display_list() { return error("not yet"); }
Result<AreaCapture> capture_area(int32_t, int32_t, uint32_t, uint32_t) { return error("capture_failed: not yet"); }
Result<DisplayCapture> capture_display_gdi(std::optional<Rect>) { return error("capture_failed: not yet"); }
std::optional<std::pair<RgbImage, std::pair<uint64_t, uint64_t>>> crop_capture(const RgbImage&, double, double, std::optional<CropArea>) { return std::nullopt; }
CaptureMode capture_mode() { return t_mode; }
// Returns the mode it replaces, so a caller can put it back afterwards. Only the calling thread is
// affected.
CaptureMode set_capture_mode(CaptureMode m) { auto p = t_mode; t_mode = m; return p; }
CaptureMode capture_mode_from_option(std::string_view o) {
  if (o == "latest") return CaptureMode::kLatest;
  if (o == "new") return CaptureMode::kNew;
  if (o == "same") return CaptureMode::kSame;
  // The match is exact and case-sensitive: "Latest" or an empty option ends up here, without an
  // error.
  return CaptureMode::kDefault;
}
CaptureMode set_capture_mode(std::string_view o) { return set_capture_mode(capture_mode_from_option(o)); }
void record_capture_stamp(std::optional<FrameStamp>) {}
CaptureInfo last_capture_info() { return {}; }
void put_capture_info(Json&, const CaptureInfo&) {}
void reset_capture_state_for_tests() {}
}  // namespace qel
