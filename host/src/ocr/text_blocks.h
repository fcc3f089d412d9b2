// The text blocks of a screen: its layout analysis.
//
// A screen mixes light and dark regions (a dark desktop, light windows, dark panels inside
// them), and one polarity rule for the whole image loses text at every region edge. So the text
// is found first, as rows of small high-contrast shapes, and each row is turned into dark text
// on white against its own background, taken from the ring of pixels around it. Long straight
// edges (window frames, panel borders, rules) are no text and are kept out of the rows.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qel::ocr {

constexpr int kEdgeContrast = 40;   // grey step (3x3 gradient) that counts as an ink edge
constexpr int kStraightEdge = 41;   // an edge run this long may be a frame or rule, not a glyph
constexpr int kFrameBand = 3;       // a frame's outline, pixels in from its edge
constexpr int kMaxIconBox = 48;     // icon buttons are no higher than this, pixels
constexpr int kMaxRowHeight = 160;  // rows higher than this hold no text (pictures, big panels)

struct TextBlock {
  cv::Rect box;  // the padded row, image pixels
  cv::Rect row;  // the row's own shapes, image pixels
};

// The box of shape `i` of a connected-components table.
cv::Rect shape_box(const cv::Mat& stats, int i);

std::vector<TextBlock> find_text_blocks(const cv::Mat& grey, cv::Mat& straight_edges,
                                        cv::Mat& glyph_ink, cv::Mat& outline_ink);

}  // namespace qel::ocr
