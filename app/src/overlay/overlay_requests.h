// What the application asks the overlays to show: search-area frames, the display border, the
// failsafe corner marker, match marks, banners and input cues. None of these waits for the host or
// reports anything; three of them send nothing when the same was just shown, when called too
// often, or when the overlay queue is already long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/json.h"
#include "overlay/overlay_queue.h"

namespace qel {

struct AppState;

// A rectangle in screen points, the coordinates of the script API.
struct OverlayAreaF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Start-up: the AppState through which the "overlay" thread writes its run-log lines (once).
void set_overlay_app_state(std::shared_ptr<AppState> state);

// `area`: a JSON object with x, y, width, height.
void overlay_show_search_area(const Json& area);
void overlay_show_display_border();
void overlay_show_corner_marker(const std::string& corner);
// `color`: "#RRGGBB"; duration in milliseconds.
void overlay_show_match_marks(const std::vector<OverlayAreaF>& rects, const std::string& color,
                              uint64_t duration_ms);
// Sends at most kMaxBannerTextBytes of the text (one line is all a banner shows); its hide comes
// from one timer thread that waits for the latest banner only.
inline constexpr size_t kMaxBannerTextBytes = 4096;
void overlay_show_banner(const std::string& text, uint64_t duration_ms);
void overlay_show_input_cue(double x, double y, const std::string& kind, const std::string& color);

// Hides the banner after `duration_ms` unless a newer banner or a hide-all came first (the
// timer thread does this for the latest banner).
void banner_hide_timer(uint64_t duration_ms, uint64_t generation);
// Body of the thread the "Test overlay" button starts after its overlays are up.
void overlay_test_thread(std::shared_ptr<AppState> state);

}  // namespace qel
