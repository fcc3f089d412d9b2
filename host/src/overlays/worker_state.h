// The objects the "display-border" thread owns, and the window operations it builds overlays from.
// Everything here runs on that one thread.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "overlays/border.h"
#include "platform/displays.h"
#include "platform/overlay_window.h"

namespace qel::border {

using Clock = std::chrono::steady_clock;
using platform::OverlayId;
using platform::OverlayWindows;

// Error texts of the capture exclusion (X servers without Composite cannot keep a window out of
// a capture).
inline constexpr const char* kFrameExclusionFailed =
    "border_unsupported: this X server cannot exclude overlays from screen captures (needs the "
    "Composite extension) \xE2\x80\x94 nothing shown";
inline constexpr const char* kCornerExclusionFailed =
    "border_unsupported: this X server cannot exclude overlays from screen captures \xE2\x80\x94 "
    "nothing shown";
inline constexpr const char* kWindowExclusionFailed =
    "border_unsupported: cannot exclude overlays from capture";

// Four windows drawing an outline or a shade: top, bottom, left, right.
struct StripFrame {
  std::array<OverlayId, 4> strips{};
  OverlayRect rect;  // virtual desktop pixels
  uint32_t color = 0;
  int32_t thickness = 1;
  bool excluded = false;
};

struct TimedFrame {
  StripFrame frame;
  Clock::time_point expiry;
};

struct ShapeWindow {
  OverlayId window = 0;
  bool excluded = false;
};

struct ShapeStyle {
  uint32_t color = 0;
  int32_t radius = 0;
  int32_t thickness = 1;
  bool filled = false;
  bool square = false;
};

struct CueAnimation {
  Clock::time_point start;
  ShapeWindow window;
  uint64_t duration_ms = 0;
  uint32_t color = 0;
  int32_t radius = 0;
  bool fade_only = false;
  bool square = false;
  int32_t side = 0;
  CueKind kind = CueKind::kClick;
  int32_t x = 0, y = 0;  // the point it is centred on
};

struct DownMarker {
  ShapeWindow window;
  int32_t radius = 0;
  int32_t side = 0;
};

struct SearchAreaOverlay {
  StripFrame shade;
  StripFrame outline;
  Clock::time_point expiry;
  bool visible = false;
};

struct CornerMarker {
  OverlayId window = 0;
  bool excluded = false;
};

struct BannerWindow {
  OverlayId window = 0;
  std::string text;
  double scale = 1.0;
};

class BorderWorker {
 public:
  explicit BorderWorker(OverlayWindows& windows) : ow_(windows) {}
  ~BorderWorker();

  // One command; the answer for its acknowledgement.
  VoidResult execute(BorderCommand& command);
  // Loop steps between commands.
  void pump();
  void expire_marks(Clock::time_point now);
  void animate_cues(Clock::time_point now);
  void expire_search_area(Clock::time_point now);
  bool cues_animating() const { return !cues_.empty(); }

  // Strip frames.
  Result<StripFrame> create_strip_frame(uint32_t color, bool exclude);
  void place_outline_frame(const StripFrame& f);
  void place_shade_frame(const StripFrame& f, const OverlayRect& hole, const OverlayRect& outer);
  void set_frame_color(StripFrame& f, uint32_t color);
  void set_frame_alpha(const StripFrame& f, uint8_t alpha);
  VoidResult set_frame_capture_exclusion(StripFrame& f, bool exclude);
  void hide_frame(const StripFrame& f);
  void destroy_strip_frame(const StripFrame& f);

  // Shape windows.
  Result<ShapeWindow> create_shape_window(bool exclude);
  VoidResult set_window_capture_exclusion(ShapeWindow& w, bool exclude);
  Result<ShapeWindow> take_shape_window(bool exclude);
  void release_shape_window(const ShapeWindow& w);
  void paint_shape(OverlayId w, int32_t side, const ShapeStyle& style);

  // Banner (banner.cpp).
  Result<OverlayId> create_banner_window();
  // The banner on `display`, or its error.
  VoidResult layout_banner(const std::string& text, bool captures_visible,
                           const BannerDisplay& display);
  void hide_banner();
  void destroy_banner_window();

  // Region picker (region_picker.cpp).
  PickReply pick_region(const SelectRegion& command);

  // Virtual desktop to root coordinates.
  platform::OverlayBox to_root(const OverlayRect& r) const;
  void place_virtual(OverlayId w, const OverlayRect& r);
  void refresh_mapping();

 private:
  VoidResult show_display_border(const ShowDisplayBorder& c);
  void hide_all();
  VoidResult show_match_marks(const ShowMatchMarks& c);
  VoidResult show_input_cue(const ShowInputCue& c);
  VoidResult show_search_area(const ShowSearchArea& c);
  VoidResult show_corner_marker(const ShowCornerMarker& c);
  void return_frame(const StripFrame& f);

  OverlayWindows& ow_;
  platform::ScreenMapping mapping_;

  std::optional<BannerWindow> banner_;
  std::optional<StripFrame> border_;
  std::optional<ShapeWindow> label_;
  std::vector<TimedFrame> marks_;
  std::vector<StripFrame> frame_pool_;
  std::vector<CueAnimation> cues_;
  std::vector<ShapeWindow> shape_pool_;
  std::optional<DownMarker> down_;
  std::optional<SearchAreaOverlay> search_;
  std::optional<CornerMarker> corner_;
};

// Sizes of the input cues.
struct CueGeometry {
  int32_t radius = 0;  // adjusted to the kind
  int32_t side = 0;    // the square window's side
  uint64_t duration_ms = 0;
  int32_t pen = 3;
};
CueGeometry cue_geometry(CueKind kind, int32_t radius);
// The strips of an outline and of a shade (top, bottom, left, right), virtual pixels.
std::array<OverlayRect, 4> outline_strips(const OverlayRect& r, int32_t thickness);
std::array<OverlayRect, 4> shade_strips(const OverlayRect& hole, const OverlayRect& outer);
// Banner geometry for a work area, text width and scale (root or virtual pixels alike).
struct BannerGeometry {
  OverlayRect rect;
  int32_t pad = 0;
};
int32_t nearest(double v);
BannerGeometry banner_geometry(const OverlayRect& work, int32_t text_width, double scale);
// UTF-16 code units of a UTF-8 text.
size_t utf16_length(const std::string& text);

}  // namespace qel::border
