// The text blocks of a screen: its layout analysis.
//
// A screen mixes light and dark regions (a dark desktop, light windows, dark panels inside
// them), and one polarity rule for the whole image loses text at every region edge. So the text
// is found first, as rows of small high-contrast shapes, and each row is turned into dark text
// on white against its own background, taken from the ring of pixels around it. Long straight
// edges (window frames, panel borders, rules) are no text and are kept out of the rows.
#include "ocr/text_blocks.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <future>

#include <opencv2/imgproc.hpp>

#include "ocr/frame_filter.h"
#include "ocr/local_pipeline.h"

namespace qel::ocr {

namespace {

constexpr double kGlyphStroke = 1.5;  // but not when no longer than this many heights of its glyph

constexpr int kMaxCounters = 2;  // a glyph holds no more shapes than this ("8", "B")

constexpr int kThinLine = 3;  // lines narrower than this are lines (borders), not strokes

constexpr int kStipplePatch = 5;  // checkerboard pixels among 3x3 that make a stipple's patch

constexpr int kThinPiece = 3;  // a piece of a frame this thin is a line, not a glyph

constexpr double kRoundEnd = 0.75;  // a pill's round end is no wider than this share of its height

constexpr int kMinRowHeight = 6;  // rows lower than this hold no readable text, pixels

constexpr int kMinMark = 5;  // a lone mark in a box ("-", ".") is at least this long, pixels

constexpr int kMarkClearance = 3;  // and stands this far from the box's edges at least

constexpr double kRowOverlap = 0.6;  // shapes of one row overlap this much of the lower one

constexpr double kRowGap = 1.2;  // and stand at most this many row heights apart

constexpr double kLineShare = 0.6;  // glyphs of a line lower than this share of a shape joining two

constexpr double kLineEnd = 0.2;  // and reaching this near to its top or its bottom

// Rows of shapes that overlap vertically and stand close together, as one box each.
// A shape that joins the glyphs of two lines: in a terminal's small bitmap font the lines stand a
// pixel or two apart, and the grey steps round a descender ("q") meet those round the ascender
// below it ("l"). Beside it stand glyphs of both lines, lower than it: those of the upper line
// reach up to its top, those of the lower one down to its bottom, and each line's glyphs there
// are wider together than a glyph's half height. The glyphs beside a tall glyph of one line ("|",
// "J", a bracket) all share that line's middle; the dots of a colon beside a word are narrow.
// Marks smaller than a row (quotes, commas, hyphens) are not weighed. `shapes` are sorted by their
// left edge.
bool joins_two_lines(const std::vector<cv::Rect>& shapes, size_t self) {
  const cv::Rect& b = shapes[self];
  const int band = int(kLineEnd * b.height);
  int upper = 0, lower = 0;  // widths of the glyphs of either line
  for (size_t k = 0; k < shapes.size(); ++k) {
    const cv::Rect& o = shapes[k];
    if (o.x > b.x + b.width + b.height) break;
    if (k == self || o.height >= kLineShare * b.height || o.height < kMinRowHeight) continue;
    const int reach = std::max(o.height, b.height / 2);
    if (o.x > b.x + b.width + reach || o.x + o.width < b.x - reach) continue;
    const int overlap = std::min(o.y + o.height, b.y + b.height) - std::max(o.y, b.y);
    if (overlap < kRowOverlap * o.height) continue;
    const int mid = b.y + b.height / 2;
    if (o.y + o.height <= mid && o.y <= b.y + band)
      upper += o.width;
    else if (o.y >= mid && o.y + o.height >= b.y + b.height - band)
      lower += o.width;
  }
  return 2 * upper >= b.height && 2 * lower >= b.height;
}

std::vector<cv::Rect> group_rows(std::vector<cv::Rect> shapes) {
  std::sort(shapes.begin(), shapes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
  });
  // A shape joining two lines would make one row of both, and the rows of its neighbours in
  // either line would each be read again inside it ("The" of a line read twice). It forms no
  // row: it only widens the rows of the lines it joins.
  std::vector<bool> bridge(shapes.size(), false);
  for (size_t i = 0; i < shapes.size(); ++i)
    bridge[i] = shapes[i].height >= 2 * kMinRowHeight && joins_two_lines(shapes, i);
  auto widen = [](cv::Rect& row, const cv::Rect& b) {
    const int overlap = std::min(row.y + row.height, b.y + b.height) - std::max(row.y, b.y);
    const int gap = std::max(b.x - (row.x + row.width), row.x - (b.x + b.width));
    if (overlap < kRowOverlap * row.height || gap > kRowGap * row.height) return false;
    const int x0 = std::min(row.x, b.x), x1 = std::max(row.x + row.width, b.x + b.width);
    row.x = x0;
    row.width = x1 - x0;
    return true;
  };
  std::vector<cv::Rect> pending;  // bridges met before any row of theirs
  // Each shape joins the row it overlaps most, not merely the last one it overlaps: a flat shape
  // (an underscore below the baseline, a hyphen) that began a row of its own overlaps the
  // next letter by a pixel, and would take the rest of the line away from the letters before it
  // ("Set LOG" and "_LEVEL=debug" as two blocks).
  std::vector<cv::Rect> rows;
  for (size_t s = 0; s < shapes.size(); ++s) {
    const cv::Rect& b = shapes[s];
    if (bridge[s]) {
      bool joined = false;
      for (cv::Rect& row : rows) joined = widen(row, b) || joined;
      if (!joined) pending.push_back(b);
      continue;
    }
    cv::Rect* best = nullptr;
    int best_overlap = 0;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      cv::Rect& row = *it;
      int overlap = std::min(row.y + row.height, b.y + b.height) - std::max(row.y, b.y);
      int gap = b.x - (row.x + row.width);
      if (overlap >= kRowOverlap * std::min(row.height, b.height) &&
          gap <= kRowGap * std::max(row.height, b.height) && overlap > best_overlap) {
        best = &row;
        best_overlap = overlap;
      }
    }
    if (best)
      *best |= b;
    else
      rows.push_back(b);
  }
  for (const cv::Rect& b : pending)
    for (cv::Rect& row : rows) widen(row, b);
  // An underscore of a serif or sans face stands below its line's baseline, overlapping none of
  // its letters: a flat shape just under a row, within its columns, belongs to that row (else
  // the row's block would cut it off at its bottom edge).
  for (const cv::Rect& flat : rows) {
    if (flat.height >= kMinRowHeight) continue;
    for (cv::Rect& row : rows) {
      if (row.height < kMinRowHeight || flat.width > 2 * row.height) continue;
      const int below = flat.y - (row.y + row.height);
      if (below >= 0 && below <= row.height / 2 && flat.x >= row.x &&
          flat.x + flat.width <= row.x + row.width) {
        row |= flat;
        break;
      }
    }
  }
  return rows;
}

