// Pictures that the local engine reads as words (icons, a title bar's buttons, glyphs of
// pictures): found by their shape and colours, and dropped from the lines.
#include "ocr/local_pipeline.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace qel::ocr {

namespace {

constexpr int kInkStep = 40;  // grey step from the ground round a word that is ink

constexpr int kMinPictogram = 8;  // pictures smaller than this, pixels, are not judged

constexpr double kPictogramAspect = 1.6;  // a button or an icon is no longer than this on a side

constexpr double kOutlineEdge = 0.9;  // share of its box's edge that a box's outline covers

constexpr int kShadeStep = 12;  // grey step from the ground of a faint edge or shading

constexpr double kShadedAspect = 2.0;  // an icon drawn in greys is no longer than this on a side

constexpr double kShadedCover = 0.75;  // share of its box that such an icon covers

constexpr double kShadedMainGrey = 0.5;  // below this share near its main grey, a shape is shaded

constexpr int kGreyNear = 4;  // greys this near are one

constexpr double kPictogramSide = 1.6;  // a picture read as a word is no larger, its line's heights

constexpr double kBesideGap = 1.0;  // shapes this near (their heights) stand beside each other

constexpr double kSameSize = 0.15;  // boxes this near in size and top (their heights) are equal

constexpr size_t kMaxPictogramRun =
    3;  // buttons read as one word, at most (minimise, maximise, close)

// The share of a shape's pixels whose grey lies near its most common grey: most of them for a
// glyph or a fill drawn in one colour, few for a picture shaded all through (xcalc's icon).
double main_grey_share(const cv::Mat& grey, const cv::Mat& own) {
  std::array<int, 256> count{};
  int all = 0;
  for (int y = 0; y < grey.rows; ++y)
    for (int x = 0; x < grey.cols; ++x)
      if (own.at<uchar>(y, x)) ++count[grey.at<uchar>(y, x)], ++all;
  int best = 0;
  for (int v = 0; v < 256; ++v) {
    int near = 0;
    for (int d = std::max(0, v - kGreyNear); d <= std::min(255, v + kGreyNear); ++d)
      near += count[size_t(d)];
    best = std::max(best, near);
  }
  return all ? double(best) / all : 1.0;
}

// The grey most common in the part of `rect` inside the image, greys kGreyNear apart counted as
// one (-1 when none of it is inside).
int most_common_grey(const cv::Mat& grey, const cv::Rect& rect) {
  const cv::Rect r = rect & cv::Rect(0, 0, grey.cols, grey.rows);
  if (r.empty()) return -1;
  std::array<int, 256> count{};
  for (int y = r.y; y < r.y + r.height; ++y) {
    const uchar* p = grey.ptr<uchar>(y);
    for (int x = r.x; x < r.x + r.width; ++x) ++count[p[x]];
  }
  int best = -1, most = 0;
  for (int v = 0; v < 256; ++v) {
    int near = 0;
    for (int d = std::max(0, v - kGreyNear); d <= std::min(255, v + kGreyNear); ++d)
      near += count[size_t(d)];
    if (near > most) most = near, best = v;
  }
  return best;
}

enum class Pictogram { kOutline, kShaded };

// Whether the shape under the word's centre, where what differs from the ground by `step` is ink,
// is a pictogram of this kind standing as pictograms stand (see pictogram_at). The ground is one
// grey round the word, or with `row_ground` each row's own, as a title bar's own shading runs from
// top to bottom (an icon's faint outline on such a bar differs from the bar's grey beside it by
// less than the bar's top differs from its bottom): the median of the row's greys that lie within
// an ink step of the grey round the word, so that what the row also crosses (the desktop beside a
// narrow window, the icon itself) does not move it.
bool pictogram_shape(const cv::Mat& grey, const cv::Rect& box, int ring_ground, int step,
                     Pictogram kind, bool row_ground) {
  const int h = box.height;
  const cv::Rect window =
      cv::Rect(box.x - 2 * h, box.y - h / 4, box.width + 4 * h, box.height + h / 2) &
      cv::Rect(0, 0, grey.cols, grey.rows);
  cv::Mat ink(window.size(), CV_8U);
  std::vector<uchar> row;
  for (int y = 0; y < window.height; ++y) {
    const uchar* p = grey.ptr<uchar>(window.y + y) + window.x;
    int ground = ring_ground;
    if (row_ground) {
      row.clear();
      for (int x = 0; x < window.width; ++x)
        if (std::abs(int(p[x]) - ring_ground) < kInkStep) row.push_back(p[x]);
      if (row.empty()) row.assign(p, p + window.width);  // a line of its own (the bar's edge)
      std::nth_element(row.begin(), row.begin() + long(row.size() / 2), row.end());
      ground = row[row.size() / 2];
    }
    uchar* o = ink.ptr<uchar>(y);
    for (int x = 0; x < window.width; ++x) o[x] = std::abs(int(p[x]) - ground) >= step ? 255 : 0;
  }
  // A shaded picture holds greys near the ground here and there (a stipple): closed up, it is one
  // shape.
  if (kind == Pictogram::kShaded)
    cv::morphologyEx(ink, ink, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(ink, labels, stats, centroids, 8, CV_32S);
  auto shape_box = [&](int k) {
    return cv::Rect(stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                    stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT));
  };
  // The word's own shape: the largest, of those no larger than a button of the word's height,
  // whose box holds the word's centre (a button's outline rather than what it shows).
  const cv::Point centre = (box.tl() + box.br()) / 2 - window.tl();
  const int largest = int(std::lround(kPictogramSide * h));
  int self = 0, area = 0;
  for (int k = 1; k < n; ++k) {
    const cv::Rect b = shape_box(k);
    if (b.width > largest || b.height > largest) continue;
    const cv::Rect near = b + cv::Size(4, 4) - cv::Point(2, 2);
    if (!near.contains(centre) || b.area() <= area) continue;
    area = b.area(), self = k;
  }
  if (!self) return false;
  const cv::Rect b = shape_box(self);
  if (b.width < kMinPictogram || b.height < kMinPictogram) return false;
  const cv::Mat own = labels(b) == self;
  if (kind == Pictogram::kOutline) {
    if (b.width > kPictogramAspect * b.height || b.height > kPictogramAspect * b.width)
      return false;
    if (edge_share(own) < kOutlineEdge) return false;
  } else {
    if (b.width > kShadedAspect * b.height || b.height > kShadedAspect * b.width) return false;
    if (cv::countNonZero(own) < kShadedCover * b.area()) return false;
    if (main_grey_share(grey(window)(b), own) >= kShadedMainGrey) return false;
    // Shaded all through, it is a picture wherever it stands: a letter's ink is one grey, and a
    // title may start right beside the icon.
    return true;
  }
  const int slack = std::max(2, int(std::lround(kSameSize * b.height)));
  bool equal_beside = false, letter_beside = false;
  for (int k = 1; k < n; ++k) {
    if (k == self) continue;
    const cv::Rect o = shape_box(k);
    if ((o & b) == o) continue;  // inside the outline: what the button shows
    // A shape through the whole height looked at runs past the line (a frame's side, a
    // separator): no letter.
    if (o.y == 0 && o.y + o.height == window.height) continue;
    const int gap = std::max(o.x - (b.x + b.width), b.x - (o.x + o.width));
    if (gap > kBesideGap * b.height) continue;
    if (std::abs(o.width - b.width) <= slack && std::abs(o.height - b.height) <= slack &&
        std::abs(o.y - b.y) <= slack && gap >= 0)
      equal_beside = true;
    const int overlap = std::min(o.y + o.height, b.y + b.height) - std::max(o.y, b.y);
    if (o.height >= b.height / 2 && overlap >= o.height / 2) letter_beside = true;
  }
  return equal_beside || !letter_beside;
}

// Whether the one-character word in `box` is a picture. Two strong colours make a picture (a
// program's icon). Otherwise the word's own shape (the largest under its centre, no larger than
// a button of the word's height) is weighed, in two kinds: an outline round most of an about
// square box (a button's edge, filled or not), and a shape that covers most of its box and is
// shaded all through (an icon drawn in greys); an outline on a shaded bar is also sought against
// the bar's grey row by row (openbox's own window icon, a page outlined in a grey near the bar's).
// An outline is a pictogram where it stands in a row of shapes of its size (minimise, maximise and
// close at a title bar's end, whatever each holds) or alone, with no shape of its height beside it
// (a window's icon); a shaded shape is one wherever it stands on its own (a title may begin beside
// the icon), which drop_pictograms weighs against the words round it. A letter's sides are round
// or open, its ink one colour, and a word's letters stand side by side; a key or a button round a
// label is larger than the label's box.
enum class PictureKind { kNone, kShaded, kPicture };

PictureKind pictogram_at(const cv::Mat& rgb, const cv::Mat& grey, const cv::Rect& box) {
  if (box.width < 3 || box.height < 3) return PictureKind::kNone;
  // A narrow character's box ("1") holds only a strip of an icon: its colours are weighed over a
  // square round it.
  const int side = std::max(box.width, box.height);
  const cv::Rect square = cv::Rect(box.x - (side - box.width) / 2, box.y, side, box.height) &
                          cv::Rect(0, 0, rgb.cols, rgb.rows);
  if (two_strong_colours(rgb(square), true)) return PictureKind::kPicture;
  // A button may differ from the bar only a little (a dark theme's boxes on a dark bar).
  auto shape_on = [&](int ground) {
    if (pictogram_shape(grey, box, ground, kInkStep, Pictogram::kOutline, false) ||
        pictogram_shape(grey, box, ground, kShadeStep, Pictogram::kOutline, false) ||
        pictogram_shape(grey, box, ground, kShadeStep, Pictogram::kOutline, true))
      return PictureKind::kPicture;
    return pictogram_shape(grey, box, ground, kShadeStep, Pictogram::kShaded, true)
               ? PictureKind::kShaded
               : PictureKind::kNone;
  };
  const int ground = ground_round(grey, box);
  if (ground < 0) return PictureKind::kNone;
  if (const PictureKind kind = shape_on(ground); kind != PictureKind::kNone) return kind;
  // A box read over part of an icon (the strokes inside a page) has the icon's outline round it,
  // not the bar, and everything round it differs from that grey: the ground is then the grey most
  // common beside the word, within half its height (farther, the desktop beside a frame may be
  // more).
  const int h = box.height;
  const int wider = most_common_grey(
      grey, cv::Rect(box.x - h / 2, box.y - h / 4, box.width + h, box.height + h / 2));
  return wider >= 0 && std::abs(wider - ground) >= kShadeStep ? shape_on(wider)
                                                              : PictureKind::kNone;
}

}  // namespace

