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

#include "check_kernel.h"
#include "coarse_screen.h"
#include "fft_cross.h"
#include "rect_kernel.h"
#include "score_kernel.h"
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


// Key of the total order of 32-bit floats (negative zero below positive zero).
int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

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

std::atomic<uint64_t> g_work_done{0};

}  // namespace

namespace detail {

namespace {

// Bands of rows (or of groups of rows) for the pool where a pattern's per-row work of `work` in all
// is worth spreading: one for a small pattern, two a thread for a large one.
constexpr uint32_t kMaxRowBands = 128;
uint32_t row_bands(uint64_t work, size_t rows) {
  if (work < 32768) return 1;
  return uint32_t(std::max<size_t>(1, std::min<size_t>({rows, parallel_width() * 2, kMaxRowBands})));
}

}  // namespace

PreparedPattern prepare(const RgbImage& pat) {
  PreparedPattern pp;
  prepare_into(pat, pp);
  return pp;
}

void prepare_into(const RgbImage& pat, PreparedPattern& pp) {
  const size_t padded = (size_t(pat.width) * 3 + 15) / 16 * 16;
  pp.wide.assign(padded * pat.height, 0);
  // The channel sums and sums of squares are whole numbers far below 2^53, so summed exactly in
  // integers, by bands of rows on the pool for a large pattern, they are the sums any order of
  // additions in doubles gives.
  const uint32_t bands = row_bands(uint64_t(pat.width) * pat.height, pat.height);
  const uint32_t per_band = (pat.height + bands - 1) / bands;
  // On the stack: the coarse pass prepares a thousand small patterns a search.
  uint64_t band_sums[6 * kMaxRowBands];
  std::fill_n(band_sums, 6 * bands, uint64_t(0));
  parallel_for(bands, [&](size_t band) {
    uint64_t* s = band_sums + 6 * band;
    uint64_t* q = s + 3;
    for (uint32_t j = uint32_t(band) * per_band; j < std::min(pat.height, uint32_t(band + 1) * per_band); ++j) {
      const uint8_t* r = pat.row(j);
      int16_t* wrow = pp.wide.data() + padded * j;
      for (uint32_t i = 0; i < pat.width; ++i) {
        for (int c = 0; c < 3; ++c) {
          const uint32_t v = r[3 * i + c];
          s[c] += v;
          q[c] += v * v;
          wrow[3 * i + c] = int16_t(v);
        }
      }
    }
  });
  uint64_t sums[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
  for (int c = 0; c < 3; ++c) {
    for (uint32_t band = 0; band < bands; ++band) {
      sums[c] += band_sums[6 * band + c];
      squares[c] += band_sums[6 * band + 3 + c];
    }
  }
  pp.view = statistics_view(pat.width, pat.height, sums, squares);
  pp.view.wide = pp.wide.data();
}

PatternView statistics_view(uint32_t w, uint32_t h, const uint64_t sums[3],
                            const uint64_t squares[3]) {
  PatternView p;
  p.w = w;
  p.h = h;
  p.row_len = size_t(w) * 3;
  p.padded = (p.row_len + 15) / 16 * 16;
  p.n = double(w) * double(h);
  double sp[3], qp[3];
  for (int c = 0; c < 3; ++c) {
    sp[c] = double(sums[c]);
    qp[c] = double(squares[c]);
  }
  double dp2 = 0;
  for (int c = 0; c < 3; ++c) dp2 += std::max(0.0, qp[c] - sp[c] * sp[c] / p.n);
  p.dp = std::sqrt(dp2);
  for (int c = 0; c < 3; ++c) p.mean_p[c] = sp[c] / p.n;
  // Each 16 bytes of a row add at most 4 * 255 * 255 to a 32-bit lane; a lane holds less than 2^32.
  const uint64_t blocks_per_row = std::max<uint64_t>(1, p.padded / 16);
  p.rows_per_flush = uint32_t(std::clamp<uint64_t>(16000 / blocks_per_row, 1, 1u << 20));
  return p;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return yes;
}

uint32_t band_count(uint32_t rows, uint32_t least) {
  const size_t width = parallel_width();
  const size_t fine = std::min<size_t>(width * 16, rows / std::max<uint32_t>(1, least));
  return uint32_t(std::max<size_t>(1, std::min<size_t>(rows, std::max(width * 4, fine))));
}

void count_work(uint64_t work) { g_work_done.fetch_add(work, std::memory_order_relaxed); }

}  // namespace detail

namespace {

using detail::band_count;
using detail::block_grid;
using detail::box_means;
using detail::CoarseHaystacks;
using detail::CoarseScratch;
using detail::coarse_scratch;
using detail::count_work;
using detail::has_avx2;
using detail::has_avx512;
using detail::KeptScratch;
using detail::kParallelWork;
using detail::prepare;
using detail::release_if_large;
using detail::PreparedPattern;
using detail::screen_offsets;
using detail::screenable;

// `map` sized for pattern `p` on `hay`, every score 0, and whether any score is left to compute:
// none when the pattern is empty or larger than the haystack (the map stays empty, no rows) or flat
// (its scores stay 0).
bool sized_map(const RgbImage& hay, const detail::PatternView& p, ScoreMap& map) {
  if (p.w == 0 || p.h == 0 || p.w > hay.width || p.h > hay.height) return false;
  map.width = hay.width - p.w + 1;
  map.height = hay.height - p.h + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  return !(p.dp < 1e-6);
}

// The score map of a pattern prepared once for many haystacks (the check windows of one search).
ScoreMap score_map(const RgbImage& hay, const PreparedPattern& prepared) {
  ScoreMap map;
  const detail::PatternView& p = prepared.view;
  if (!sized_map(hay, p, map)) return map;
  const uint64_t work = uint64_t(p.row_len) * p.h * map.width * map.height;
  count_work(work);
  const uint32_t bands = work < kParallelWork ? 1 : band_count(map.height, 4 * p.h);
  const uint32_t per_band = (map.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band;
    const uint32_t y1 = std::min(map.height, y0 + per_band);
    if (y0 >= y1) return;
    thread_local std::vector<uint64_t> col_s, col_q;
    col_s.resize(size_t(hay.width) * 3);
    col_q.resize(size_t(hay.width) * 3);
    detail::BandJob job{hay.pixels.data(), hay.pixels.size(), hay.width, map.scores.data(),
                        map.width, y0, y1, col_s.data(), col_q.data()};
    if (has_avx2()) {
      detail::score_band_avx2(p, job);
    } else {
      detail::score_band(p, job);
    }
  });
  return map;
}


}  // namespace

uint64_t search_work_done() { return g_work_done.load(std::memory_order_relaxed); }

