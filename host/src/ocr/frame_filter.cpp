// The frame filter of the text rows: the outlines of buttons, keys, pills and boxes told from
// glyphs, and what they hold kept as ink where it is a label.
#include "ocr/frame_filter.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ocr/local_pipeline.h"
#include "ocr/text_blocks.h"

namespace qel::ocr {

namespace {

constexpr int kMinEnclosure = 8;  // shapes smaller than this enclose no other shape

constexpr int kMinFrameInside = 24;  // pixels inside a frame, away from its outline

constexpr int kMinFrameLabel = 6;  // pixels of a label or icon inside a frame

constexpr double kFrameFill = 0.4;  // share of a frame's area that is fill, not ink

constexpr double kLabelGapSpan =
    0.6;  // share of a frame's width that the gap round its label spans

constexpr double kNarrowRing = 0.9;  // a ring narrower than this share of its height is a glyph

constexpr double kSquareRing = 1.2;  // one up to this wide is a glyph among glyphs of its height

constexpr double kSameHeight = 0.15;  // shapes this near in height and top stand in one line

constexpr double kLetterGap =
    0.3;  // and this near side by side (row heights) are letters of a word

constexpr int kBoxSlack = 2;  // boxes this near in size and top are a row of equal boxes

constexpr double kBoxRowGap = 1.0;  // standing at most this many of their heights apart

constexpr double kBoxOutline = 0.9;  // share of its box's edge that a box's outline covers

// Whether another shape of about the same height and top stands right beside `box`, as the
// letters of one word do.
bool has_letter_beside(const cv::Mat& stats, int n, int self, const cv::Rect& box) {
  for (int k = 1; k < n; ++k) {
    if (k == self) continue;
    const cv::Rect o = shape_box(stats, k);
    if (std::abs(o.height - box.height) > kSameHeight * box.height ||
        std::abs(o.y - box.y) > kSameHeight * box.height)
      continue;
    const int gap = std::max(o.x - (box.x + box.width), box.x - (o.x + o.width));
    if (gap <= kLetterGap * box.height) return true;
  }
  return false;
}

// Whether a box of the same size as `box` (another shape, itself about square) stands beside it
// on its line: the buttons at the end of a title bar, a toolbar's icon buttons.
bool has_equal_box_beside(const cv::Mat& stats, int n, int self, const cv::Rect& box) {
  const int slack = std::max(kBoxSlack, int(kSameHeight * box.height));
  for (int k = 1; k < n; ++k) {
    if (k == self) continue;
    const cv::Rect o = shape_box(stats, k);
    if (std::abs(o.width - box.width) > slack || std::abs(o.height - box.height) > slack ||
        std::abs(o.y - box.y) > slack)
      continue;
    const int gap = std::max(o.x - (box.x + box.width), box.x - (o.x + o.width));
    if (gap >= 0 && gap <= kBoxRowGap * box.height) return true;
  }
  return false;
}

// Whether the fill of a shape holds a hole along most of its box's width: the gap between a
// frame's outline and the label inside it.
bool gap_round_label(const cv::Mat& fill, const cv::Rect& outer) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(fill, labels, stats, centroids, 8, CV_32S);
  for (int k = 1; k < n; ++k)
    if (stats.at<int>(k, cv::CC_STAT_WIDTH) >= kLabelGapSpan * outer.width) return true;
  return false;
}

}  // namespace

void sort_out_frames(const cv::Mat& grey, const cv::Mat& labels, const cv::Mat& stats, int n,
                     std::vector<bool>& frame_part, cv::Mat& salvage,
                     const std::vector<bool>* only) {
  const cv::Mat round =
      cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * kFrameBand + 1, 2 * kFrameBand + 1});
  const cv::Mat square = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  for (int i = 1; i < n; ++i) {
    if (only && !(*only)[size_t(i)]) continue;
    const cv::Rect outer = shape_box(stats, i);
    if (outer.width < kMinEnclosure || outer.height < kMinEnclosure || outer.height > kMaxRowHeight)
      continue;
    if (outer.width < kNarrowRing * outer.height) continue;
    // The shape with its holes filled (what the outside cannot reach past it), without a band
    // along its edge.
    cv::Mat own = labels(outer) == i;
    cv::Mat reach;
    cv::copyMakeBorder(own, reach, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(reach, cv::Point(0, 0), cv::Scalar(255));
    cv::Mat solid = own | (reach(cv::Rect(1, 1, outer.width, outer.height)) == 0);
    // Nothing past the box is the shape's: with the default border of an erosion (all set) the
    // box's own edge would count as solid, and a shape that fills its box (a pill, a key) would
    // keep its outline as "inside", which then differs from the fill and is salvaged as a label's
    // ink (a pill's round end read as "(").
    cv::Mat inner;
    cv::erode(solid, inner, round, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    const int inner_area = cv::countNonZero(inner);
    if (inner_area < kMinFrameInside) continue;
    // A fill: mostly no grey steps inside. A word whose glyphs run together into one shape is
    // steps all through.
    cv::Mat fill;
    cv::bitwise_not(own, fill);
    fill &= solid;
    if (outer.width <= kSquareRing * outer.height && outer.height <= kMaxIconBox &&
        cv::countNonZero(fill) > 0) {
      const int ground = ground_round(grey, outer);
      const int filled = int(cv::mean(grey(outer), fill)[0] + 0.5);
      if (ground >= 0 && std::abs(ground - filled) < kEdgeContrast &&
          edge_share(own) >= kBoxOutline &&
          (has_equal_box_beside(stats, n, i, outer) || !has_letter_beside(stats, n, i, outer))) {
        for (int k = 1; k < n; ++k)
          if ((shape_box(stats, k) & outer) == shape_box(stats, k)) frame_part[size_t(k)] = true;
        salvage(outer).setTo(0);  // also what was kept of it beside a title bar's edge
        continue;
      }
    }
    // A label that touches its button's outline (a bold bitmap font in an Athena oval) is one
    // shape with it, and the ring and the label's ink leave little fill: what is left is the gap
    // between them, a band along most of the frame's width. A glyph's counters, and those of
    // glyphs run together, are each no wider than a glyph.
    if (!only && cv::countNonZero(fill) < kFrameFill * cv::countNonZero(solid) &&
        !gap_round_label(fill, outer))
      continue;
    const cv::Mat part = grey(outer);
    std::vector<uchar> inside;
    inside.reserve(size_t(inner_area));
    for (int y = 0; y < part.rows; ++y) {
      const uchar *p = part.ptr<uchar>(y), *m = inner.ptr<uchar>(y);
      for (int x = 0; x < part.cols; ++x)
        if (m[x]) inside.push_back(p[x]);
    }
    std::nth_element(inside.begin(), inside.begin() + long(inside.size() / 2), inside.end());
    cv::Mat differs;
    cv::absdiff(part, cv::Scalar(inside[inside.size() / 2]), differs);
    cv::threshold(differs, differs, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    differs &= inner;
    if (cv::countNonZero(differs) < kMinFrameLabel) continue;  // an empty counter or panel
    if (outer.width <= kSquareRing * outer.height && has_letter_beside(stats, n, i, outer))
      continue;
    frame_part[size_t(i)] = true;
    // As thick as the grey steps of the ink elsewhere.
    cv::dilate(differs, differs, square);
    salvage(outer) |= differs & solid;
  }
}

}  // namespace qel::ocr