// Pixels on a long straight grey step: a run of at least kStraightEdge pixels along which the
// neighbours across differ by kEdgeContrast. Glyph edges are short and broken by the gaps between
// letters; frames, borders and rules are long.
// `runs` counts, for each pixel, the straight runs on it (before they are widened to the mask).
cv::Mat straight_edge_mask(const cv::Mat& grey, cv::Mat& runs) {
  cv::Mat across_rows, across_cols;
  runs = cv::Mat::zeros(grey.size(), CV_8U);
  cv::Mat up = grey.rowRange(0, grey.rows - 1), down = grey.rowRange(1, grey.rows);
  cv::Mat left = grey.colRange(0, grey.cols - 1), right = grey.colRange(1, grey.cols);
  cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
  if (grey.rows > 1) {
    cv::absdiff(up, down, across_rows);
    cv::threshold(across_rows, across_rows, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    cv::morphologyEx(across_rows, across_rows, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {kStraightEdge, 1}));
    mask.rowRange(0, grey.rows - 1) |= across_rows;
    mask.rowRange(1, grey.rows) |= across_rows;
    cv::Mat one = runs.rowRange(0, grey.rows - 1);
    cv::add(one, across_rows / 255, one);
  }
  if (grey.cols > 1) {
    cv::absdiff(left, right, across_cols);
    cv::threshold(across_cols, across_cols, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
    cv::morphologyEx(across_cols, across_cols, cv::MORPH_OPEN,
                     cv::getStructuringElement(cv::MORPH_RECT, {1, kStraightEdge}));
    mask.colRange(0, grey.cols - 1) |= across_cols;
    mask.colRange(1, grey.cols) |= across_cols;
    cv::Mat one = runs.colRange(0, grey.cols - 1);
    cv::add(one, across_cols / 255, one);
  }
  cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  return mask;
}

// The row grown by a margin on each side, but not across a straight edge: beyond a window's
// frame lies another region with another background.
cv::Rect pad_row(const cv::Rect& row, int m, const cv::Mat& straight_edges) {
  const cv::Rect whole(0, 0, straight_edges.cols, straight_edges.rows);
  cv::Rect r = cv::Rect(row.x - m, row.y - m, row.width + 2 * m, row.height + 2 * m) & whole;
  auto column_blocked = [&](int x) {
    return cv::countNonZero(straight_edges(cv::Rect(x, row.y, 1, row.height))) * 2 >= row.height;
  };
  auto row_blocked = [&](int y) {
    return cv::countNonZero(straight_edges(cv::Rect(row.x, y, row.width, 1))) * 2 >= row.width;
  };
  int x0 = r.x, x1 = r.x + r.width, y0 = r.y, y1 = r.y + r.height;
  for (int x = row.x - 1; x >= r.x; --x)
    if (column_blocked(x)) {
      x0 = x + 1;
      break;
    }
  for (int x = row.x + row.width; x < r.x + r.width; ++x)
    if (column_blocked(x)) {
      x1 = x;
      break;
    }
  for (int y = row.y - 1; y >= r.y; --y)
    if (row_blocked(y)) {
      y0 = y + 1;
      break;
    }
  for (int y = row.y + row.height; y < r.y + r.height; ++y)
    if (row_blocked(y)) {
      y1 = y;
      break;
    }
  return cv::Rect(x0, y0, std::max(1, x1 - x0), std::max(1, y1 - y0));
}

}  // namespace