ScoreMap ncc_score_map(const RgbImage& hay, const RgbImage& pat) {
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return ScoreMap();
  return score_map(hay, prepare(pat));
}
namespace {

// The pattern as its most common colour and rectangles of one colour each covering every pixel
// of another colour (see detail::RectTerm): rows cut into runs of one colour, a run merged into
// the rectangle above it when that one ends in the row above with the same columns and colour.
struct RectPattern {
  int32_t background[3] = {0, 0, 0};
  struct Rect {
    uint32_t x0, y0, x1, y1;  // x1 and y1 excluded
    int32_t delta[3];
  };
  std::vector<Rect> rects;
  // Lookups per position: four per rectangle channel whose delta is not 0, one for a lone pixel's.
  size_t cost = 0;
};

uint32_t colour_at(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Empty when the pattern costs more than `max_cost` lookups per position, or when one of its
// rectangles could sum to 2^31 or more in a channel.
std::optional<RectPattern> as_rectangles(const RgbImage& pat, size_t max_cost) {
  if (pat.empty() || uint64_t(pat.width) * pat.height * 255 >= (uint64_t(1) << 31)) return std::nullopt;
  // The background is the most common colour of at most 1024 pixels spread over the pattern: any
  // colour gives the same sums, and a textured pattern (most of the patterns asked for) is turned
  // down within its first rows, so it should cost next to nothing.
  std::unordered_map<uint32_t, uint32_t> counts;
  uint32_t best = 0, best_count = 0;
  const size_t pixels = size_t(pat.width) * pat.height, step = std::max<size_t>(1, pixels / 1024);
  for (size_t i = 0; i < pixels * 3; i += step * 3) {
    const uint32_t c = colour_at(&pat.pixels[i]);
    const uint32_t k = ++counts[c];
    // The first colour to reach the highest count wins: the form does not depend on the map's order.
    if (k > best_count) {
      best = c;
      best_count = k;
    }
  }
  RectPattern rp;
  rp.background[0] = int32_t(best >> 16);
  rp.background[1] = int32_t((best >> 8) & 0xff);
  rp.background[2] = int32_t(best & 0xff);
  // Indices of the rectangles ending in the row above, in column order.
  std::vector<size_t> open, next_open;
  for (uint32_t y = 0; y < pat.height; ++y) {
    const uint8_t* r = pat.row(y);
    next_open.clear();
    size_t o = 0;
    for (uint32_t x = 0; x < pat.width;) {
      const uint32_t c = colour_at(r + 3 * size_t(x));
      uint32_t e = x + 1;
      while (e < pat.width && colour_at(r + 3 * size_t(e)) == c) ++e;
      if (c != best) {
        while (o < open.size() && rp.rects[open[o]].x0 < x) ++o;
        RectPattern::Rect* above = o < open.size() ? &rp.rects[open[o]] : nullptr;
        const int32_t d[3] = {int32_t(c >> 16) - rp.background[0],
                              int32_t((c >> 8) & 0xff) - rp.background[1],
                              int32_t(c & 0xff) - rp.background[2]};
        const size_t channels = size_t(d[0] != 0) + size_t(d[1] != 0) + size_t(d[2] != 0);
        if (above && above->x0 == x && above->x1 == e && above->delta[0] == d[0] &&
            above->delta[1] == d[1] && above->delta[2] == d[2]) {
          // A lone pixel grown into a strip: its lookups go from one to four.
          if (above->x1 == above->x0 + 1 && above->y1 == above->y0 + 1) rp.cost += 3 * channels;
          above->y1 = y + 1;
          next_open.push_back(open[o]);
        } else {
          rp.cost += (e == x + 1 ? 1 : 4) * channels;
          rp.rects.push_back({x, y, e, y + 1, {d[0], d[1], d[2]}});
          next_open.push_back(rp.rects.size() - 1);
        }
        if (rp.cost > max_cost) return std::nullopt;
      }
      x = e;
    }
    open.swap(next_open);
  }
  return rp;
}

// The rectangle form's tables of one haystack: per channel its summed-area table and its plane.
struct RectTables {
  std::vector<uint32_t> sat[3];
  std::vector<uint8_t> plane[3];
};

// Per channel the haystack's plane and its summed-area table, (W + 1) x (H + 1) entries modulo
// 2^32: rows summed in parallel bands, then columns in parallel strips.
void channel_tables(const RgbImage& hay, std::vector<uint32_t> (&sat)[3], std::vector<uint8_t> (&plane)[3]) {
  const size_t sw = size_t(hay.width) + 1, sh = size_t(hay.height) + 1;
  // Every entry is written below (row 0 and column 0 with zeros), so kept tables are not cleared.
  for (auto& t : sat) {
    t.resize(sw * sh);
    std::fill(t.begin(), t.begin() + sw, 0u);
  }
  // Room for the vector steps of the lone pixels' sums past a row's end (see detail::RectJob).
  for (auto& p : plane) p.resize(size_t(hay.width) * hay.height + detail::kPlanePad);
  const uint32_t bands = band_count(hay.height, 16);
  const uint32_t per_band = (hay.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band, y1 = std::min(hay.height, y0 + per_band);
    for (uint32_t y = y0; y < y1; ++y) {
      const uint8_t* r = hay.row(y);
      uint32_t* out[3] = {sat[0].data() + (y + 1) * sw, sat[1].data() + (y + 1) * sw,
                          sat[2].data() + (y + 1) * sw};
      uint8_t* pl[3] = {plane[0].data() + size_t(y) * hay.width, plane[1].data() + size_t(y) * hay.width,
                        plane[2].data() + size_t(y) * hay.width};
      uint32_t acc[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c) out[c][0] = 0;
      for (uint32_t x = 0; x < hay.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          acc[c] += r[3 * x + c];
          out[c][x + 1] = acc[c];
          pl[c][x] = r[3 * x + c];
        }
      }
    }
  });
  const size_t strips = std::min<size_t>(sw / 64 + 1, parallel_width() * 4);
  const size_t per_strip = (sw + strips - 1) / strips;
  parallel_for(strips * 3, [&](size_t t) {
    std::vector<uint32_t>& table = sat[t % 3];
    const size_t x0 = (t / 3) * per_strip, x1 = std::min(sw, x0 + per_strip);
    for (size_t y = 2; y < sh; ++y) {
      uint32_t* row = table.data() + y * sw;
      const uint32_t* above = row - sw;
      for (size_t x = x0; x < x1; ++x) row[x] += above[x];
    }
  });
}

// The score map of the whole haystack from the rectangle form: the same entries as score_map.
ScoreMap rect_score_map(const RgbImage& hay, const PreparedPattern& prepared, const RectPattern& rp) {
  ScoreMap map;
  const detail::PatternView& p = prepared.view;
  if (!sized_map(hay, p, map)) return map;
  // About 31 MB at 1920 x 1080, kept for the next search (see KeptScratch). The workers reach
  // them through references.
  static KeptScratch<RectTables> kept;
  KeptScratch<RectTables>::Lease tables = kept.take();
  std::vector<uint32_t> (&sat)[3] = (*tables).sat;
  std::vector<uint8_t> (&plane)[3] = (*tables).plane;
  channel_tables(hay, sat, plane);
  const uint32_t sw = hay.width + 1;
  // The rectangles by their difference from the background (see detail::RectGroup), each group
  // holding fewer than 2^32 / 255 pixels so that its 32-bit sum is exact; the lone pixels apart.
  std::vector<detail::RectTerm> by_delta[511];
  uint64_t filled[511] = {};
  std::vector<detail::RectTerm> terms;
  std::vector<detail::RectGroup> groups;
  std::vector<detail::PixelTerm> pixels;
  auto close_group = [&](int k) {
    if (by_delta[k].empty()) return;
    groups.push_back({terms.size(), terms.size() + by_delta[k].size(), double(k - 255)});
    terms.insert(terms.end(), by_delta[k].begin(), by_delta[k].end());
    by_delta[k].clear();
    filled[k] = 0;
  };
  for (const RectPattern::Rect& r : rp.rects) {
    const bool pixel = r.x1 == r.x0 + 1 && r.y1 == r.y0 + 1;
    const uint64_t area = uint64_t(r.x1 - r.x0) * (r.y1 - r.y0);
    for (uint32_t c = 0; c < 3; ++c) {
      if (r.delta[c] == 0) continue;
      if (pixel) {
        pixels.push_back({r.y0 * hay.width + r.x0, c, r.delta[c]});
        continue;
      }
      const int k = r.delta[c] + 255;
      if ((filled[k] + area) * 255 >= (uint64_t(1) << 32)) close_group(k);
      filled[k] += area;
      by_delta[k].push_back({r.y0 * sw + r.x0, r.y0 * sw + r.x1, r.y1 * sw + r.x0, r.y1 * sw + r.x1, c});
    }
  }
  for (int k = 0; k < 511; ++k) close_group(k);
  count_work(uint64_t(map.width) * map.height * rp.cost);
  const uint64_t work = uint64_t(map.width) * map.height * (rp.cost + 16);
  const uint32_t bands = work < kParallelWork ? 1 : band_count(map.height, 4 * p.h);
  const uint32_t per_band = (map.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band;
    const uint32_t y1 = std::min(map.height, y0 + per_band);
    if (y0 >= y1) return;
    thread_local std::vector<uint64_t> col_s, col_q;
    thread_local std::vector<double> cross;
    thread_local std::vector<uint32_t> group_sum;
    thread_local std::vector<int32_t> pixel_sum;
    col_s.resize(size_t(hay.width) * 3);
    col_q.resize(size_t(hay.width) * 3);
    cross.resize(map.width);
    group_sum.resize(map.width);
    pixel_sum.resize(map.width + 16);
    detail::RectJob job;
    job.hay = hay.pixels.data();
    job.W = hay.width;
    for (int c = 0; c < 3; ++c) {
      job.sat[c] = sat[c].data();
      job.plane[c] = plane[c].data();
      job.background[c] = double(rp.background[c]);
    }
    job.terms = terms.data();
    job.groups = groups.data();
    job.group_count = groups.size();
    job.pixels = pixels.data();
    job.pixel_count = pixels.size();
    job.scores = map.scores.data();
    job.map_w = map.width;
    job.y_begin = y0;
    job.y_end = y1;
    job.cross = cross.data();
    job.group_sum = group_sum.data();
    job.pixel_sum = pixel_sum.data();
    job.col_s = col_s.data();
    job.col_q = col_q.data();
    if (has_avx2()) {
      detail::rect_band_avx2(p, job);
    } else {
      detail::rect_band(p, job);
    }
  });
  return map;
}

