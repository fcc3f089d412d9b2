// The visual-compatibility chart's layout in chart units (480 x 320) and its fit to the window.
#pragma once

#include <cstdint>
#include <vector>

namespace qel {

inline constexpr float kChartWidth = 480, kChartHeight = 320;

// Points per chart unit for a content area of w x h points: at most 1, 12 points free on each
// side and 80 points of height for the title and the button.
float chart_scale(float w, float h);
// The scale leaves the chart too small to be read from a capture.
inline bool chart_too_small(float scale) { return scale < 0.45f; }

struct ChartSquare {
  float x = 0, y = 0, side = 0;  // chart units from the chart's top-left corner
  uint32_t rgb = 0;              // 0xRRGGBB
  bool operator==(const ChartSquare&) const = default;
};
// Every square of the chart for a nonce, in painting order: anchors, nonce bits, swatches.
std::vector<ChartSquare> chart_squares(uint32_t nonce);

}  // namespace qel
