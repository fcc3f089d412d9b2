// A text block made ready for Tesseract: its row's ink as dark text on white, enlarged as its
// glyphs are drawn.
#include "ocr/block_image.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace qel::ocr {

namespace {

constexpr int kShadowContrast =
    24;  // grey step from the ground that counts for a glyph or its shadow

constexpr int kMinShadowPixels = 6;  // pixels of a shadow, at least

constexpr double kShadowCast = 0.4;  // share of a shadow's pixels that its glyphs cast, at least

constexpr double kShadowRatio = 2.0;  // and how many times the share of theirs that it would cast

constexpr double kCrispEnds =
    0.15;  // differences from the ground this near to none or to the ink's

constexpr double kCrispShare =
    0.08;  // glyphs with no more than this share of other greys are unsmoothed

constexpr double kFineRuns =
    0.05;  // share of one-pixel runs of ink or gaps in a bitmap font's glyphs

// The glyph ink of a block that belongs to its own row, and what lies on the glyphs of other
// rows: the margin round a row of big text reaches into the lines above and below it, whose
// glyphs' ends, cut by the block's edge, are no part of this row.
cv::Mat row_ink(const cv::Mat& ink, const cv::Rect& row, cv::Mat& foreign) {
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<uchar> keep(size_t(std::max(n, 1)), 0);
  std::vector<bool> crossing(size_t(std::max(n, 1)), false);
  bool all = true;
  for (int i = 1; i < n; ++i) {
    // Cut by the block's top or bottom and clear of the row.
    const cv::Rect b = shape_box(stats, i);
    const bool cut = b.y == 0 || b.y + b.height == ink.rows;
    keep[size_t(i)] = cut && (b & row).empty() ? 0 : 255;
    crossing[size_t(i)] = keep[size_t(i)] && (b.y < row.y || b.y + b.height > row.y + row.height);
    all = all && !cut && !crossing[size_t(i)];
  }
  if (all) return ink;
  cv::Mat out(ink.size(), CV_8U);
  foreign = cv::Mat::zeros(ink.size(), CV_8U);
  for (int y = 0; y < ink.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uchar *o = out.ptr<uchar>(y), *f = foreign.ptr<uchar>(y);
    for (int x = 0; x < ink.cols; ++x) {
      o[x] = keep[size_t(l[x])];
      f[x] = l[x] && !o[x] ? 255 : 0;
    }
  }
  // The whole stroke, not only its grey steps, but nothing of the row itself.
  cv::dilate(foreign, foreign,
             cv::getStructuringElement(cv::MORPH_RECT, {2 * kFrameBand + 1, 2 * kFrameBand + 1}));
  foreign(row & cv::Rect(0, 0, ink.cols, ink.rows)).setTo(0);
  // A shape that reaches into the row and out past its top or bottom joins the row's glyphs to
  // those of the next line (a descender meeting an ascender, an underscore touching the ascender
  // below it): the row is the union of its own glyphs, so of that shape only what lies in the
  // row's own height is this row's. The rest is no part of the block's image either: kept near
  // the row's glyphs, a piece of the other line's underscore would stand over this line as a bar
  // ("BUILD-0K-42" beside "/dev/sdb̄1").
  for (int y = 0; y < ink.rows; ++y) {
    if (y >= row.y && y < row.y + row.height) continue;
    const int* l = labels.ptr<int>(y);
    uchar *o = out.ptr<uchar>(y), *f = foreign.ptr<uchar>(y);
    for (int x = 0; x < ink.cols; ++x)
      if (l[x] && o[x] && crossing[size_t(l[x])]) o[x] = 0, f[x] = 255;
  }
  return out;
}

// A title drawn with a drop shadow (openbox's active window titles in most themes, embossed
// labels): light glyphs with a dark copy of themselves a pixel or two down and right, or dark ones
// with a light copy. Both differ from the ground, and read as ink together they make each glyph
// a thick, hollow outline ("huild lag" for "build log"). The shadow is the side whose pixels lie
// just below or right of the other side's, many of them, and far more than the other way round
// (the two sides of a cursor's box or of a framed field lie at no such offset): its difference
// from the ground is no ink.
void drop_shadow_of(const cv::Mat& part, int background, cv::Mat& diff) {
  cv::Mat lighter = part - cv::Scalar(background), darker = cv::Scalar(background) - part;
  cv::Mat light = (lighter >= kShadowContrast) & (diff > 0),
          dark = (darker >= kShadowContrast) & (diff > 0);
  const int n_light = cv::countNonZero(light), n_dark = cv::countNonZero(dark);
  if (std::min(n_light, n_dark) < kMinShadowPixels) return;
  // The share of `copy`'s pixels that stand at one of the shadow's offsets from a pixel of `glyph`,
  // and where the glyphs would cast their shadow at that offset.
  auto cast_by = [&](const cv::Mat& glyph, const cv::Mat& copy, int n_copy, cv::Mat& cast) {
    double best = 0;
    for (const cv::Point off :
         {cv::Point(1, 1), cv::Point(2, 2), cv::Point(0, 1), cv::Point(1, 0)}) {
      cv::Mat moved = cv::Mat::zeros(glyph.size(), CV_8U);
      const cv::Rect from(0, 0, glyph.cols - off.x, glyph.rows - off.y);
      if (from.width <= 0 || from.height <= 0) continue;
      glyph(from).copyTo(moved(from + off));
      const double share = double(cv::countNonZero(moved & copy)) / n_copy;
      if (share > best) best = share, cast = moved;
    }
    return best;
  };
  cv::Mat dark_cast_at, light_cast_at;
  const double dark_cast = cast_by(light, dark, n_dark, dark_cast_at);
  const double light_cast = cast_by(dark, light, n_light, light_cast_at);
  // Only the shadow itself, with its smoothed edge: what of the other side lies away from the
  // glyphs (a picture beside the title, the window's icon) stays as it is.
  const cv::Mat edge = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  if (dark_cast >= kShadowCast && dark_cast >= kShadowRatio * light_cast) {
    cv::dilate(dark_cast_at, dark_cast_at, edge);
    diff.setTo(0, (darker > lighter) & dark_cast_at);
  } else if (light_cast >= kShadowCast && light_cast >= kShadowRatio * dark_cast) {
    cv::dilate(light_cast_at, light_cast_at, edge);
    diff.setTo(0, (lighter > darker) & light_cast_at);
  }
}

}  // namespace