cv::Rect shape_box(const cv::Mat& stats, int i) {
  return cv::Rect(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                  stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
}

namespace {

// Whether a shape too narrow or too flat for a row of text ("(", "-", ".") is the one label of a
// box: a calculator's key, a small button. Straight out from it, left, right, up and down, the
// first ink met is one outline round it, no farther than a key is wide and clear of it.
// `edge_labels` numbers the shapes of all grey steps, outlines included.
bool alone_in_a_box(const cv::Rect& shape, const cv::Mat& edge_labels) {
  const int cx = shape.x + shape.width / 2, cy = shape.y + shape.height / 2;
  const int own = edge_labels.at<int>(cy, cx);
  int outline = 0;
  for (const auto [dx, dy, from] : {std::array<int, 3>{-1, 0, cx - shape.x},
                                    {1, 0, shape.x + shape.width - 1 - cx},
                                    {0, -1, cy - shape.y},
                                    {0, 1, shape.y + shape.height - 1 - cy}}) {
    int met = 0, d = from + 1;
    for (; d <= from + kMaxIconBox; ++d) {
      const int x = cx + dx * d, y = cy + dy * d;
      if (x < 0 || y < 0 || x >= edge_labels.cols || y >= edge_labels.rows) return false;
      if ((met = edge_labels.at<int>(y, x)) != 0 && met != own) break;
    }
    if (!met || met == own || d - from < kMarkClearance || (outline && met != outline))
      return false;
    outline = met;
  }
  return true;
}

// The text rows of the image, and the ink that belongs to glyphs: shapes of grey steps, without
// long straight edges and without the shapes that touch one. A frame's straight sides go with
// its rounded corners, a pill's round ends, the arcs of a button outline ("(OK)"): these are
// parts of the frame, which hold no glyph. `outline_ink` is what was taken for the outlines of
// frames and the round ends of pills, without the labels kept from inside them.
std::vector<cv::Rect> glyph_rows(const cv::Mat& grey, const cv::Mat& edge_ink,
                                 const cv::Mat& straight_edges, cv::Mat& glyph_ink,
                                 cv::Mat& outline_ink) {
  cv::Mat ink = edge_ink.clone();
  ink.setTo(0, straight_edges);

  cv::Mat labels, stats, centroids;
  int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  std::vector<bool> frame_part(size_t(std::max(n, 1)), false),
      frame_end(size_t(std::max(n, 1)), false);
  {
    cv::Mat beside;
    cv::dilate(straight_edges, beside, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    beside &= ink;
    // Where each shape touches: near its box's top, its bottom, or in between.
    std::vector<uchar> touch(size_t(std::max(n, 1)), 0);
    enum : uchar { kTop = 1, kMiddle = 2, kBottom = 4 };
    for (int y = 0; y < beside.rows; ++y) {
      const uchar* b = beside.ptr<uchar>(y);
      const int* l = labels.ptr<int>(y);
      for (int x = 0; x < beside.cols; ++x) {
        if (!b[x]) continue;
        const size_t i = size_t(l[x]);
        frame_part[i] = true;
        const int top = stats.at<int>(int(i), cv::CC_STAT_TOP),
                  h = stats.at<int>(int(i), cv::CC_STAT_HEIGHT);
        touch[i] |= y < top + kFrameBand ? kTop : y >= top + h - kFrameBand ? kBottom : kMiddle;
      }
    }
    // A narrow shape that joins a straight edge above it to one below it and stands clear of them
    // in between is the round end of a pill or of a rounded button, cut off from its straight
    // sides: its middle is no glyph (it would read as "(" beside the label). A glyph beside a
    // window's or a field's border touches it all along its side, or only at one end; a label that
    // touches a pill's top and bottom is wider than the half circle of its end.
    for (int i = 1; i < n; ++i)
      if (touch[size_t(i)] == (kTop | kBottom) &&
          stats.at<int>(i, cv::CC_STAT_HEIGHT) >= kMinRowHeight &&
          stats.at<int>(i, cv::CC_STAT_WIDTH) <= kRoundEnd * stats.at<int>(i, cv::CC_STAT_HEIGHT))
        frame_end[size_t(i)] = true;
  }
  // A shape that touches a straight edge keeps what lies farther from it than a frame's
  // outline: a glyph that stands close to a window's border (a terminal's first column) or to a
  // field's edge is still a glyph there; a rounded corner keeps little.
  cv::Mat salvage = cv::Mat::zeros(grey.size(), CV_8U);
  {
    cv::Mat near_edge;
    cv::dilate(straight_edges, near_edge,
               cv::getStructuringElement(cv::MORPH_RECT, {2 * kFrameBand + 1, 2 * kFrameBand + 1}));
    for (int y = 0; y < labels.rows; ++y) {
      const int* l = labels.ptr<int>(y);
      const uchar* e = near_edge.ptr<uchar>(y);
      uchar* out = salvage.ptr<uchar>(y);
      for (int x = 0; x < labels.cols; ++x)
        if (l[x] && frame_part[size_t(l[x])] && !frame_end[size_t(l[x])] && !e[x]) out[x] = 255;
    }
    // Pieces too small to be a glyph's body are a corner's, and thin straight ones the far
    // side of a box (a key, a title-bar button).
    cv::Mat piece_labels, piece_stats, piece_centres;
    int m = cv::connectedComponentsWithStats(salvage, piece_labels, piece_stats, piece_centres, 8,
                                             CV_32S);
    std::vector<uchar> keep_piece(size_t(std::max(m, 1)), 0);
    for (int i = 1; i < m; ++i) {
      const int w = piece_stats.at<int>(i, cv::CC_STAT_WIDTH),
                h = piece_stats.at<int>(i, cv::CC_STAT_HEIGHT);
      keep_piece[size_t(i)] = h >= kMinRowHeight && std::min(w, h) > kThinPiece ? 255 : 0;
    }
    for (int y = 0; y < salvage.rows; ++y) {
      const int* l = piece_labels.ptr<int>(y);
      uchar* out = salvage.ptr<uchar>(y);
      for (int x = 0; x < salvage.cols; ++x) out[x] = keep_piece[size_t(l[x])];
    }
  }
  const std::vector<bool> beside_edges = frame_part;
  sort_out_frames(grey, labels, stats, n, frame_part, salvage);
  std::vector<uchar> keep(size_t(std::max(n, 1)), 0), outline(size_t(std::max(n, 1)), 0);
  for (int i = 1; i < n; ++i) {
    if (!frame_part[size_t(i)]) keep[size_t(i)] = 255;
    if ((frame_part[size_t(i)] && !beside_edges[size_t(i)]) || frame_end[size_t(i)])
      outline[size_t(i)] = 255;
  }
  glyph_ink = salvage;
  outline_ink = cv::Mat::zeros(grey.size(), CV_8U);
  for (int y = 0; y < labels.rows; ++y) {
    const int* l = labels.ptr<int>(y);
    uchar *g = glyph_ink.ptr<uchar>(y), *o = outline_ink.ptr<uchar>(y);
    for (int x = 0; x < labels.cols; ++x) {
      g[x] |= keep[size_t(l[x])];
      o[x] = g[x] ? 0 : outline[size_t(l[x])];
    }
  }
  // A button's outline with a side as long as a straight edge (an oval round a long label) lost
  // its straight sides above, and its round ends, joined to a label that touches them, were kept
  // as glyphs ("(Continue)"). Whole, with its straight sides, it is a frame round a label like
  // any other: its outline is no glyph, the label inside it is.
  {
    cv::Mat whole_labels, whole_stats, whole_centres;
    const int m = cv::connectedComponentsWithStats(edge_ink, whole_labels, whole_stats,
                                                   whole_centres, 8, CV_32S);
    // Shapes no higher than a button with straight edges along their top and bottom.
    std::vector<bool> straight(size_t(std::max(m, 1)), false),
        framed(size_t(std::max(m, 1)), false);
    std::vector<int> straight_top(size_t(std::max(m, 1)), INT_MAX),
        straight_bottom(size_t(std::max(m, 1)), -1);
    for (int y = 0; y < whole_labels.rows; ++y) {
      const int* l = whole_labels.ptr<int>(y);
      const uchar* e = straight_edges.ptr<uchar>(y);
      for (int x = 0; x < whole_labels.cols; ++x)
        if (e[x] && l[x]) {
          straight_top[size_t(l[x])] = std::min(straight_top[size_t(l[x])], y);
          straight_bottom[size_t(l[x])] = std::max(straight_bottom[size_t(l[x])], y);
        }
    }
    bool any = false;
    for (int i = 1; i < m; ++i) {
      const cv::Rect b = shape_box(whole_stats, i);
      if (b.height <= kMaxIconBox && straight_top[size_t(i)] < b.y + kFrameBand &&
          straight_bottom[size_t(i)] >= b.y + b.height - kFrameBand)
        any = straight[size_t(i)] = true;
    }
    if (any) {
      cv::Mat kept = cv::Mat::zeros(grey.size(), CV_8U);
      sort_out_frames(grey, whole_labels, whole_stats, m, framed, kept, &straight);
      for (int y = 0; y < whole_labels.rows; ++y) {
        const int* l = whole_labels.ptr<int>(y);
        const uchar* k = kept.ptr<uchar>(y);
        uchar *g = glyph_ink.ptr<uchar>(y), *o = outline_ink.ptr<uchar>(y);
        for (int x = 0; x < whole_labels.cols; ++x) {
          if (!k[x] && l[x] && framed[size_t(l[x])]) g[x] = 0, o[x] = 255;
        }
      }
    }
  }
  // The shapes of the glyph ink, labels taken from frames included.
  n = cv::connectedComponentsWithStats(glyph_ink, labels, stats, centroids, 8, CV_32S);
  std::vector<cv::Rect> shapes;
  for (int i = 1; i < n; ++i) {
    cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
               stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    if (r.height <= kMaxRowHeight) shapes.push_back(r);
  }
  std::vector<cv::Rect> rows;
  cv::Mat edge_labels;  // numbered only when a lone mark is weighed
  for (const cv::Rect& row : group_rows(std::move(shapes))) {
    if (row.height > kMaxRowHeight) continue;
    if (row.height >= kMinRowHeight && row.width >= kMinRowHeight)
      rows.push_back(row);
    else if (std::max(row.width, row.height) >= kMinMark) {
      if (edge_labels.empty()) cv::connectedComponents(edge_ink, edge_labels, 8, CV_32S);
      if (alone_in_a_box(row, edge_labels)) rows.push_back(row);
    }
  }
  return rows;
}

// The pieces of the straight edges that are strokes of big glyphs: the stems of a large bold
// or pixel font (the legs of an "H", a "1", the bar of a "7") are as long as a frame's side at
// ordinary sizes. A frame, a border or a rule is long against the shape it belongs to, or that
// shape is no glyph: a window's side belongs to the whole window, a field's or a button's top
// edge is longer than the field or button is high, a divider is a thin line. A stroke belongs to
// a glyph no larger than a text row, wider than a line, and is no longer than the glyph is high.
cv::Mat glyph_strokes(const cv::Mat& grey, const cv::Mat& straight_edges, const cv::Mat& runs,
                      const cv::Mat& edge_ink) {
  cv::Mat pieces, piece_stats, centroids;
  const int n =
      cv::connectedComponentsWithStats(straight_edges, pieces, piece_stats, centroids, 8, CV_32S);
  cv::Mat strokes = cv::Mat::zeros(straight_edges.size(), CV_8U);
  if (n <= 1) return strokes;
  cv::Mat shapes, shape_stats;
  const int m =
      cv::connectedComponentsWithStats(edge_ink, shapes, shape_stats, centroids, 8, CV_32S);
  // Each piece's extent over the shapes of grey steps it lies on, its area and the length of
  // its runs.
  // A line is darker or lighter than what lies on both its sides; the side of a stroke or the
  // edge of a region is a step from one grey to another, sharp or smoothed.
  cv::Mat lines, dark;
  const cv::Mat thin = cv::getStructuringElement(cv::MORPH_RECT, {kThinLine, kThinLine});
  cv::morphologyEx(grey, lines, cv::MORPH_TOPHAT, thin);
  cv::morphologyEx(grey, dark, cv::MORPH_BLACKHAT, thin);
  cv::max(lines, dark, lines);
  cv::threshold(lines, lines, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  cv::dilate(lines, lines, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  std::vector<cv::Rect> extent(static_cast<size_t>(n));
  std::vector<int> run_length(static_cast<size_t>(n), 0), on_line(static_cast<size_t>(n), 0);
  for (int y = 0; y < pieces.rows; ++y) {
    const int *p = pieces.ptr<int>(y), *s = shapes.ptr<int>(y);
    const uchar *r = runs.ptr<uchar>(y), *l = lines.ptr<uchar>(y);
    for (int x = 0; x < pieces.cols; ++x) {
      run_length[size_t(p[x])] += r[x];
      if (l[x]) on_line[size_t(p[x])] += r[x];
      if (!p[x] || !s[x] || s[x] >= m) continue;
      cv::Rect& e = extent[size_t(p[x])];
      e = e.empty() ? shape_box(shape_stats, s[x]) : (e | shape_box(shape_stats, s[x]));
    }
  }
  std::vector<uchar> stroke(size_t(n), 0);
  bool any = false;
  for (int i = 1; i < n; ++i) {
    const cv::Rect piece = shape_box(piece_stats, i), glyph = extent[size_t(i)];

    if (glyph.empty() || glyph.height > kMaxRowHeight || glyph.width > kMaxRowHeight) continue;
    // A line: a window's border, a field's outline, a divider.
    if (on_line[size_t(i)] * 2 > run_length[size_t(i)]) continue;
    // A box round other shapes (a small window, a panel) holds more than a glyph's counters.
    int held = 0;
    for (int k = 1; k < m && held <= kMaxCounters; ++k) {
      const cv::Rect o = shape_box(shape_stats, k);
      if (o.x > glyph.x && o.y > glyph.y && o.x + o.width < glyph.x + glyph.width &&
          o.y + o.height < glyph.y + glyph.height)
        ++held;
    }
    if (held > kMaxCounters) continue;
    if (std::max(piece.width, piece.height) > kGlyphStroke * glyph.height) continue;
    stroke[size_t(i)] = 255;
    any = true;
  }
  if (!any) return strokes;
  for (int y = 0; y < pieces.rows; ++y) {
    const int* l = pieces.ptr<int>(y);
    uchar* out = strokes.ptr<uchar>(y);
    for (int x = 0; x < pieces.cols; ++x) out[x] = stroke[size_t(l[x])];
  }
  return strokes;
}

// Pixels of a stipple: a pattern of single pixels in a checkerboard (an Athena scrollbar's
// thumb, a grip, a dithered panel), each unlike its four neighbours across and like its four
// diagonal ones, in a patch of such pixels. Its grey steps fill a block that no glyph is; one
// lying against a label would join it ("[[Changes").
cv::Mat stipple_mask(const cv::Mat& grey) {
  cv::Mat checker = cv::Mat::zeros(grey.size(), CV_8U);
  bool any = false;
  for (int y = 1; y + 1 < grey.rows; ++y) {
    const uchar *up = grey.ptr<uchar>(y - 1), *p = grey.ptr<uchar>(y),
                *down = grey.ptr<uchar>(y + 1);
    uchar* out = checker.ptr<uchar>(y);
    for (int x = 1; x + 1 < grey.cols; ++x) {
      const int v = p[x];
      auto unlike = [&](int o) { return std::abs(v - o) >= kEdgeContrast; };
      if (unlike(p[x - 1]) && unlike(p[x + 1]) && unlike(up[x]) && unlike(down[x]) &&
          !unlike(up[x - 1]) && !unlike(up[x + 1]) && !unlike(down[x - 1]) && !unlike(down[x + 1]))
        out[x] = 255, any = true;
    }
  }
  if (!any) return checker;
  // A patch, not a lone crossing of strokes (the middle of a pixel font's "x").
  cv::Mat count;
  cv::boxFilter(checker / 255, count, CV_8U, {3, 3}, {-1, -1}, false);
  cv::Mat patch = count >= kStipplePatch;
  // With the stipple's own outline.
  cv::dilate(patch, patch, cv::getStructuringElement(cv::MORPH_RECT, {7, 7}));
  return patch;
}

}  // namespace

std::vector<TextBlock> find_text_blocks(const cv::Mat& grey, cv::Mat& straight_edges,
                                        cv::Mat& glyph_ink, cv::Mat& outline_ink) {
  // The straight edges depend on the grey alone: they are found on a thread of their own while
  // the ink and the stipples are.
  cv::Mat runs;
  std::future<cv::Mat> edges =
      std::async(std::launch::async, [&grey, &runs] { return straight_edge_mask(grey, runs); });
  cv::Mat grad, ink;
  cv::morphologyEx(grey, grad, cv::MORPH_GRADIENT,
                   cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::threshold(grad, ink, kEdgeContrast - 1, 255, cv::THRESH_BINARY);
  const cv::Mat stipple = stipple_mask(grey);
  ink.setTo(0, stipple);
  straight_edges = edges.get();
  // Big glyphs keep their stems.
  const cv::Mat strokes = glyph_strokes(grey, straight_edges, runs, ink);
  if (cv::countNonZero(strokes) > 0) straight_edges.setTo(0, strokes);
  std::vector<cv::Rect> rows = glyph_rows(grey, ink, straight_edges, glyph_ink, outline_ink);
  outline_ink |= stipple;
  std::vector<TextBlock> blocks;
  for (const cv::Rect& row : rows)
    blocks.push_back(TextBlock{pad_row(row, std::max(3, row.height / 4), straight_edges), row});
  std::sort(blocks.begin(), blocks.end(), [](const TextBlock& a, const TextBlock& b) {
    return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
  });
  return blocks;
}

}  // namespace qel::ocr