// The full score map of the whole haystack, the cheaper way: a pattern made of few rectangles of
// one colour (outlines, empty fields and panels) costs a few table lookups per position, whatever
// its size; any other pattern is summed directly. Both give the same entries.
ScoreMap full_score_map(const RgbImage& hay, const RgbImage& pat) {
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return ScoreMap();
  // A rectangle channel costs four lookups and a multiply-add (a lone pixel's one) where the
  // direct sum costs one multiply-add per pattern byte, sixteen to a vector.
  const size_t direct_cost = size_t(pat.width) * pat.height * 3 / 16;
  if (std::optional<RectPattern> rp = as_rectangles(pat, direct_cost)) {
    return rect_score_map(hay, prepare(pat), *rp);
  }
  return score_map(hay, prepare(pat));
}

// Per first row y of `starts` (ascending), the sums of the h rows from y of every byte of a
// haystack row and of their squares (row_len = W * 3 entries each per start), as a band of the
// score map starts its running column sums: one pass down the haystack in strips of columns, a
// task each on the pool, instead of h rows summed again for every band.
class BandStartSums {
 public:
  BandStartSums(const RgbImage& hay, uint32_t h, std::vector<uint32_t> starts)
      : hay_(hay), h_(h), starts_(std::move(starts)), row_len_(size_t(hay.width) * 3) {
    s_.resize(starts_.size() * row_len_);
    q_.resize(starts_.size() * row_len_);
    strips_ = starts_.empty() ? 0 : std::min<size_t>(parallel_width() * 4, row_len_ / 64 + 1);
    per_strip_ = strips_ == 0 ? 0 : (row_len_ + strips_ - 1) / strips_;
  }

  size_t tasks() const { return strips_; }

  void run(size_t t) {
    const size_t k0 = t * per_strip_, k1 = std::min(row_len_, k0 + per_strip_);
    if (k0 >= k1) return;
    const uint32_t last = starts_.back() + h_;  // rows read
    thread_local std::vector<uint64_t> s, q;
    s.assign(k1 - k0, 0);
    q.assign(k1 - k0, 0);
    size_t next = 0;
    for (uint32_t y = 0; y < last && next < starts_.size(); ++y) {
      const uint8_t* in = hay_.row(y) + k0;
      for (size_t k = 0; k < k1 - k0; ++k) {
        s[k] += in[k];
        q[k] += uint64_t(in[k]) * in[k];
      }
      if (y >= h_) {
        const uint8_t* out = hay_.row(y - h_) + k0;
        for (size_t k = 0; k < k1 - k0; ++k) {
          s[k] -= out[k];
          q[k] -= uint64_t(out[k]) * out[k];
        }
      }
      // The window now holds rows y - h + 1 .. y.
      while (next < starts_.size() && y + 1 >= h_ && starts_[next] == y + 1 - h_) {
        std::copy(s.begin(), s.end(), s_.begin() + next * row_len_ + k0);
        std::copy(q.begin(), q.end(), q_.begin() + next * row_len_ + k0);
        ++next;
      }
    }
  }

  const std::vector<uint32_t>& starts() const { return starts_; }
  // The sums of the band starting at starts()[b].
  const uint64_t* sums(size_t b) const { return s_.data() + b * row_len_; }
  const uint64_t* squares(size_t b) const { return q_.data() + b * row_len_; }

 private:
  const RgbImage& hay_;
  uint32_t h_;
  std::vector<uint32_t> starts_;
  size_t row_len_, strips_ = 0, per_strip_ = 0;
  std::vector<uint64_t> s_, q_;
};

// The score map of the whole haystack with every cross sum from the Fourier transforms (see
// fft_cross.h): the same entries as score_map. Empty (no rows) when the transforms cannot promise
// exact sums for these sizes and values.
ScoreMap transformed_score_map(const RgbImage& hay, const RgbImage& pat) {
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return ScoreMap();
  const uint32_t map_h = hay.height - pat.height + 1;
  const uint32_t bands = band_count(map_h, 8);
  const uint32_t per_band = (map_h + bands - 1) / bands;
  std::vector<uint32_t> band_starts;
  for (uint32_t y = 0; y < map_h; y += per_band) band_starts.push_back(y);
  // The window statistics need no cross sums: their pass fills the pool beside the transforms.
  BandStartSums start_sums(hay, pat.height, std::move(band_starts));
  detail::FftCross cross;
  if (!detail::fft_cross(hay, pat, cross,
                         {start_sums.tasks(), [&](size_t t) { start_sums.run(t); }})) {
    return ScoreMap();
  }
  // The pattern's statistics from the sums the transforms took (no pass of their own); a flat
  // pattern scores 0 everywhere, as in score_map.
  const detail::PatternView p =
      detail::statistics_view(pat.width, pat.height, cross.sums, cross.squares);
  ScoreMap map;
  if (!sized_map(hay, p, map)) return map;
  count_work(detail::fft_cross_work(hay.width, hay.height, p.w, p.h));
  const std::vector<uint32_t>& starts = start_sums.starts();
  parallel_for(starts.size(), [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band;
    const uint32_t y1 = std::min(map.height, y0 + per_band);
    if (y0 >= y1) return;
    thread_local std::vector<uint64_t> col_s, col_q;
    col_s.resize(size_t(hay.width) * 3);
    col_q.resize(size_t(hay.width) * 3);
    detail::KnownCrossJob job;
    job.band = {hay.pixels.data(), hay.pixels.size(), hay.width, map.scores.data(),
                map.width, y0, y1, col_s.data(), col_q.data()};
    job.centred = cross.centred.data();
    for (int c = 0; c < 3; ++c) job.centre[c] = cross.centre[c];
    job.start_s = start_sums.sums(b);
    job.start_q = start_sums.squares(b);
    if (has_avx2()) {
      detail::known_cross_band_avx2(p, job);
    } else {
      detail::known_cross_band(p, job);
    }
  });
  return map;
}

}  // namespace