void drop_pictograms(std::vector<OcrLine>& lines, const uint8_t* rgb, uint32_t width,
                     uint32_t height) {
  if (!rgb || width == 0 || height == 0) return;
  const cv::Mat image(int(height), int(width), CV_8UC3, const_cast<uint8_t*>(rgb));
  cv::Mat grey;
  bool any = false;
  for (auto& line : lines) {
    // What each word is: a picture by its colours or outline (wherever it stands), a shape shaded
    // as an icon is, or a word.
    auto is_pictogram = [&](const OcrWord& w) -> PictureKind {
      const std::u32string text = utf8_to_u32(w.text);
      // Buttons side by side read as one word of signs or ideographs ("回×" for maximise and
      // close, "Bo" for minimise and maximise): each character stands on its share of the word's
      // box, and a word of pictograms only is none, whatever characters it was read as.
      if (text.empty() || text.size() > kMaxPictogramRun) return PictureKind::kNone;
      // Three Latin letters or digits are a word: a row of two buttons is read as two letters at
      // most ("Bo"), while body text's short words ("and", "the") hold shaded glyphs whose boxes
      // a picture's test may take for an icon's.
      if (text.size() > 2 && std::any_of(text.begin(), text.end(), [](char32_t c) {
            return c < 0x80 && std::isalnum(int(c));
          }))
        return PictureKind::kNone;
      if (!std::isfinite(w.rect.x) || !std::isfinite(w.rect.y)) return PictureKind::kNone;
      if (grey.empty()) cv::cvtColor(image, grey, cv::COLOR_RGB2GRAY);
      const double share = w.rect.width / double(text.size());
      PictureKind kind = PictureKind::kPicture;
      for (size_t k = 0; k < text.size(); ++k) {
        const cv::Rect box =
            cv::Rect(int(std::floor(w.rect.x + share * double(k))), int(std::floor(w.rect.y)),
                     int(std::ceil(share)), int(std::ceil(w.rect.height))) &
            cv::Rect(0, 0, image.cols, image.rows);
        PictureKind at = pictogram_at(image, grey, box);
        // The recogniser reads an icon drawn in greys as an ideograph or a sign, never as a Latin
        // letter or digit; a letter's smoothed strokes closed up are as shaded ("GB" after "3.1").
        if (at == PictureKind::kShaded && text[k] < 0x80 && std::isalnum(int(text[k])))
          at = PictureKind::kNone;
        if (at == PictureKind::kNone) return at;
        kind = std::min(kind, at);
      }
      return kind;
    };
    // A picture by its colours or outline goes wherever it stands. A shaded one goes where it
    // stands at one of its line's ends, past the pictures there: a window's icon before its
    // title, the buttons after it. Between words of its line it is a word: the small print of a
    // page draws its short words ("&", "at", "to", "45") in greys of smoothing only, and closed up,
    // a glyph of two or three strokes is as shaded a shape as an icon's.
    std::vector<PictureKind> kinds(line.words.size());
    for (size_t k = 0; k < line.words.size(); ++k) kinds[k] = is_pictogram(line.words[k]);
    std::vector<bool> drop(line.words.size());
    for (size_t k = 0; k < line.words.size(); ++k) drop[k] = kinds[k] == PictureKind::kPicture;
    for (size_t k = 0; k < line.words.size() && kinds[k] != PictureKind::kNone; ++k) drop[k] = true;
    for (size_t k = line.words.size(); k > 0 && kinds[k - 1] != PictureKind::kNone; --k)
      drop[k - 1] = true;
    if (std::none_of(drop.begin(), drop.end(), [](bool d) { return d; })) continue;
    any = true;
    // The line keeps the other words as it shows them, signs included: its blank-separated runs
    // are its words in order.
    std::vector<std::string> shown;
    std::istringstream runs(line.text);
    for (std::string run; runs >> run;) shown.push_back(run);
    if (shown.size() != line.words.size()) {
      shown.clear();
      for (const auto& w : line.words) shown.push_back(w.text);
    }
    std::vector<OcrWord> kept;
    std::string text;
    for (size_t k = 0; k < line.words.size(); ++k) {
      if (drop[k]) continue;
      text += (text.empty() ? "" : " ") + shown[k];
      kept.push_back(std::move(line.words[k]));
    }
    line.words = std::move(kept);
    line.text = text;
  }
  if (any) std::erase_if(lines, [](const OcrLine& l) { return l.words.empty(); });
}

