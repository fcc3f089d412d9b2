#include "vision/template_match.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "check_windows.h"
#include "coarse_places.h"
#include "coarse_screen.h"
#include "fft_cross.h"
#include "score_maps.h"
#include "search_common.h"
#include "vision/parallel.h"
#include "vision/resize.h"

namespace qel::vision {
namespace {

constexpr uint64_t kDirectWorkLimit = 50'000'000;
// Places the coarse pass hands to the full-size check at a time. Each check scores a small window
// around one place, so more of them cost less than the 17 x 17 windows a quarter-size grid would
// need.
constexpr size_t kCheckBatch = 512;
// Side of the coarse pattern the block size aims at: enough structure to tell places apart.
constexpr uint32_t kCoarsePatternSide = 4;
// The largest block. Blocks of 64 px and more blur a screen's text and lines into a few flat
// means: tens of thousands of places around the pattern's own look alike, the best of them crowd
// round it, and a second place that holds the pattern well at full size is never checked (a 512 px
// cut-out of a desktop screen missed a hit of 0.81 that way).
constexpr uint32_t kMaxBlock = 32;
// The coarse pass gives way to the whole map by Fourier transforms for a pattern of at least
// 1 / kTransformShare of the haystack's area (see match_scale).
constexpr uint64_t kTransformShare = 8;
// Up to haystacks of 1600 x 900: on a 1920 x 1080 screen the transforms of a 512 px pattern
// already cost more than the coarse pass (some 1.5 times its processor time), and larger screens
// only widen the gap. Their tables take some 24 bytes per haystack pixel for one search (and as
// much per pattern column and haystack row): 35 MB at most.
constexpr uint64_t kTransformMaxArea = 1600 * 900;
// The check windows' scores give way to the whole map by the transforms (see match_scale) when
// the windows still to check would take this many times the transforms' work: at 720p a unit of
// the transforms' work (fft_cross_work) costs about 1.5 units of the windows' in processor time.
constexpr double kTransformWorkRatio = 1.5;
// Every this many places of a batch are checked window by window before that is judged.
constexpr size_t kProbeStride = 16;
// From this block size on the coarse pass hands over only the peaks of its maps: every place that
// reaches the coarse threshold crowds the few batches such a pattern can afford around the
// pattern's own place, and cost large patterns twice the time.
constexpr uint32_t kPeaksOnlyBlock = 16;

using detail::total_order_key;

bool score_greater(const TemplateMatch& a, const TemplateMatch& b) {
  return total_order_key(a.score) > total_order_key(b.score);
}

// Whether two hits overlap with an intersection-over-union of 0.25 or more: the worse is thinned.
bool too_close(const TemplateMatch& m, const TemplateMatch& k) {
  const int64_t ow = std::min<int64_t>(int64_t(m.x) + m.w, int64_t(k.x) + k.w) - std::max(m.x, k.x);
  const int64_t oh = std::min<int64_t>(int64_t(m.y) + m.h, int64_t(k.y) + k.h) - std::max(m.y, k.y);
  if (ow <= 0 || oh <= 0) return false;
  // Exact in 128 bits: the products of two u32 sizes do not fit the spare range of 64 bits.
  const __int128 inter = __int128(ow) * oh;
  const __int128 uni = __int128(m.w) * m.h + __int128(k.w) * k.h - inter;
  return 4 * inter >= uni;
}

}  // namespace

uint32_t saturate_u32(float v) {
  if (std::isnan(v) || v <= 0.0f) return 0;
  double r = std::round(double(v));
  if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(r);
}

int32_t saturate_i32(float v) {
  if (std::isnan(v)) return 0;
  double r = std::round(double(v));
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

namespace {

using detail::as_rectangles;
using detail::band_count;
using detail::block_grid;
using detail::box_means;
using detail::check_place;
using detail::check_plan;
using detail::CheckPlan;
using detail::coarse_scratch;
using detail::CoarseHaystacks;
using detail::CoarseScratch;
using detail::count_work;
using detail::full_score_map;
using detail::has_avx2;
using detail::has_avx512;
using detail::KeptScratch;
using detail::kParallelWork;
using detail::PlaceChooser;
using detail::prepare;
using detail::PreparedPattern;
using detail::rect_score_map;
using detail::RectPattern;
using detail::release_if_large;
using detail::screen_offsets;
using detail::screenable;
using detail::transformed_score_map;

// Numbered items at haystack corners, on a grid of cells of `cell_w` x `cell_h`, each cell a list:
// two items less than a cell apart on each axis lie in the same or neighbouring cells.
class CellGrid {
 public:
  CellGrid(uint32_t W, uint32_t H, uint32_t cell_w, uint32_t cell_h)
      : cell_w_(cell_w),
        cell_h_(cell_h),
        gw_(W / cell_w + 1),
        gh_(H / cell_h + 1),
        head_(gw_ * gh_, 0) {}

  void add(int32_t x, int32_t y, uint32_t item) {
    const size_t at = (size_t(y) / cell_h_) * gw_ + size_t(x) / cell_w_;
    if (next_.size() <= item) next_.resize(size_t(item) + 1, 0);
    next_[item] = head_[at];
    head_[at] = item + 1;
  }

  // Whether `near(item)` holds for an item in the cell of (x, y) or one beside it.
  template <typename Near>
  bool any_near(int32_t x, int32_t y, Near&& near) const {
    const size_t cx = size_t(x) / cell_w_, cy = size_t(y) / cell_h_;
    for (size_t gy = cy == 0 ? 0 : cy - 1; gy <= std::min(gh_ - 1, cy + 1); ++gy) {
      for (size_t gx = cx == 0 ? 0 : cx - 1; gx <= std::min(gw_ - 1, cx + 1); ++gx) {
        for (uint32_t k = head_[gy * gw_ + gx]; k != 0; k = next_[k - 1]) {
          if (near(k - 1)) return true;
        }
      }
    }
    return false;
  }

 private:
  const uint32_t cell_w_, cell_h_;
  const size_t gw_, gh_;
  // Per cell its items, as a list through next_ (item + 1; 0 ends the list).
  std::vector<uint32_t> head_, next_;
};

// Whether the best `limit` of `hits` (all w x h on a W x H haystack), thinned as find_template
// thins them, take one of those from `first_new` on. Hits that overlap lie less than w and h
// apart, in neighbouring cells of a grid of w x h cells, so each is held against the few kept
// near it.
bool answer_takes(const std::vector<TemplateMatch>& hits, size_t first_new, size_t limit,
                  uint32_t w, uint32_t h, uint32_t W, uint32_t H) {
  std::vector<uint32_t> order(hits.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t c) { return score_greater(hits[a], hits[c]); });
  CellGrid kept_grid(W, H, w, h);  // the kept, by position in `order`
  size_t kept = 0;
  for (size_t pos = 0; pos < order.size() && kept < limit; ++pos) {
    const uint32_t i = order[pos];
    const TemplateMatch& m = hits[i];
    if (kept_grid.any_near(m.x, m.y, [&](uint32_t k) { return too_close(m, hits[order[k]]); }))
      continue;
    if (i >= first_new) return true;
    ++kept;
    kept_grid.add(m.x, m.y, uint32_t(pos));
  }
  return false;
}

// The pattern at `scale` into `resized` (the pattern itself at scale 1); null when it would not
// fit the haystack. The scaled size is checked against the haystack before anything is resized,
// so an absurd scale costs nothing.
const RgbImage* scaled_pattern(const RgbImage& hay, const RgbImage& pattern, float scale,
                               RgbImage& resized) {
  uint32_t sw = pattern.width, sh = pattern.height;
  const bool unchanged = std::fabs(scale - 1.0f) < 0.001f;
  if (!unchanged) {
    sw = std::max<uint32_t>(1, saturate_u32(float(pattern.width) * scale));
    sh = std::max<uint32_t>(1, saturate_u32(float(pattern.height) * scale));
  }
  if (hay.width < sw || hay.height < sh) return nullptr;
  if (unchanged) return &pattern;
  resized =
      resize(pattern, sw, sh, scale > 1.0f ? ResizeFilter::kLanczos3 : ResizeFilter::kTriangle);
  return &resized;
}

// The block size of the coarse pass. A coarse picture taken on one fixed grid (the haystack
// shrunk to a quarter) sees a pattern well only where the pattern happens to start on that grid:
// at the other offsets its thin lines and text smear differently from the pattern's own shrunk
// copy, and an exact copy of a piece of the screen can score below the coarse threshold and never
// be looked at again. So the coarse pass turns it round: the haystack's b x b block means on one
// grid (b a power of two, the coarse pattern at least 4 blocks a side), against b * b coarse
// patterns, the pattern's own block means taken from each of its b * b starting offsets. A place
// whose offset to the grid is (px, py) is then one window of the coarse pattern that starts where
// the grid cuts the pattern, and where the pattern lies exactly that window holds exactly its
// block means. The places chosen are checked at full size in small windows around them. Patterns
// of 256 px and more take blocks of kMaxBlock, so more than 7 blocks a side.
uint32_t coarse_block(uint32_t sw, uint32_t sh) {
  return std::min(kMaxBlock,
                  std::max<uint32_t>(4, std::bit_floor(std::min(sw, sh) / kCoarsePatternSide)));
}

// The hits of the paths that score the whole haystack, where one of them is the search's: a small
// pattern or a cheap map summed directly, a pattern of rectangles of one colour, a large pattern
// by the transforms; none (the coarse pass's turn) otherwise. `b` is the coarse pass's block.
std::optional<std::vector<TemplateMatch>> whole_map_hits(const RgbImage& hay, const RgbImage& pat,
                                                         float scale, float threshold, uint32_t b) {
  const uint32_t sw = pat.width, sh = pat.height;
  const uint32_t W = hay.width, H = hay.height;
  // 64-bit product; saturating multiplication guards the (theoretical) overflow.
  auto mul_sat = [](uint64_t x, uint64_t y) {
    return (y != 0 && x > std::numeric_limits<uint64_t>::max() / y)
               ? std::numeric_limits<uint64_t>::max()
               : x * y;
  };
  uint64_t work = mul_sat(mul_sat(uint64_t(sw) * sh, uint64_t(W - sw + 1)), uint64_t(H - sh + 1));
  if (sw < 16 || sh < 16 || work <= kDirectWorkLimit) {
    return find_peaks(full_score_map(hay, pat), sw, sh, threshold, 0, 0, scale);
  }
  // A pattern of a few one-coloured rectangles (an empty field, a panel, a box: texture only in a
  // thin border) is scored exactly over the whole haystack when its lookups per position cost no
  // more than the coarse pass's screening per position (3 w h / b^2 multiply-adds): the answers
  // are then the exact search's, at the coarse pass's price. A plain box (four strips) always is.
  {
    const size_t screening = size_t(3) * sw * sh / (size_t(b) * b);
    if (std::optional<RectPattern> rp = as_rectangles(pat, std::max<size_t>(48, screening))) {
      return find_peaks(rect_score_map(hay, prepare(pat), *rp), sw, sh, threshold, 0, 0, scale);
    }
  }
  // A pattern of an eighth of the haystack or more: the coarse pass's places then cost a good part
  // of the whole map each, and the few hundred it checks more than the whole map's cross sums by
  // Fourier transforms (some eleven transforms of the haystack's size, whatever the pattern's
  // size), which are exact and answer every hit of the map.
  if (uint64_t(sw) * sh * kTransformShare >= uint64_t(W) * H &&
      uint64_t(W) * H <= kTransformMaxArea) {
    ScoreMap m = transformed_score_map(hay, pat);
    if (m.height != 0) return find_peaks(m, sw, sh, threshold, 0, 0, scale);
  }
  return std::nullopt;
}

// The b * b coarse patterns of `pat` (block means from each starting offset, see coarse_block)
// into `coarse_pats`; false when one of them cannot be screened. A coarse pattern of one flat
// colour (the pattern's structure all in the strips the grid cuts off) cannot tell places apart,
// and one too long for exact 32-bit sums (thousands of pixels long) is not worth a kernel of its
// own: such a pattern is searched at full size. The 1024 coarse patterns of blocks of 32 are cut
// and judged on the pool (on one thread they were a good part of what a search of a 128 px
// pattern spends while the other threads wait).
bool coarse_patterns(const RgbImage& pat, uint32_t b, std::vector<RgbImage>& coarse_pats) {
  const RgbImage pat_means = box_means(pat, b);
  coarse_pats.assign(size_t(b) * b, RgbImage());
  std::vector<char> unusable(coarse_pats.size(), 0);
  const size_t pat_tasks =
      coarse_pats.size() >= 256 ? std::min(coarse_pats.size(), parallel_width() * 4) : 1;
  const size_t per_task = (coarse_pats.size() + pat_tasks - 1) / pat_tasks;
  parallel_for(pat_tasks, [&](size_t t) {
    for (size_t k = t * per_task; k < std::min(coarse_pats.size(), (t + 1) * per_task); ++k) {
      // Offset (px, py) of the place to the grid; the grid cuts the pattern at ((b - px) % b, ...).
      const uint32_t ax = (b - uint32_t(k % b)) % b, ay = (b - uint32_t(k / b)) % b;
      coarse_pats[k] = block_grid(pat_means, b, ax, ay);
      const RgbImage& cp = coarse_pats[k];
      unusable[k] = cp.empty() || !screenable(cp) || prepare(cp).view.dp < 1e-6;
    }
  });
  return std::find(unusable.begin(), unusable.end(), 1) == unusable.end();
}

// The check windows of one search, batch by batch: each place's window `reach` pixels round the
// pattern's size, scored at full size. On a haystack the transforms may take, the check windows'
// scores are read from the whole exact map once the rest of a batch would cost more than making
// it: on a page of text many places look alike in the coarse pass and each window sums most of
// its rows before its bound gives up (a 192 px cut of a 720p documentation page spent four times
// the transforms' work that way). The places, the batches and so the answers stay those of the
// windows. What the windows cost is judged from every kProbeStride-th place of the batch (the
// best coarse places come first, and they cost the most).
class WindowChecks {
 public:
  WindowChecks(const RgbImage& hay, const RgbImage& pat, float scale, float threshold,
               int32_t reach)
      : hay_(hay),
        pat_(pat),
        scale_(scale),
        threshold_(threshold),
        reach_(reach),
        // The full-size pattern for the check windows; a large one's rows on the pool.
        prepared_(prepare(pat)),
        plan_(check_plan(pat, prepared_.view)),
        may_transform_(uint64_t(hay.width) * hay.height <= kTransformMaxArea) {}

  // The hits of each place of the batch `chosen`.
  std::vector<std::vector<TemplateMatch>> check_batch(const std::vector<TemplateMatch>& chosen) {
    std::vector<std::vector<TemplateMatch>> fine(chosen.size());
    std::vector<size_t> probe, rest;
    const bool judge = may_transform_ && !whole_tried_ && chosen.size() >= 2 * kProbeStride;
    for (size_t k = 0; k < chosen.size(); ++k)
      (judge && k % kProbeStride == 0 ? probe : rest).push_back(k);
    if (judge) {
      const double rest_work =
          double(check(chosen, probe, nullptr, fine)) / double(probe.size()) * double(rest.size());
      if (rest_work >
          kTransformWorkRatio *
              double(detail::fft_cross_work(hay_.width, hay_.height, pat_.width, pat_.height))) {
        whole_tried_ = true;
        whole_ = transformed_score_map(hay_, pat_);  // no rows when the transforms turn it down
      }
    }
    check(chosen, rest, whole_.height != 0 ? &whole_ : nullptr, fine);
    return fine;
  }

 private:
  // The places `which` of the batch checked, their hits into `fine`; answers the windows'
  // multiply-adds.
  uint64_t check(const std::vector<TemplateMatch>& chosen, const std::vector<size_t>& which,
                 const ScoreMap* from, std::vector<std::vector<TemplateMatch>>& fine) {
    const uint32_t sw = pat_.width, sh = pat_.height;
    const uint32_t W = hay_.width, H = hay_.height;
    std::vector<uint64_t> spent(which.size(), 0);
    parallel_for(which.size(), [&](size_t i) {
      const TemplateMatch& c = chosen[which[i]];
      int64_t x0 = std::max<int64_t>(0, int64_t(c.x) - reach_);
      int64_t x1 = std::min<int64_t>(W, int64_t(c.x) + sw + reach_);
      int64_t y0 = std::max<int64_t>(0, int64_t(c.y) - reach_);
      int64_t y1 = std::min<int64_t>(H, int64_t(c.y) + sh + reach_);
      if (x1 < x0 + sw || y1 < y0 + sh) return;
      fine[which[i]] =
          check_place(hay_, prepared_.view, plan_, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0),
                      uint32_t(y1 - y0), threshold_, scale_, from, spent[i]);
    });
    uint64_t sum = 0;
    for (uint64_t u : spent) sum += u;
    return sum;
  }

  const RgbImage& hay_;
  const RgbImage& pat_;
  const float scale_, threshold_;
  const int32_t reach_;
  const PreparedPattern prepared_;
  const CheckPlan plan_;
  const bool may_transform_;
  ScoreMap whole_;
  bool whole_tried_ = false;
};

// Adds the hits of a batch's windows that are not in `result` yet (two windows may climb to one
// peak; `seen` holds the corners of the hits so far, sorted); answers where the hits of the
// batch's later half begin in `result`, which tell whether the places further down still find
// hits.
size_t add_new_hits(const std::vector<std::vector<TemplateMatch>>& fine,
                    std::vector<std::pair<int32_t, int32_t>>& seen,
                    std::vector<TemplateMatch>& result) {
  size_t later = result.size();
  for (size_t k = 0; k < fine.size(); ++k) {
    if (k == fine.size() / 2) later = result.size();
    for (const TemplateMatch& m : fine[k]) {
      const std::pair<int32_t, int32_t> at{m.x, m.y};
      auto it = std::lower_bound(seen.begin(), seen.end(), at);
      if (it != seen.end() && *it == at) continue;
      seen.insert(it, at);
      result.push_back(m);
    }
  }
  return later;
}

// The hits of one scale, in row-major order, enough of them for the best `limit` once thinned
// (SIZE_MAX: the hits of as many coarse places as the search may check).
std::vector<TemplateMatch> match_scale(const RgbImage& hay, const RgbImage& pattern, float scale,
                                       float threshold, size_t limit,
                                       CoarseHaystacks& coarse_hays) {
  std::vector<TemplateMatch> result;
  if (pattern.empty() || hay.empty()) return result;
  RgbImage resized;
  const RgbImage* scaled = scaled_pattern(hay, pattern, scale, resized);
  if (!scaled) return result;
  const RgbImage& pat = *scaled;
  const uint32_t sw = pat.width, sh = pat.height;
  const uint32_t W = hay.width, H = hay.height;
  // Coarse to fine, unless a whole map is the cheaper way.
  const uint32_t b = coarse_block(sw, sh);
  if (std::optional<std::vector<TemplateMatch>> hits =
          whole_map_hits(hay, pat, scale, threshold, b))
    return *hits;
  std::vector<RgbImage> coarse_pats;
  if (!coarse_patterns(pat, b, coarse_pats)) {
    return find_peaks(full_score_map(hay, pat), sw, sh, threshold, 0, 0, scale);
  }
  const float coarse_threshold = std::max(threshold - 0.15f, 0.3f);
  const RgbImage& coarse_hay = coarse_hays.at_block(b);
  KeptScratch<CoarseScratch>::Lease lease = coarse_scratch().take();
  CoarseScratch& scratch = *lease;
  std::vector<std::vector<TemplateMatch>>& per_offset =
      screen_offsets(coarse_hay, coarse_pats, coarse_threshold, b >= kPeaksOnlyBlock, scratch);
  // Neighbouring offsets see one place several times: a place within `reach` of a chosen one lies
  // inside the chosen one's check window.
  const int32_t reach = 2;
  PlaceChooser chooser(per_offset, b, sw, sh, scale, W, H, reach, scratch.places);
  WindowChecks windows(hay, pat, scale, threshold, reach);
  // The places are checked in batches, best coarse score first, for as long as a batch changes
  // the answer: the best `limit` hits, thinned as find_template thins them. A pattern with many
  // copies on the screen (a row of alike buttons, a word of a text) has each copy's neighbours
  // crowd the best coarse places, and a fixed number of them found a few copies and missed the
  // rest. The check windows of a batch are independent: they are scored side by side.
  // At most as many places as cost four coarse passes (25 positions of w x h each against the
  // coarse pass's w h / b^2 per position), and one batch at least: at low thresholds the answer
  // changes with nearly every batch, and checking every coarse place cost more than the whole map.
  const size_t budget = std::max<size_t>(kCheckBatch, 4 * size_t(W) * H / (25 * size_t(b) * b));
  size_t checked = 0;
  std::vector<std::pair<int32_t, int32_t>> seen;  // the hits so far, sorted, for their duplicates
  while (checked < budget) {
    const std::vector<TemplateMatch> chosen = chooser.next(std::min(kCheckBatch, budget - checked));
    checked += chosen.size();
    if (chosen.empty()) break;
    const size_t later = add_new_hits(windows.check_batch(chosen), seen, result);
    // Without a limit every place of the budget is checked.
    if (limit != SIZE_MAX &&
        (result.size() == later || !answer_takes(result, later, limit, sw, sh, W, H)))
      break;
  }
  release_if_large(per_offset);
  // The windows come best place first: the hits are put in row-major order, as the whole score
  // map gives them, so that equal scores (copies of the pattern) are answered in the same order
  // as the exact search answers them.
  std::stable_sort(result.begin(), result.end(),
                   [](const TemplateMatch& a, const TemplateMatch& c) {
                     return a.y != c.y ? a.y < c.y : a.x < c.x;
                   });
  return result;
}

}  // namespace