namespace {

// Whether no 8-neighbour of (c, r) scores strictly more than s.
bool is_peak(const ScoreMap& map, uint32_t c, uint32_t r, float s) {
  for (int dy = -1; dy <= 1; ++dy) {
    const int64_t yy = int64_t(r) + dy;
    if (yy < 0 || yy >= int64_t(map.height)) continue;
    for (int dx = -1; dx <= 1; ++dx) {
      const int64_t xx = int64_t(c) + dx;
      if ((dx == 0 && dy == 0) || xx < 0 || xx >= int64_t(map.width)) continue;
      if (map.at(uint32_t(xx), uint32_t(yy)) > s) return false;
    }
  }
  return true;
}

constexpr uint32_t kRun = 8;

// Which of the kRun scores from p reach t, one bit each (NaN does not, as in the scalar test).
uint32_t at_least(const float* p, float t) {
  const __m128 tv = _mm_set1_ps(t);
  return uint32_t(_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p), tv)) |
                  (_mm_movemask_ps(_mm_cmpge_ps(_mm_loadu_ps(p + 4), tv)) << 4));
}

}  // namespace

std::vector<TemplateMatch> find_peaks(const ScoreMap& map, uint32_t w, uint32_t h,
                                      float threshold, uint32_t offset_x, uint32_t offset_y,
                                      float scale) {
  // Most entries are below the threshold (a whole haystack's map holds millions): they are tested
  // eight at a time, and only those at or above it are looked at one by one; a large map's rows
  // in bands on the pool, the bands' peaks one after the other.
  const size_t entries = size_t(map.width) * map.height;
  const size_t bands = entries < (size_t(1) << 18) ? 1 : std::min<size_t>(map.height, parallel_width() * 4);
  const uint32_t per_band = uint32_t((map.height + bands - 1) / bands);
  std::vector<std::vector<TemplateMatch>> found(bands);
  parallel_for(bands, [&](size_t band) {
    std::vector<TemplateMatch>& hits = found[band];
    const uint32_t r0 = uint32_t(band) * per_band, r1 = std::min(map.height, r0 + per_band);
    for (uint32_t r = r0; r < r1; ++r) {
      const float* row = map.scores.data() + size_t(r) * map.width;
      for (uint32_t c0 = 0; c0 < map.width; c0 += kRun) {
        uint32_t above = 0;
        if (c0 + kRun <= map.width) {
          above = at_least(row + c0, threshold);
        } else {
          for (uint32_t c = c0; c < map.width; ++c) above |= uint32_t(row[c] >= threshold) << (c - c0);
        }
        for (; above != 0; above &= above - 1) {
          const uint32_t c = c0 + uint32_t(std::countr_zero(above));
          const float s = row[c];
          if (!is_peak(map, c, r, s)) continue;
          hits.push_back({int32_t(std::min<int64_t>(int64_t(offset_x) + c, INT32_MAX)),
                          int32_t(std::min<int64_t>(int64_t(offset_y) + r, INT32_MAX)), w, h, s,
                          scale});
        }
      }
    }
  });
  std::vector<TemplateMatch> hits = std::move(found[0]);
  for (size_t band = 1; band < bands; ++band) hits.insert(hits.end(), found[band].begin(), found[band].end());
  return hits;
}

namespace detail {

void entries_at(const ScoreMap& map, const uint32_t* at, size_t n, uint32_t w, uint32_t h, float threshold,
                bool peaks_only, std::vector<TemplateMatch>& hits) {
  hits.clear();
  for (size_t k = 0; k < n; ++k) {
    const uint32_t c = at[k] % map.width, r = at[k] / map.width;
    const float s = map.scores[at[k]];
    if (s >= threshold && (!peaks_only || is_peak(map, c, r, s))) hits.push_back({int32_t(c), int32_t(r), w, h, s, 1.0f});
  }
}

}  // namespace detail

namespace {

// What the check windows of one search share: the pattern's rows in the order they are summed
// (most variation first, so the bound on what is still to come falls fast) and, per group of
// rows, the pattern's remaining variation and its channel sums over the rows done; per row its
// channel means less the pattern's, and per group the variation of the remaining rows about
// their own means (see detail::CheckJob).
struct CheckPlan {
  std::vector<uint32_t> order, group_end;
  std::vector<double> rest_energy, done_sum;
  std::vector<double> row_dev, rest_residual, done_dev;
  double dev_all[3] = {0, 0, 0}, dev_abs_max[3] = {0, 0, 0};
};

CheckPlan check_plan(const RgbImage& pat, const detail::PatternView& p) {
  CheckPlan plan;
  std::vector<double> energy(pat.height, 0.0), residual(pat.height, 0.0);
  std::vector<uint64_t> sums(size_t(pat.height) * 3, 0);
  plan.row_dev.resize(size_t(pat.height) * 3);
  // Rows apart from each other, by bands on the pool for a large pattern.
  const uint32_t bands = detail::row_bands(uint64_t(pat.width) * pat.height, pat.height);
  const uint32_t per_band = (pat.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t band) {
    for (uint32_t j = uint32_t(band) * per_band; j < std::min(pat.height, uint32_t(band + 1) * per_band); ++j) {
      const uint8_t* r = pat.row(j);
      uint64_t squares[3] = {0, 0, 0};
      for (uint32_t i = 0; i < pat.width; ++i) {
        for (int c = 0; c < 3; ++c) {
          const double d = double(r[3 * i + c]) - p.mean_p[c];
          energy[j] += d * d;
          sums[3 * size_t(j) + c] += r[3 * i + c];
          squares[c] += uint64_t(r[3 * i + c]) * r[3 * i + c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        const double s = double(sums[3 * size_t(j) + c]);
        residual[j] += std::max(0.0, double(squares[c]) - s * s / double(pat.width));
        plan.row_dev[3 * size_t(j) + c] = s / double(pat.width) - p.mean_p[c];
      }
    }
  });
  for (uint32_t j = 0; j < pat.height; ++j) {
    for (int c = 0; c < 3; ++c) {
      plan.dev_all[c] += plan.row_dev[3 * size_t(j) + c];
      plan.dev_abs_max[c] = std::max(plan.dev_abs_max[c], std::fabs(plan.row_dev[3 * size_t(j) + c]));
    }
  }
  plan.order.resize(pat.height);
  for (uint32_t j = 0; j < pat.height; ++j) plan.order[j] = j;
  std::stable_sort(plan.order.begin(), plan.order.end(),
                   [&](uint32_t a, uint32_t b) { return energy[a] > energy[b]; });
  // A bound costs a few dozen operations: each group sums at least about 1,500 bytes first.
  const uint32_t per_group = uint32_t(std::max<size_t>(1, (1536 + p.row_len - 1) / p.row_len));
  uint64_t done[3] = {0, 0, 0};
  double dev_done[3] = {0, 0, 0};
  for (uint32_t k = 0; k < pat.height;) {
    const uint32_t end = std::min(pat.height, k + per_group);
    for (; k < end; ++k) {
      for (int c = 0; c < 3; ++c) {
        done[c] += sums[3 * size_t(plan.order[k]) + c];
        dev_done[c] += plan.row_dev[3 * size_t(plan.order[k]) + c];
      }
    }
    for (int c = 0; c < 3; ++c) plan.done_dev.push_back(dev_done[c]);
    plan.group_end.push_back(end);
    for (int c = 0; c < 3; ++c) plan.done_sum.push_back(double(done[c]));
  }
  // Per group what its later rows still hold, each summed from its group on (a row per group in a
  // wide pattern: quadratic in the rows, so by bands of groups on the pool).
  const size_t groups = plan.group_end.size();
  plan.rest_energy.resize(groups);
  plan.rest_residual.resize(groups);
  const size_t group_bands = detail::row_bands(uint64_t(groups) * pat.height, groups);
  const size_t per_group_band = (groups + group_bands - 1) / group_bands;
  parallel_for(group_bands, [&](size_t band) {
    for (size_t g = band * per_group_band; g < std::min(groups, (band + 1) * per_group_band); ++g) {
      double rest = 0, rest_res = 0;
      for (uint32_t m = plan.group_end[g]; m < pat.height; ++m) {
        rest += energy[plan.order[m]];
        rest_res += residual[plan.order[m]];
      }
      // Rounded up past any rounding of the sums.
      plan.rest_energy[g] = rest * (1.0 + 1e-9) + 1e-9;
      plan.rest_residual[g] = rest_res * (1.0 + 1e-9) + 1e-9;
    }
  });
  return plan;
}

// The channel sums of the w pixels from `b` and of their squares, added to s and q: 48 bytes (16
// pixels, each byte's channel fixed by its place in them) at a time in vectors, exact.
void pixel_sums(const uint8_t* b, uint32_t w, uint64_t s[3], uint64_t q[3]) {
  const __m128i zero = _mm_setzero_si128();
  const size_t bytes = size_t(w) * 3, whole = bytes - bytes % 48;
  size_t k = 0;
  while (k < whole) {
    // 128 chunks keep the 16-bit sums exact, two of them added together too (2 * 128 * 255), and
    // the 32-bit squares.
    __m128i as[6], aq[12];
    for (auto& v : as) v = zero;
    for (auto& v : aq) v = zero;
    const size_t end = std::min(whole, k + size_t(48) * 128);
    for (; k < end; k += 48) {
      for (int v = 0; v < 3; ++v) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k + 16 * v));
        const __m128i lo = _mm_unpacklo_epi8(x, zero), hi = _mm_unpackhi_epi8(x, zero);
        as[2 * v] = _mm_add_epi16(as[2 * v], lo);
        as[2 * v + 1] = _mm_add_epi16(as[2 * v + 1], hi);
        const __m128i sl = _mm_mullo_epi16(lo, lo), sh = _mm_mullo_epi16(hi, hi);
        aq[4 * v] = _mm_add_epi32(aq[4 * v], _mm_unpacklo_epi16(sl, zero));
        aq[4 * v + 1] = _mm_add_epi32(aq[4 * v + 1], _mm_unpackhi_epi16(sl, zero));
        aq[4 * v + 2] = _mm_add_epi32(aq[4 * v + 2], _mm_unpacklo_epi16(sh, zero));
        aq[4 * v + 3] = _mm_add_epi32(aq[4 * v + 3], _mm_unpackhi_epi16(sh, zero));
      }
    }
    // The sums of bytes 24 apart share their channel: added in the vectors, half as many are left
    // to add one by one.
    alignas(16) uint16_t ls[24];
    alignas(16) uint32_t lq[24];
    for (int v = 0; v < 3; ++v) {
      _mm_store_si128(reinterpret_cast<__m128i*>(ls + 8 * v), _mm_add_epi16(as[v], as[v + 3]));
    }
    for (int v = 0; v < 6; ++v) {
      _mm_store_si128(reinterpret_cast<__m128i*>(lq + 4 * v), _mm_add_epi32(aq[v], aq[v + 6]));
    }
    for (int i = 0; i < 24; i += 3) {
      for (int c = 0; c < 3; ++c) {
        s[c] += ls[i + c];
        q[c] += lq[i + c];
      }
    }
  }
  for (; k < bytes; ++k) {
    s[k % 3] += b[k];
    q[k % 3] += uint64_t(b[k]) * b[k];
  }
}

