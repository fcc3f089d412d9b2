/*
 * Lists a chart's squares in a fixed order (anchors, nonce cells, colour grid) and separately
 * works out a scale that fits a given width and height.
 */
#include "visual_check/chart_geometry.h"

#include <cmath>
#include <string>

#include "host/json.h"

namespace qel {

namespace {
// The chart the extension knows; the view reads its anchors and colours.
constexpr const char* kChartTemplate =
    R"({"version": 1, "width": 480, "height": 320, "anchors": [[16,16],[440,16],[16,280],[440,280]], )"
    R"("colors": ["#000000","#ffffff","#404040","#808080","#c0c0c0","#ff0000","#00ff00","#0000ff",)"
    R"("#00ffff","#ff00ff","#ffff00","#804020","#208040","#402080","#80c0e0","#e080c0","#c0e080","#204060"]})";
}  // namespace

float chart_scale(float w, float h) {
  float a = (w - 24) / kChartWidth, b = (h - 80) / kChartHeight;
  float s = std::fmin(a, b);  // a NaN operand gives way to the other
  // Never enlarges; if both ratios are NaN, the answer is 1.
  return std::fmin(s, 1.0f);
}

std::vector<ChartSquare> chart_squares(uint32_t nonce) {
  // Parsed on the first call only.
  static const Json chart = Json::parse(kChartTemplate);
  std::vector<ChartSquare> out;
  for (const auto& a : chart["anchors"]) {
    out.push_back({a[0].get<float>(), a[1].get<float>(), 24, 0x000000});
  }
  for (int i = 0; i < 32; ++i) {
    // Lowest bit leftmost, a set bit black: nonce 5 blackens cells 0 and 2.
    out.push_back({104.0f + 8.0f * i, 24, 8, ((nonce >> i) & 1u) ? 0x000000u : 0xFFFFFFu});
  }
  int k = 0;
  for (const auto& c : chart["colors"]) {
    // stoul throws on "#", so it is cut off first.
    uint32_t rgb = static_cast<uint32_t>(std::stoul(c.get<std::string>().substr(1), nullptr, 16));
    // Six to a row: k = 7 lands in column 1, row 1, at (112, 136).
    out.push_back({48.0f + 64.0f * (k % 6), 72.0f + 64.0f * (k / 6), 48, rgb});
    ++k;
  }
  return out;
}

}  // namespace qel
