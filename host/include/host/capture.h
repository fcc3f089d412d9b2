// Every look at the screen: displays and the display choice, area and display captures, the
// capture mode and the capture stamp.
//
// Coordinates are physical pixels of the virtual screen: the primary monitor's top-left corner
// is (0, 0), others may be negative (platform::ScreenMapping converts to and from the root).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "host/image.h"
#include "host/json.h"
#include "host/params.h"
#include "platform/x11_capture.h"
#include "platform/displays.h"
#include "platform/result.h"

namespace qel {

using platform::CaptureMode;
using platform::DisplayInfo;
using platform::FrameStamp;

// --- displays ---

// The display a caller should use for a hint (largest overlap; the foreground browser window's
// display; the primary display). Cached for 1500 ms with a memo of 32 hints.
struct ChosenDisplay {
  uint32_t id = 0;
  double scale = 1.0;
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;  // the display's size when chosen, physical pixels
  int32_t height = 0;
  // The screen mapping of the layout it was chosen from, which places it on the root.
  std::optional<platform::ScreenMapping> mapping;
};
// Errors: "capture_failed: <X error>", "capture_failed: no monitors".
Result<ChosenDisplay> display_cache(std::optional<Rect> hint);
// Back to unfilled: the next choice enumerates afresh.
void clear_display_cache();

// The displays afresh (no cache), in RandR order.
Result<std::vector<DisplayInfo>> display_list();

// --- captures ---

// A capture is taken in the mode it is handed, on whatever thread it runs; a caller that hands
// none takes the default mode. A host call's mode comes with its context (HostContext).

struct AreaCapture {
  RgbImage image;  // may be smaller than requested when the area reaches beyond the screen
  int32_t x = 0;   // origin: the screen position of the image's top-left pixel
  int32_t y = 0;
};

// One rectangle of the screen in the capture mode `mode`; stamps the capture.
// Errors: "capture_failed: empty region", "capture_failed: region lies outside every display",
// "capture_failed: XGetImage: ...", "capture_same_unavailable: ...".
Result<AreaCapture> capture_area(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                 CaptureMode mode = CaptureMode::kDefault);

struct DisplayCapture {
  ChosenDisplay display;
  RgbImage image;  // the whole display, its top-left pixel at (display.x, display.y)
};
// The whole display chosen for the hint by the plain path; stamps the capture (no frame time) and
// empties the retained area capture. In "same" mode: "capture_same_unavailable: this full-display
// capture path does not retain frames; use an area-scoped colour/OCR probe".
Result<DisplayCapture> capture_display_gdi(std::optional<Rect> hint,
                                           CaptureMode mode = CaptureMode::kDefault);

// The part of `rect` (screen pixels) that lies on the display chosen for the hint, read alone: the
// pixels of capture_display_gdi cut to the rectangle, without reading the rest of the display.
// The part's top-left pixel is (x, y) of the display's own pixels. Nothing when the rectangle
// misses the display (which is then captured whole, as before the cut). Stamps and errors as
// capture_display_gdi.
struct DisplayPart {
  ChosenDisplay display;
  RgbImage image;
  int32_t x = 0;
  int32_t y = 0;
};
Result<std::optional<DisplayPart>> capture_display_part(std::optional<Rect> hint, const Rect& rect,
                                                        CaptureMode mode = CaptureMode::kDefault);

// Gives a capture's picture back to the capture paths when it leaves scope, for the next capture
// to fill (platform::recycle_capture_pixels): for callers that look at a picture and drop it,
// above all those that poll.
class RecycleOnExit {
 public:
  explicit RecycleOnExit(RgbImage& image) : image_(image) {}
  ~RecycleOnExit() { platform::recycle_capture_pixels(std::move(image_)); }
  RecycleOnExit(const RecycleOnExit&) = delete;
  RecycleOnExit& operator=(const RecycleOnExit&) = delete;

 private:
  RgbImage& image_;
};

// The area of an image whose top-left pixel lies at screen (origin_x, origin_y): the sub-image and
// its offset inside the image, or nothing when the area misses it. Without an area: a copy of the
// whole image at offset (0, 0).
struct CropArea {
  uint32_t x = 0, y = 0, width = 0, height = 0;
};
std::optional<std::pair<RgbImage, std::pair<uint64_t, uint64_t>>> crop_capture(
    const RgbImage& image, double origin_x, double origin_y, std::optional<CropArea> area);

// --- capture mode ---

// "latest", "new" or "same" exactly (case-sensitive); anything else is the default mode.
CaptureMode capture_mode_from_option(std::string_view option);

// --- capture stamp ---

// Called after every capture (also by the colour and OCR probes after their own captures): a new
// frame id or no stamp raises captureId by one; a frame served again keeps it.
void record_capture_stamp(std::optional<FrameStamp> stamp);

struct CaptureInfo {
  uint64_t capture_id = 0;
  std::optional<double> capture_time_ms;  // milliseconds since 1970
  std::optional<double> capture_age_ms;   // never negative
};
CaptureInfo last_capture_info();
// Adds captureId, captureTimeMs and captureAgeMs (null when absent) to a JSON object.
void put_capture_info(Json& object, const CaptureInfo& info);

// --- the owner of the captures ---

// What the captures keep between calls: the fast path and its retained frames, the capture stamp,
// the retained area capture, the pacing of repeated areas and the display cache. The desktop's own
// (desktop_capture()) serves the program and the free functions above; one made anew starts from
// nothing: no stamp, no retained frame, no display chosen. Its members do what the functions of
// the same names above do, over its own state.
class ScreenCapture {
 public:
  ScreenCapture();
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  Result<ChosenDisplay> display_cache(std::optional<Rect> hint);
  void clear_display_cache();
  Result<AreaCapture> capture_area(int32_t x, int32_t y, uint32_t width, uint32_t height,
                                   CaptureMode mode = CaptureMode::kDefault);
  Result<DisplayCapture> capture_display_gdi(std::optional<Rect> hint,
                                             CaptureMode mode = CaptureMode::kDefault);
  Result<std::optional<DisplayPart>> capture_display_part(std::optional<Rect> hint,
                                                          const Rect& rect,
                                                          CaptureMode mode = CaptureMode::kDefault);
  void record_capture_stamp(std::optional<FrameStamp> stamp);
  CaptureInfo last_capture_info();

  struct State;  // defined beside the capture paths

 private:
  std::unique_ptr<State> s_;
};

// The program's own, kept for the process's life.
ScreenCapture& desktop_capture();

}  // namespace qel