// The exact score map of the check window of w x h haystack pixels at (x0, y0), from
// detail::check_window: entries that cannot reach `threshold` may hold less than their score. The
// multiply-adds it took are added to `work`.
ScoreMap check_map(const RgbImage& hay, const detail::PatternView& p, const CheckPlan& plan,
                   uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, float threshold,
                   uint64_t& work) {
  ScoreMap map;
  map.width = w - p.w + 1;
  map.height = h - p.h + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  if (p.dp >= 1e-6) {
    thread_local std::vector<uint64_t> row_s, row_q;
    row_s.resize(size_t(h) * map.width * 3);
    row_q.resize(size_t(h) * map.width * 3);
    // The window's rows lie a haystack row apart, each on a page of its own, where the processor
    // does not fetch ahead: asked for several rows ahead (about 8 KB, well inside the first-level
    // cache), they arrive side by side instead of one miss after another.
    const size_t span = size_t(w) * 3;
    const uint32_t ahead = uint32_t(std::clamp<size_t>(8192 / span, 1, h));
    auto fetch = [&](uint32_t r) {
      const char* row = reinterpret_cast<const char*>(hay.row(y0 + r) + size_t(x0) * 3);
      for (size_t k = 0; k < span; k += 64) _mm_prefetch(row + k, _MM_HINT_T0);
      _mm_prefetch(row + span - 1, _MM_HINT_T0);
    };
    for (uint32_t r = 0; r < ahead; ++r) fetch(r);
    for (uint32_t r = 0; r < h; ++r) {
      if (r + ahead < h) fetch(r + ahead);
      const uint8_t* px = hay.row(y0 + r) + size_t(x0) * 3;
      uint64_t s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
      pixel_sums(px, p.w, s, q);
      for (uint32_t x = 0; x < map.width; ++x) {
        for (int c = 0; c < 3; ++c) {
          if (x > 0) {
            const uint64_t in = px[3 * (x + p.w - 1) + c], out = px[3 * (x - 1) + c];
            s[c] += in - out;
            q[c] += in * in - out * out;
          }
          row_s[(size_t(r) * map.width + x) * 3 + c] = s[c];
          row_q[(size_t(r) * map.width + x) * 3 + c] = q[c];
        }
      }
    }
    detail::CheckJob job;
    job.hay = hay.row(y0) + size_t(x0) * 3;
    job.hay_end = hay.pixels.data() + hay.pixels.size();
    job.stride = size_t(hay.width) * 3;
    job.map_w = map.width;
    job.map_h = map.height;
    job.order = plan.order.data();
    job.group_end = plan.group_end.data();
    job.rest_energy = plan.rest_energy.data();
    job.done_sum = plan.done_sum.data();
    // Rows of 512 pixels and more take the split bound (see detail::CheckJob): below that, the few
    // operations it adds a row cost more than the rows it saves.
    if (p.row_len >= 1536) {
      job.row_dev = plan.row_dev.data();
      job.rest_residual = plan.rest_residual.data();
      job.done_dev = plan.done_dev.data();
      for (int c = 0; c < 3; ++c) {
        job.dev_all[c] = plan.dev_all[c];
        job.dev_abs_max[c] = plan.dev_abs_max[c];
      }
    }
    job.groups = plan.group_end.size();
    job.row_s = row_s.data();
    job.row_q = row_q.data();
    job.threshold = double(threshold);
    job.scores = map.scores.data();
    if (has_avx512()) {
      detail::check_window_avx512(p, job);
    } else if (has_avx2()) {
      detail::check_window_avx2(p, job);
    } else {
      detail::check_window(p, job);
    }
    count_work(job.rows_done * p.row_len);
    work += job.rows_done * p.row_len;
  }
  return map;
}

// The same window's entries read from the whole haystack's exact map: every entry that reaches the
// threshold has the bits check_map gives it, and the others stay below it, so the window's peaks
// and the climb from them are the same.
ScoreMap window_of(const ScoreMap& whole, const detail::PatternView& p, uint32_t x0, uint32_t y0,
                   uint32_t w, uint32_t h) {
  ScoreMap map;
  map.width = w - p.w + 1;
  map.height = h - p.h + 1;
  map.scores.resize(size_t(map.width) * map.height);
  for (uint32_t y = 0; y < map.height; ++y) {
    const float* from = whole.scores.data() + size_t(y0 + y) * whole.width + x0;
    std::copy(from, from + map.width, map.scores.data() + size_t(y) * map.width);
  }
  return map;
}