namespace {

constexpr size_t kColourSectors = 6;  // hues told apart: red, yellow, green, cyan, blue, magenta

constexpr int kStrongColour = 100;  // saturation and value of a strong colour (of 255)

constexpr int kColourArea = 3;  // pixels of one hue, past its edge, that make an area of it

constexpr int kColourRun = 3;  // pixels of one hue side by side in a row that make a stroke of it

// Whether a row of the mask holds a run of `run` set pixels side by side.
bool has_row_run(const cv::Mat& mask, int run) {
  for (int y = 0; y < mask.rows; ++y) {
    const uchar* p = mask.ptr<uchar>(y);
    for (int x = 0, n = 0; x < mask.cols; ++x)
      if ((n = p[x] ? n + 1 : 0) >= run) return true;
  }
  return false;
}

}  // namespace

bool two_strong_colours(const cv::Mat& rgb, bool thin_strokes) {
  cv::Mat hsv;
  cv::cvtColor(rgb, hsv, cv::COLOR_RGB2HSV_FULL);
  std::array<cv::Mat, kColourSectors> sector;
  for (auto& m : sector) m = cv::Mat::zeros(rgb.size(), CV_8U);
  for (int y = 0; y < hsv.rows; ++y) {
    const cv::Vec3b* p = hsv.ptr<cv::Vec3b>(y);
    for (int x = 0; x < hsv.cols; ++x)
      if (p[x][1] >= kStrongColour && p[x][2] >= kStrongColour)
        sector[size_t(p[x][0]) * kColourSectors / 256].at<uchar>(y, x) = 255;
  }
  // The colour fringes of smoothed text are a pixel wide: an erosion takes them away.
  const cv::Mat two = cv::getStructuringElement(cv::MORPH_RECT, {2, 2});
  std::vector<size_t> present;
  cv::Mat eroded;
  for (size_t k = 0; k < kColourSectors; ++k) {
    cv::erode(sector[k], eroded, two);
    if (cv::countNonZero(eroded) >= kColourArea ||
        (thin_strokes && has_row_run(sector[k], kColourRun)))
      present.push_back(k);
  }
  for (size_t a : present)
    for (size_t b : present) {
      const size_t d = (b + kColourSectors - a) % kColourSectors;
      if (std::min(d, kColourSectors - d) >= 2) return true;
    }
  return false;
}

int ground_round(const cv::Mat& grey, const cv::Rect& box) {
  const cv::Rect grown =
      (box + cv::Size(4, 4) - cv::Point(2, 2)) & cv::Rect(0, 0, grey.cols, grey.rows);
  std::vector<uchar> ring;
  for (int y = grown.y; y < grown.y + grown.height; ++y) {
    const uchar* p = grey.ptr<uchar>(y);
    for (int x = grown.x; x < grown.x + grown.width; ++x)
      if (!box.contains(cv::Point(x, y))) ring.push_back(p[x]);
  }
  if (ring.empty()) return -1;
  std::nth_element(ring.begin(), ring.begin() + long(ring.size() / 2), ring.end());
  return ring[ring.size() / 2];
}

double edge_share(const cv::Mat& own) {
  int on = 0, all = 0;
  for (int y = 0; y < own.rows; ++y)
    for (int x = 0; x < own.cols; ++x) {
      if (y != 0 && y != own.rows - 1 && x != 0 && x != own.cols - 1) continue;
      ++all;
      on += own.at<uchar>(y, x) != 0;
    }
  return all ? double(on) / all : 0.0;
}

}  // namespace qel::ocr