double median_of(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + long(v.size() / 2), v.end());
  return v[v.size() / 2];
}

namespace {

// Whether a block's glyphs are drawn without smoothing (an X server's bitmap fonts): their pixels
// are ink or ground, with hardly any grey between. Such glyphs are enlarged pixel by pixel: a
// smoothing enlargement fills the one-pixel gaps between their stems, and Tesseract reads the
// three stems of a 6x13 "m" as an "n" ("e-nail", "roon"). Smoothed glyphs keep a smooth
// enlargement: pixel steps on their edges read worse. `diff` is each pixel's difference from the
// ground, `top` its largest.
bool drawn_without_smoothing(const cv::Mat& diff, double top) {
  if (top < kEdgeContrast) return false;
  const int ink = cv::countNonZero(diff > kCrispEnds * top);
  const int between = ink - cv::countNonZero(diff >= (1 - kCrispEnds) * top);
  return ink > 0 && between <= kCrispShare * ink;
}

// The runs of ink along the rows of unsmoothed glyphs: whether their strokes are two pixels wide
// or more (a bold bitmap font such as 7x13B), by the median run, and whether they are drawn at the
// screen's own pixels, with strokes or gaps one pixel wide. Bold glyphs keep the one-pixel notches
// between their stems only when enlarged pixel by pixel; the one-pixel strokes of a thin bitmap
// font (xcalc's keys) read better enlarged linearly ("9" and "e", not "g" and "i=}"). A pixel font
// drawn in cells of several pixels (a game's score) has no such detail, and is enlarged as smooth
// glyphs are.
struct InkRuns {
  bool bold = false, fine = false;
};

InkRuns ink_runs(const cv::Mat& diff, double top) {
  const cv::Mat ink = diff >= top / 2;
  std::vector<double> runs;
  size_t single = 0, all = 0;
  for (int y = 0; y < ink.rows; ++y) {
    const uchar* p = ink.ptr<uchar>(y);
    int first = -1, last = -1;  // the row's first and last ink
    for (int x = 0; x < ink.cols; ++x)
      if (p[x]) last = x, first = first < 0 ? x : first;
    for (int x = first, run = 0, gap = 0; first >= 0 && x <= last + 1; ++x) {
      if (x <= last && p[x]) {
        if (gap) single += gap == 1, ++all, gap = 0;
        ++run;
      } else {
        if (run) runs.push_back(run), single += run == 1, ++all, run = 0;
        ++gap;
      }
    }
  }
  return InkRuns{median_of(runs) >= 2, all > 0 && double(single) >= kFineRuns * double(all)};
}

}  // namespace

cv::Mat block_for_tesseract(const cv::Mat& grey, const cv::Mat& glyph_ink,
                            const cv::Mat& outline_ink, const TextBlock& block, double scale,
                            int margin, BlockLook& look) {
  const cv::Rect& box = block.box;
  cv::Mat foreign;
  cv::Mat part = grey(box), ink = row_ink(glyph_ink(box), block.row - box.tl(), foreign);
  const int band = std::max(2, box.height / 6);
  cv::Mat near;
  cv::dilate(ink, near, cv::getStructuringElement(cv::MORPH_ELLIPSE, {2 * band + 1, 2 * band + 1}));
  std::vector<uchar> around;
  for (int y = 0; y < part.rows; ++y) {
    const uchar *p = part.ptr<uchar>(y), *i = ink.ptr<uchar>(y), *m = near.ptr<uchar>(y);
    for (int x = 0; x < part.cols; ++x)
      if (m[x] && !i[x]) around.push_back(p[x]);
  }
  if (around.empty()) around.assign(part.begin<uchar>(), part.end<uchar>());
  std::nth_element(around.begin(), around.begin() + long(around.size() / 2), around.end());
  const int background = around[around.size() / 2];
  cv::Mat diff;
  cv::absdiff(part, cv::Scalar(background), diff);
  cv::Mat far;
  cv::bitwise_not(near, far);
  if (!foreign.empty()) far |= foreign;
  far |= outline_ink(box);
  diff.setTo(0, far);
  drop_shadow_of(part, background, diff);
  double top = 0;
  cv::minMaxLoc(diff, nullptr, &top);
  cv::Mat norm;
  diff.convertTo(norm, CV_8U, -255.0 / std::max(top, 1.0), 255.0);
  cv::Mat big;
  const InkRuns runs = ink_runs(diff, top);
  look.unsmoothed = drawn_without_smoothing(diff, top) && runs.fine;
  look.bold = look.unsmoothed && runs.bold;
  if (scale == 1.0)
    big = norm;
  else if (!look.unsmoothed)
    cv::resize(norm, big, cv::Size(), scale, scale, cv::INTER_CUBIC);
  else
    cv::resize(norm, big, cv::Size(), scale, scale,
               look.bold ? cv::INTER_NEAREST : cv::INTER_LINEAR);
  cv::Mat framed;
  cv::copyMakeBorder(big, framed, margin, margin, margin, margin, cv::BORDER_CONSTANT,
                     cv::Scalar(255));
  return framed;
}

}  // namespace qel::ocr