// The hits of the check window of w x h haystack pixels at (x0, y0): the peaks of its exact score
// map that are peaks of the whole haystack's map. A peak on an edge of the window that is not an
// edge of the haystack has neighbours the window did not score: from there the search climbs to
// the best of each place's neighbours until none is better, so that it answers the peak of the
// whole map (which another window may find too) instead of the slope of a better one. The scores
// come from `whole` when it is not null (the haystack's exact map), else from check_map, whose
// multiply-adds are added to `work`.
std::vector<TemplateMatch> check_place(const RgbImage& hay, const detail::PatternView& p,
                                       const CheckPlan& plan, uint32_t x0, uint32_t y0, uint32_t w,
                                       uint32_t h, float threshold, float scale,
                                       const ScoreMap* whole, uint64_t& work) {
  auto scores = [&](uint32_t wx, uint32_t wy, uint32_t ww, uint32_t wh, float t) {
    return whole != nullptr ? window_of(*whole, p, wx, wy, ww, wh)
                            : check_map(hay, p, plan, wx, wy, ww, wh, t, work);
  };
  const ScoreMap map = scores(x0, y0, w, h, threshold);
  std::vector<TemplateMatch> hits = find_peaks(map, p.w, p.h, threshold, x0, y0, scale);
  const uint32_t last_x = hay.width - p.w, last_y = hay.height - p.h;
  auto inside = [&](uint32_t x, uint32_t y) {
    return (x > x0 || x == 0) && (x + 1 < x0 + map.width || x == last_x) && (y > y0 || y == 0) &&
           (y + 1 < y0 + map.height || y == last_y);
  };
  size_t kept = 0;
  for (TemplateMatch m : hits) {
    uint32_t x = uint32_t(m.x), y = uint32_t(m.y);
    float score = m.score;
    bool peak = inside(x, y);
    // Each step moves to a strictly better score, so the climb ends; the bound is a guard.
    for (int step = 0; !peak && step < 4096; ++step) {
      const uint32_t nx0 = x == 0 ? 0 : x - 1, ny0 = y == 0 ? 0 : y - 1;
      const uint32_t nx1 = std::min(last_x, x + 1), ny1 = std::min(last_y, y + 1);
      const ScoreMap around = scores(nx0, ny0, nx1 - nx0 + p.w, ny1 - ny0 + p.h, score);
      uint32_t bx = x, by = y;
      float best = score;
      for (uint32_t yy = ny0; yy <= ny1; ++yy) {
        for (uint32_t xx = nx0; xx <= nx1; ++xx) {
          const float v = around.at(xx - nx0, yy - ny0);
          if (v > best) {
            best = v;
            bx = xx;
            by = yy;
          }
        }
      }
      if (bx == x && by == y) {
        peak = true;
      } else {
        x = bx;
        y = by;
        score = best;
      }
    }
    if (!peak) continue;
    m.x = int32_t(x);
    m.y = int32_t(y);
    m.score = score;
    hits[kept++] = m;
  }
  hits.resize(kept);
  return hits;
}

// Numbered items at haystack corners, on a grid of cells of `cell_w` x `cell_h`, each cell a list:
// two items less than a cell apart on each axis lie in the same or neighbouring cells.
class CellGrid {
 public:
  CellGrid(uint32_t W, uint32_t H, uint32_t cell_w, uint32_t cell_h)
      : cell_w_(cell_w), cell_h_(cell_h), gw_(W / cell_w + 1), gh_(H / cell_h + 1), head_(gw_ * gh_, 0) {}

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

// The coarse places best first, in batches, each at least `reach + 1` away (on one axis) from
// every better one handed out: those lie inside its check window. The places are the lists of
// `per_offset` one after the other (offset k's entries in block units, turned here into haystack
// corners, those whose window does not fit the haystack dropped); ties keep that order.
// A search reads a few thousand places of up to a few hundred thousand, best first, so none is
// sorted whole: each place falls into one of kScoreBins bins by its score (the lists side by side
// on the pool, each chunk of lists counting its bins), and only the best bins, as many as hold a
// few thousand places, are gathered in list order and sorted bin by bin; the next bins follow only
// when the batches read past them. The corners near the places handed out are marked one bit a
// pixel.
class PlaceChooser {
 public:
  PlaceChooser(std::vector<std::vector<TemplateMatch>>& per_offset, uint32_t b, uint32_t sw, uint32_t sh,
               float scale, uint32_t W, uint32_t H, int32_t reach, detail::PlaceScratch& scratch)
      : per_offset_(per_offset),
        reach_(reach),
        scratch_(scratch),
        W_(W),
        H_(H) {
    const size_t lists = per_offset.size();
    chunks_ = std::max<size_t>(1, std::min(lists, parallel_width() * 4));
    per_chunk_ = (lists + chunks_ - 1) / chunks_;
    std::vector<std::vector<uint16_t>>& bins = scratch.bins;
    if (bins.size() < lists) bins.resize(lists);
    std::vector<uint32_t>& hist = scratch.hist;
    if (hist.size() < chunks_ * kScoreBins) hist.resize(chunks_ * kScoreBins);
    parallel_for(chunks_, [&](size_t chunk) {
      uint32_t* counts = hist.data() + chunk * kScoreBins;
      std::fill(counts, counts + kScoreBins, 0u);
      for (size_t k = chunk * per_chunk_; k < std::min(lists, (chunk + 1) * per_chunk_); ++k) {
        std::vector<TemplateMatch>& list = per_offset[k];
        const int64_t ax = (b - int64_t(k % b)) % b, ay = (b - int64_t(k / b)) % b;
        std::vector<uint16_t>& bk = bins[k];
        bk.resize(list.size());
        size_t kept = 0;
        for (const TemplateMatch& m : list) {
          const int64_t x = int64_t(b) * m.x - ax, y = int64_t(b) * m.y - ay;
          if (x < 0 || y < 0 || x + sw > W || y + sh > H) continue;
          const uint32_t bin = bin_of(m.score);
          bk[kept] = uint16_t(bin);
          ++counts[bin];
          list[kept++] = {int32_t(x), int32_t(y), sw, sh, m.score, scale};
        }
        list.resize(kept);
        bk.resize(kept);
      }
    });
    // Each bin's count over the chunks, in slices of bins on the pool: read bin by bin on one
    // thread the chunks' tables lie 16 KB apart.
    const size_t slices = std::min<size_t>(parallel_width(), kScoreBins / 256);
    const uint32_t per_slice = uint32_t((kScoreBins + slices - 1) / slices);
    parallel_for(slices, [&](size_t slice) {
      const uint32_t b0 = uint32_t(slice) * per_slice, b1 = std::min(kScoreBins, b0 + per_slice);
      std::fill(total_.begin() + b0, total_.begin() + b1, 0u);
      for (size_t chunk = 0; chunk < chunks_; ++chunk) {
        const uint32_t* counts = hist.data() + chunk * kScoreBins;
        for (uint32_t bin = b0; bin < b1; ++bin) total_[bin] += counts[bin];
      }
    });
    std::vector<uint64_t>& bits = scratch.near_bits;
    const size_t words = (size_t(W) * H + 63) / 64;
    if (bits.size() < words) bits.assign(words, 0);
  }

  PlaceChooser(const PlaceChooser&) = delete;
  PlaceChooser& operator=(const PlaceChooser&) = delete;

  // The near bits go back to 0 for the next search.
  ~PlaceChooser() {
    for (const auto& [x, y] : chosen_) mark_near(x, y, false);
  }

