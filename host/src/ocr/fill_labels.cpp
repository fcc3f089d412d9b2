// Labels that the text rows miss: on fills of one strong colour and in bars drawn with a border.
#include "ocr/fill_labels.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "ocr/local_pipeline.h"
#include "ocr/text_blocks.h"

namespace qel::ocr {

namespace {

// --- labels on coloured fills ---
//
// A label on a fill of one strong colour (a tag, a pill, a badge, selected text: white on red,
// green, blue) lies a pixel or two inside the fill's straight edges, and its grey steps join the
// fill's outline: the rows above keep nothing of it. Each such fill, where the rows read no word
// of a letter or digit past two, is read on its own: its inside against the fill's grey, what
// differs from the fill inside its outline as ink.
constexpr int kFillSaturation = 80;  // chroma (max - min channel) of a strong fill colour

constexpr int kFillColourNear = 48;  // channel distance within which pixels are of the fill

constexpr int kMinFillHeight = 9;  // fills lower than this hold no readable label, pixels

constexpr int kMaxFillHeight = 64;  // nor are fills higher than this labels' own (panels)

constexpr double kFillSolid = 0.55;  // share of its box that a fill covers

constexpr double kLabelMinHeight =
    0.35;  // a label's ink is at least this share of the fill's height

constexpr int kLabelContrast = 60;  // grey step from the fill that is a label's ink

}  // namespace

std::vector<FillLabel> labels_on_fills(const cv::Mat& rgb, const cv::Mat& grey) {
  std::vector<FillLabel> out;
  cv::Mat strong(rgb.size(), CV_8U);
  for (int y = 0; y < rgb.rows; ++y) {
    const uchar* p = rgb.ptr<uchar>(y);
    uchar* m = strong.ptr<uchar>(y);
    for (int x = 0; x < rgb.cols; ++x, p += 3)
      m[x] =
          std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) >= kFillSaturation ? 255 : 0;
  }
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(strong, labels, stats, centroids, 8, CV_32S);
  for (int i = 1; i < n; ++i) {
    const cv::Rect box(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                       stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    if (box.height < kMinFillHeight || box.height > kMaxFillHeight || box.width < box.height)
      continue;
    if (stats.at<int>(i, cv::CC_STAT_AREA) < kFillSolid * double(box.area())) continue;
    // One colour: the fill's median, and most of its pixels near it (no gradient, no picture).
    const cv::Mat own = labels(box) == i;
    std::array<std::vector<uchar>, 3> channels;
    for (int y = 0; y < box.height; ++y) {
      const uchar* p = rgb.ptr<uchar>(box.y + y) + size_t(box.x) * 3;
      const uchar* m = own.ptr<uchar>(y);
      for (int x = 0; x < box.width; ++x)
        if (m[x])
          for (int c = 0; c < 3; ++c) channels[size_t(c)].push_back(p[3 * x + c]);
    }
    std::array<int, 3> fill{};
    for (size_t c = 0; c < 3; ++c) {
      auto& v = channels[c];
      std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
      fill[c] = v[v.size() / 2];
    }
    cv::Mat near_fill(box.size(), CV_8U, cv::Scalar(0));
    int near = 0;
    for (int y = 0; y < box.height; ++y) {
      const uchar* p = rgb.ptr<uchar>(box.y + y) + size_t(box.x) * 3;
      uchar* q = near_fill.ptr<uchar>(y);
      for (int x = 0; x < box.width; ++x) {
        bool close = true;
        for (int c = 0; c < 3; ++c)
          close = close && std::abs(p[3 * x + c] - fill[size_t(c)]) <= kFillColourNear;
        if (close) q[x] = 255, ++near;
      }
    }
    if (near < 0.8 * double(stats.at<int>(i, cv::CC_STAT_AREA))) continue;
    // Inside the outline: the fill with its holes filled (what a flood from the box's edge does
    // not reach through the fill's own pixels).
    cv::Mat outside;
    cv::copyMakeBorder(own, outside, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::floodFill(outside, cv::Point(0, 0), cv::Scalar(128));
    const cv::Mat inside = outside(cv::Rect(1, 1, box.width, box.height)) != 128;
    const cv::Mat part = grey(box);
    int fill_grey = 0;
    {
      std::vector<uchar> g;
      for (int y = 0; y < box.height; ++y)
        for (int x = 0; x < box.width; ++x)
          if (own.at<uchar>(y, x)) g.push_back(part.at<uchar>(y, x));
      std::nth_element(g.begin(), g.begin() + long(g.size() / 2), g.end());
      fill_grey = g[g.size() / 2];
    }
    cv::Mat diff;
    cv::absdiff(part, cv::Scalar(fill_grey), diff);
    cv::Mat ink = (diff >= kLabelContrast) & inside;
    const cv::Rect ink_box = cv::boundingRect(ink);
    if (ink_box.empty() || ink_box.height < kLabelMinHeight * box.height) continue;
    // The label stands clear of the fill's top and bottom (selected text may touch its ends);
    // what crosses the whole fill is a picture's or another row's.
    if (ink_box.y == 0 || ink_box.y + ink_box.height == box.height) continue;
    FillLabel label{box, part.clone(), ink};
    label.grey.setTo(cv::Scalar(fill_grey), ~inside);
    out.push_back(std::move(label));
  }
  return out;
}

namespace {

// --- labels in bordered bars ---
//
// A title in a bar drawn with a border (openbox's "flat border" title bars, a label box of its
// own) lies a pixel or two inside the bar's straight top and bottom edges, and its grey steps
// join theirs: the rows keep nothing of it, whatever its colours. Each stretch between a long
// straight edge and the next one below it, as high as a bar round a label, is read on its own
// where the rows read nothing in it: what differs from the ground of its own rows (a bar's
// gradient runs down it) is the ink.
constexpr int kMinBarHeight = 10;  // bars lower than this hold no readable label, pixels

constexpr int kMaxBarHeight = 32;  // nor are bars higher than a title bar's

constexpr double kBarOverlap = 0.8;  // share of the shorter edge that the other one spans

constexpr int kBarInset = 2;  // pixels left off at each end of a bar (its rounded corners)

}  // namespace

std::vector<FillLabel> labels_in_bars(const cv::Mat& grey) {
  std::vector<FillLabel> out;
  if (grey.rows < kMinBarHeight + 2) return out;
  // Straight edges between row y and the row below it.
  cv::Mat across;
  cv::absdiff(grey.rowRange(0, grey.rows - 1), grey.rowRange(1, grey.rows), across);
  cv::threshold(across, across, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  cv::morphologyEx(across, across, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_RECT, {kStraightEdge, 1}));
  struct Run {
    int x0, x1;
  };
  std::vector<std::vector<Run>> edges(size_t(across.rows));
  for (int y = 0; y < across.rows; ++y) {
    const uchar* p = across.ptr<uchar>(y);
    for (int x = 0; x < across.cols;) {
      if (!p[x]) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < across.cols && p[x]) ++x;
      edges[size_t(y)].push_back(Run{x0, x});
    }
  }
  auto spans = [](const Run& a, const Run& b) {
    return std::min(a.x1, b.x1) - std::max(a.x0, b.x0) >=
           kBarOverlap * std::min(a.x1 - a.x0, b.x1 - b.x0);
  };
  // Whether row y has an edge under it across the run.
  auto edge_under = [&](int y, const Run& r) {
    if (y < 0 || y >= across.rows) return false;
    for (const Run& e : edges[size_t(y)])
      if (spans(e, r)) return true;
    return false;
  };
  std::vector<cv::Rect> bars;
  for (int y = 0; y < across.rows; ++y)
    for (const Run& a : edges[size_t(y)]) {
      // The nearest edge below, the bar's other side.
      std::optional<Run> other;
      int y2 = y + kMinBarHeight;
      for (; y2 <= std::min(across.rows - 1, y + kMaxBarHeight) && !other; ++y2)
        for (const Run& b : edges[size_t(y2)])
          if (spans(a, b)) {
            other = Run{std::max(a.x0, b.x0), std::min(a.x1, b.x1)};
            break;
          }
      if (!other) continue;
      --y2;
      // Its inside, without the rows of the border itself.
      int top = y + 1, bottom = y2;  // rows of the inside, inclusive
      while (top < bottom && edge_under(top, *other)) ++top;
      while (bottom > top && edge_under(bottom - 1, *other)) --bottom;
      const cv::Rect bar(other->x0 + kBarInset, top, other->x1 - other->x0 - 2 * kBarInset,
                         bottom - top + 1);
      if (bar.height < kMinBarHeight - 2 || bar.width < 3 * bar.height) continue;
      bool seen = false;
      for (const cv::Rect& b : bars)
        seen = seen || (b & bar).area() >= 0.8 * std::min(b.area(), bar.area());
      if (!seen) bars.push_back(bar);
    }
  for (const cv::Rect& bar : bars) {
    const cv::Mat part = grey(bar);
    cv::Mat diff(part.size(), CV_8U);
    for (int y = 0; y < part.rows; ++y) {
      std::vector<uchar> row(part.ptr<uchar>(y), part.ptr<uchar>(y) + part.cols);
      std::nth_element(row.begin(), row.begin() + long(row.size() / 2), row.end());
      const int ground = row[row.size() / 2];
      const uchar* p = part.ptr<uchar>(y);
      uchar* d = diff.ptr<uchar>(y);
      for (int x = 0; x < part.cols; ++x) d[x] = uchar(std::abs(int(p[x]) - ground));
    }
    cv::Mat ink = diff >= kLabelContrast;
    const cv::Rect ink_box = cv::boundingRect(ink);
    if (ink_box.empty() || ink_box.height < kLabelMinHeight * bar.height) continue;
    double top = 0;
    cv::minMaxLoc(diff, nullptr, &top);
    // Dark ink on a white ground, for the reading of a block.
    cv::Mat flat;
    diff.convertTo(flat, CV_8U, -255.0 / std::max(top, 1.0), 255.0);
    out.push_back(FillLabel{bar, flat, ink, true});
  }
  return out;
}

}  // namespace qel::ocr