std::vector<TemplateMatch> match_one_scale(const RgbImage& hay, const RgbImage& pattern,
                                           float scale, float threshold) {
  CoarseHaystacks coarse_hays(hay);
  return match_scale(hay, pattern, scale, threshold, SIZE_MAX, coarse_hays);
}

std::vector<TemplateMatch> find_template(const RgbImage& hay, const RgbImage& pattern,
                                         const SearchOptions& options) {
  std::vector<TemplateMatch> all;
  if (options.max_results == 0) return all;
  std::vector<float> scales = {options.scale};
  if (options.multi_scale) {
    const float s = options.scale;
    scales.insert(scales.end(), {0.9f * s, 0.95f * s, 1.05f * s, 1.1f * s});
  }
  const size_t limit = size_t(std::min<uint64_t>(options.max_results, SIZE_MAX));
  CoarseHaystacks coarse_hays(hay);
  for (float f : scales) {
    bool shrunk = false;
    if (f >= 1.25f) {
      uint32_t tw = std::max<uint32_t>(1, saturate_u32(float(hay.width) / f));
      uint32_t th = std::max<uint32_t>(1, saturate_u32(float(hay.height) / f));
      if (pattern.width <= tw && pattern.height <= th && !hay.empty()) {
        shrunk = true;
        RgbImage small = resize(hay, tw, th, ResizeFilter::kTriangle);
        CoarseHaystacks small_coarse(small);
        for (TemplateMatch m :
             match_scale(small, pattern, 1.0f, options.threshold, limit, small_coarse)) {
          m.x = saturate_i32(float(m.x) * f);
          m.y = saturate_i32(float(m.y) * f);
          m.w = saturate_u32(float(m.w) * f);
          m.h = saturate_u32(float(m.h) * f);
          m.scale = f;
          all.push_back(m);
        }
      }
    }
    if (!shrunk) {
      std::vector<TemplateMatch> hits =
          match_scale(hay, pattern, f, options.threshold, limit, coarse_hays);
      all.insert(all.end(), hits.begin(), hits.end());
    }
  }
  std::stable_sort(all.begin(), all.end(), score_greater);

  std::vector<TemplateMatch> kept;
  for (const TemplateMatch& m : all) {
    if (kept.size() >= options.max_results) break;
    bool overlaps = false;
    for (const TemplateMatch& k : kept) overlaps = overlaps || too_close(m, k);
    if (!overlaps) kept.push_back(m);
  }
  return kept;
}

}  // namespace qel::vision