  // The next places, at most `limit`; none once every place is handed out or near one that was.
  std::vector<TemplateMatch> next(size_t limit) {
    std::vector<TemplateMatch> batch;
    while (batch.size() < limit) {
      if (read_ == gathered_count_ && !gather()) break;
      for (; read_ < gathered_count_ && batch.size() < limit; ++read_) {
        const TemplateMatch& c = scratch_.gathered[read_].m;
        if (is_near(c.x, c.y)) continue;
        mark_near(c.x, c.y, true);
        chosen_.push_back({c.x, c.y});
        batch.push_back(c);
      }
    }
    return batch;
  }

 private:
  // Whether (x, y) lies within `reach` (on both axes) of a place handed out.
  bool is_near(int32_t x, int32_t y) const {
    const size_t i = size_t(y) * W_ + size_t(x);
    return (scratch_.near_bits[i / 64] >> (i % 64)) & 1;
  }

  // Sets (or clears) the bits of the corners within `reach` of (x, y).
  void mark_near(int32_t x, int32_t y, bool on) {
    std::vector<uint64_t>& bits = scratch_.near_bits;
    const int32_t x0 = std::max(0, x - reach_), x1 = std::min(int32_t(W_) - 1, x + reach_);
    const int32_t y0 = std::max(0, y - reach_), y1 = std::min(int32_t(H_) - 1, y + reach_);
    for (int32_t yy = y0; yy <= y1; ++yy) {
      for (int32_t xx = x0; xx <= x1; ++xx) {
        const size_t i = size_t(yy) * W_ + size_t(xx);
        if (on) {
          bits[i / 64] |= uint64_t(1) << (i % 64);
        } else {
          bits[i / 64] &= ~(uint64_t(1) << (i % 64));
        }
      }
    }
  }

  // Bins of equal width over scores in [0, 1] (a coarse score lies there): a higher score never
  // falls into a lower bin, as the rounding of the product keeps the order.
  static constexpr uint32_t kScoreBins = 4096;
  // Places gathered per round of bins: enough that one round mostly serves a whole search.
  static constexpr size_t kRoundSize = 4096;

  static uint32_t bin_of(float s) {
    if (!(s > 0.0f)) return 0;
    if (s >= 1.0f) return kScoreBins - 1;
    return std::min<uint32_t>(kScoreBins - 1, uint32_t(s * float(kScoreBins)));
  }

  // The places of the next best bins, at least kRoundSize or all that are left, into
  // scratch_.gathered best first; false when no place is left.
  bool gather() {
    uint32_t lo = hi_;
    size_t n = 0;
    while (lo > 0 && n < kRoundSize) n += total_[--lo];
    const uint32_t hi = hi_;
    hi_ = lo;
    if (n == 0) return false;
    // Each bin's places from start[bin], lists in order and each list in its order.
    size_t at = 0;
    for (uint32_t bin = hi; bin-- > lo;) {
      start_[bin] = uint32_t(at);
      at += total_[bin];
    }
    std::vector<detail::PlaceScratch::Place>& gathered = scratch_.gathered;
    gathered.resize(n);
    // Each chunk of lists fills its own part of every bin, after the parts of the chunks before
    // it, on the pool.
    const size_t range = hi - lo;
    std::vector<uint32_t> fill(chunks_ * range);
    std::copy(start_.begin() + lo, start_.begin() + hi, fill.begin());
    const std::vector<uint32_t>& hist = scratch_.hist;
    for (size_t chunk = 1; chunk < chunks_; ++chunk) {
      const uint32_t* before = fill.data() + (chunk - 1) * range;
      const uint32_t* counts = hist.data() + (chunk - 1) * kScoreBins + lo;
      uint32_t* mine = fill.data() + chunk * range;
      for (size_t i = 0; i < range; ++i) mine[i] = before[i] + counts[i];
    }
    const std::vector<std::vector<uint16_t>>& bins = scratch_.bins;
    parallel_for(chunks_, [&](size_t chunk) {
      uint32_t* at = fill.data() + chunk * range;
      for (size_t k = chunk * per_chunk_; k < std::min(per_offset_.size(), (chunk + 1) * per_chunk_); ++k) {
        const std::vector<uint16_t>& bk = bins[k];
        const std::vector<TemplateMatch>& list = per_offset_[k];
        for (size_t i = 0; i < bk.size(); ++i) {
          if (bk[i] >= lo && bk[i] < hi) gathered[at[bk[i] - lo]++] = {list[i], total_order_key(list[i].score)};
        }
      }
    });
    // Within a bin by descending score; a stable sort keeps the list order of equal scores.
    using Place = detail::PlaceScratch::Place;
    for (uint32_t bin = hi; bin-- > lo;) {
      Place* first = gathered.data() + start_[bin];
      Place* last = first + total_[bin];
      if (last - first <= 32) {
        for (Place* p = first + 1; p < last; ++p) {
          const Place v = *p;
          Place* q = p;
          for (; q > first && q[-1].key < v.key; --q) *q = q[-1];
          *q = v;
        }
      } else {
        std::stable_sort(first, last, [](const Place& a, const Place& c) { return a.key > c.key; });
      }
    }
    read_ = 0;
    gathered_count_ = n;
    return true;
  }

  std::vector<std::vector<TemplateMatch>>& per_offset_;
  const int32_t reach_;
  detail::PlaceScratch& scratch_;
  size_t chunks_ = 1, per_chunk_ = 1;
  // The bins not yet gathered are those below hi_.
  uint32_t hi_ = kScoreBins;
  std::vector<uint32_t> total_ = std::vector<uint32_t>(kScoreBins, 0);
  std::vector<uint32_t> start_ = std::vector<uint32_t>(kScoreBins + 1, 0);
  size_t read_ = 0, gathered_count_ = 0;
  // The places handed out; the near bits mark the corners within `reach` of them.
  std::vector<std::pair<int32_t, int32_t>> chosen_;
  const uint32_t W_, H_;
};

}  // namespace

namespace {


// Whether the best `limit` of `hits` (all w x h on a W x H haystack), thinned as find_template
// thins them, take one of those from `first_new` on. Hits that overlap lie less than w and h
// apart, in neighbouring cells of a grid of w x h cells, so each is held against the few kept
// near it.
bool answer_takes(const std::vector<TemplateMatch>& hits, size_t first_new, size_t limit, uint32_t w,
                  uint32_t h, uint32_t W, uint32_t H) {
  std::vector<uint32_t> order(hits.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t c) { return score_greater(hits[a], hits[c]); });
  CellGrid kept_grid(W, H, w, h);  // the kept, by position in `order`
  size_t kept = 0;
  for (size_t pos = 0; pos < order.size() && kept < limit; ++pos) {
    const uint32_t i = order[pos];
    const TemplateMatch& m = hits[i];
    if (kept_grid.any_near(m.x, m.y, [&](uint32_t k) { return too_close(m, hits[order[k]]); })) continue;
    if (i >= first_new) return true;
    ++kept;
    kept_grid.add(m.x, m.y, uint32_t(pos));
  }
  return false;
}

// The hits of one scale, in row-major order, enough of them for the best `limit` once thinned
// (SIZE_MAX: the hits of as many coarse places as the search may check).
std::vector<TemplateMatch> match_scale(const RgbImage& hay, const RgbImage& pattern, float scale,
                                       float threshold, size_t limit, CoarseHaystacks& coarse_hays) {
  std::vector<TemplateMatch> result;
  if (pattern.empty() || hay.empty()) return result;
  // The scaled size is checked against the haystack before anything is resized, so an absurd
  // scale costs nothing.
  uint32_t sw = pattern.width, sh = pattern.height;
  const bool unchanged = std::fabs(scale - 1.0f) < 0.001f;
  if (!unchanged) {
    sw = std::max<uint32_t>(1, saturate_u32(float(pattern.width) * scale));
    sh = std::max<uint32_t>(1, saturate_u32(float(pattern.height) * scale));
  }
  if (hay.width < sw || hay.height < sh) return result;
  RgbImage resized;
  if (!unchanged) {
    resized = resize(pattern, sw, sh, scale > 1.0f ? ResizeFilter::kLanczos3 : ResizeFilter::kTriangle);
  }
  const RgbImage& pat = unchanged ? pattern : resized;

  const uint32_t W = hay.width, H = hay.height;
  // 64-bit product; saturating multiplication guards the (theoretical) overflow.
  auto mul_sat = [](uint64_t a, uint64_t b) {
    return (b != 0 && a > std::numeric_limits<uint64_t>::max() / b)
               ? std::numeric_limits<uint64_t>::max()
               : a * b;
  };
  uint64_t work = mul_sat(mul_sat(uint64_t(sw) * sh, uint64_t(W - sw + 1)), uint64_t(H - sh + 1));
  if (sw < 16 || sh < 16 || work <= kDirectWorkLimit) {
    return find_peaks(full_score_map(hay, pat), sw, sh, threshold, 0, 0, scale);
  }

  // Coarse to fine. A coarse picture taken on one fixed grid (the haystack shrunk to a quarter)
  // sees a pattern well only where the pattern happens to start on that grid: at the other
  // offsets its thin lines and text smear differently from the pattern's own shrunk copy, and an
  // exact copy of a piece of the screen can score below the coarse threshold and never be looked
  // at again. So the coarse pass turns it round: the haystack's b x b block means on one grid
  // (b a power of two, the coarse pattern at least 4 blocks a side), against b * b coarse patterns,
  // the pattern's own block means taken from each of its b * b starting offsets. A place whose
  // offset to the grid is (px, py) is then one window of the coarse pattern that starts where the
  // grid cuts the pattern, and where the pattern lies exactly that window holds exactly its block
  // means. The places chosen are checked at full size in small windows around them. Patterns of
  // 256 px and more take blocks of kMaxBlock, so more than 7 blocks a side.
  const uint32_t b =
      std::min(kMaxBlock, std::max<uint32_t>(4, std::bit_floor(std::min(sw, sh) / kCoarsePatternSide)));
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
  if (uint64_t(sw) * sh * kTransformShare >= uint64_t(W) * H && uint64_t(W) * H <= kTransformMaxArea) {
    ScoreMap m = transformed_score_map(hay, pat);
    if (m.height != 0) return find_peaks(m, sw, sh, threshold, 0, 0, scale);
  }
  const float coarse_threshold = std::max(threshold - 0.15f, 0.3f);
  const RgbImage& coarse_hay = coarse_hays.at_block(b);
  const RgbImage pat_means = box_means(pat, b);
  // A coarse pattern of one flat colour (the pattern's structure all in the strips the grid cuts
  // off) cannot tell places apart, and one too long for exact 32-bit sums (thousands of pixels
  // long) is not worth a kernel of its own: such a pattern is searched at full size. The 1024
  // coarse patterns of blocks of 32 are cut and judged on the pool (on one thread they were a
  // good part of what a search of a 128 px pattern spends while the other threads wait).
  std::vector<RgbImage> coarse_pats(size_t(b) * b);
  std::vector<char> unusable(coarse_pats.size(), 0);
  const size_t pat_tasks = coarse_pats.size() >= 256 ? std::min(coarse_pats.size(), parallel_width() * 4) : 1;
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
  if (std::find(unusable.begin(), unusable.end(), 1) != unusable.end()) {
    return find_peaks(full_score_map(hay, pat), sw, sh, threshold, 0, 0, scale);
  }
  KeptScratch<CoarseScratch>::Lease lease = coarse_scratch().take();
  CoarseScratch& scratch = *lease;
  std::vector<std::vector<TemplateMatch>>& per_offset =
      screen_offsets(coarse_hay, coarse_pats, coarse_threshold, b >= kPeaksOnlyBlock, scratch);
  // Neighbouring offsets see one place several times: a place within `reach` of a chosen one lies
  // inside the chosen one's check window.
  const int32_t reach = 2;
  PlaceChooser chooser(per_offset, b, sw, sh, scale, W, H, reach, scratch.places);
  // The full-size pattern for the check windows; a large one's rows on the pool.
  const PreparedPattern prepared = prepare(pat);
  const CheckPlan plan = check_plan(pat, prepared.view);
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
  // On a haystack the transforms may take, the check windows' scores are read from the whole exact
  // map once the rest of a batch would cost more than making it: on a page of text many places
  // look alike in the coarse pass and each window sums most of its rows before its bound gives up
  // (a 192 px cut of a 720p documentation page spent four times the transforms' work that way).
  // The places, the batches and so the answers stay those of the windows. What the windows cost is
  // judged from every kProbeStride-th place of the batch (the best coarse places come first, and
  // they cost the most).
  const bool may_transform = uint64_t(W) * H <= kTransformMaxArea;
  ScoreMap whole;
  bool whole_tried = false;
  while (checked < budget) {
    const std::vector<TemplateMatch> chosen = chooser.next(std::min(kCheckBatch, budget - checked));
    checked += chosen.size();
    if (chosen.empty()) break;
    std::vector<std::vector<TemplateMatch>> fine(chosen.size());
    // The places `which` of the batch checked; the windows' multiply-adds.
    auto check = [&](const std::vector<size_t>& which, const ScoreMap* from) {
      std::vector<uint64_t> spent(which.size(), 0);
      parallel_for(which.size(), [&](size_t i) {
        const TemplateMatch& c = chosen[which[i]];
        int64_t x0 = std::max<int64_t>(0, int64_t(c.x) - reach);
        int64_t x1 = std::min<int64_t>(W, int64_t(c.x) + sw + reach);
        int64_t y0 = std::max<int64_t>(0, int64_t(c.y) - reach);
        int64_t y1 = std::min<int64_t>(H, int64_t(c.y) + sh + reach);
        if (x1 < x0 + sw || y1 < y0 + sh) return;
        fine[which[i]] =
            check_place(hay, prepared.view, plan, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0),
                        uint32_t(y1 - y0), threshold, scale, from, spent[i]);
      });
      uint64_t sum = 0;
      for (uint64_t u : spent) sum += u;
      return sum;
    };
    std::vector<size_t> probe, rest;
    const bool judge = may_transform && !whole_tried && chosen.size() >= 2 * kProbeStride;
    for (size_t k = 0; k < chosen.size(); ++k)
      (judge && k % kProbeStride == 0 ? probe : rest).push_back(k);
    if (judge) {
      const double rest_work =
          double(check(probe, nullptr)) / double(probe.size()) * double(rest.size());
      if (rest_work > kTransformWorkRatio * double(detail::fft_cross_work(W, H, sw, sh))) {
        whole_tried = true;
        whole = transformed_score_map(hay, pat);  // no rows when the transforms turn it down
      }
    }
    check(rest, whole.height != 0 ? &whole : nullptr);
    // The batch's new hits: two windows may climb to one peak. Those of its later half tell
    // whether the places further down still find hits.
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
    // Without a limit every place of the budget is checked.
    if (limit != SIZE_MAX && (result.size() == later || !answer_takes(result, later, limit, sw, sh, W, H))) break;
  }
  release_if_large(per_offset);
  // The windows come best place first: the hits are put in row-major order, as the whole score
  // map gives them, so that equal scores (copies of the pattern) are answered in the same order
  // as the exact search answers them.
  std::stable_sort(result.begin(), result.end(), [](const TemplateMatch& a, const TemplateMatch& c) {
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
        for (TemplateMatch m : match_scale(small, pattern, 1.0f, options.threshold, limit, small_coarse)) {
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
      std::vector<TemplateMatch> hits = match_scale(hay, pattern, f, options.threshold, limit, coarse_hays);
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
