#include "vision/template_match.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <vector>

#include "score_kernel.h"
#include "vision/parallel.h"
#include "vision/resize.h"

namespace qel::vision {
namespace {

constexpr uint64_t kDirectWorkLimit = 50'000'000;
// Places the coarse pass hands to the full-size check. Each check scores a small window around one
// place, so more of them cost less than the 17 x 17 windows a quarter-size grid would need.
constexpr size_t kMaxCoarseHits = 512;
// Side of the coarse pattern the block size aims at: enough structure to tell places apart.
constexpr uint32_t kCoarsePatternSide = 4;


// Key of the total order of 32-bit floats (negative zero below positive zero).
int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

bool score_greater(const TemplateMatch& a, const TemplateMatch& b) {
  return total_order_key(a.score) > total_order_key(b.score);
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

// The pattern once per score map: its rows widened to 16 bits, each padded with zeros to a
// multiple of 16 values so the vector loops need no tail, and its statistics.
struct PreparedPattern {
  std::vector<int16_t> wide;
  detail::PatternView view;
};

PreparedPattern prepare(const RgbImage& pat) {
  PreparedPattern pp;
  detail::PatternView& p = pp.view;
  p.w = pat.width;
  p.h = pat.height;
  p.row_len = size_t(pat.width) * 3;
  p.padded = (p.row_len + 15) / 16 * 16;
  p.n = double(pat.width) * double(pat.height);
  pp.wide.assign(p.padded * pat.height, 0);
  double sp[3] = {0, 0, 0}, qp[3] = {0, 0, 0};
  for (uint32_t j = 0; j < pat.height; ++j) {
    const uint8_t* r = pat.row(j);
    int16_t* wrow = pp.wide.data() + p.padded * j;
    for (uint32_t i = 0; i < pat.width; ++i) {
      for (int c = 0; c < 3; ++c) {
        double v = r[3 * i + c];
        sp[c] += v;
        qp[c] += v * v;
        wrow[3 * i + c] = int16_t(r[3 * i + c]);
      }
    }
  }
  p.wide = pp.wide.data();
  double dp2 = 0;
  for (int c = 0; c < 3; ++c) dp2 += std::max(0.0, qp[c] - sp[c] * sp[c] / p.n);
  p.dp = std::sqrt(dp2);
  for (int c = 0; c < 3; ++c) p.mean_p[c] = sp[c] / p.n;
  // Each 16 bytes of a row add at most 4 * 255 * 255 to a 32-bit lane; a lane holds less than 2^32.
  const uint64_t blocks_per_row = std::max<uint64_t>(1, p.padded / 16);
  p.rows_per_flush = uint32_t(std::clamp<uint64_t>(16000 / blocks_per_row, 1, 1u << 20));
  return pp;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// Below this many multiply-adds a score map is not worth handing to other threads.
constexpr uint64_t kParallelWork = 2'000'000;

}  // namespace

namespace {

ScoreMap score_map(const RgbImage& hay, const RgbImage& pat) {
  ScoreMap map;
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return map;
  map.width = hay.width - pat.width + 1;
  map.height = hay.height - pat.height + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  const PreparedPattern prepared = prepare(pat);
  const detail::PatternView& p = prepared.view;
  if (p.dp < 1e-6) return map;
  const uint64_t work = uint64_t(p.row_len) * p.h * map.width * map.height;
  const uint32_t bands =
      work < kParallelWork ? 1 : uint32_t(std::min<uint64_t>(map.height, parallel_width() * 4));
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

ScoreMap ncc_score_map(const RgbImage& hay, const RgbImage& pat) {
  return score_map(hay, pat);
}

std::vector<TemplateMatch> find_peaks(const ScoreMap& map, uint32_t w, uint32_t h,
                                      float threshold, uint32_t offset_x, uint32_t offset_y,
                                      float scale) {
  std::vector<TemplateMatch> hits;
  for (uint32_t r = 0; r < map.height; ++r) {
    for (uint32_t c = 0; c < map.width; ++c) {
      float s = map.at(c, r);
      if (!(s >= threshold)) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy) {
        int64_t yy = int64_t(r) + dy;
        if (yy < 0 || yy >= int64_t(map.height)) continue;
        for (int dx = -1; dx <= 1; ++dx) {
          int64_t xx = int64_t(c) + dx;
          if ((dx == 0 && dy == 0) || xx < 0 || xx >= int64_t(map.width)) continue;
          if (map.at(uint32_t(xx), uint32_t(yy)) > s) {
            peak = false;
            break;
          }
        }
      }
      if (!peak) continue;
      hits.push_back({int32_t(std::min<int64_t>(int64_t(offset_x) + c, INT32_MAX)),
                      int32_t(std::min<int64_t>(int64_t(offset_y) + r, INT32_MAX)), w, h, s,
                      scale});
    }
  }
  return hits;
}

namespace {

// The rounded mean of the b x b block (b a power of two) whose corner is (x, y), for every corner: a
// (W - b + 1) x (H - b + 1) picture. Running column sums per band of rows, as in the score map.
RgbImage box_means(const RgbImage& img, uint32_t b) {
  if (img.width < b || img.height < b) return RgbImage();
  const uint32_t ow = img.width - b + 1, oh = img.height - b + 1;
  const size_t row_len = size_t(img.width) * 3;
  // b is a power of two: the mean is a shift.
  const uint32_t shift = 2 * uint32_t(std::countr_zero(b)), half = (b * b) / 2;
  RgbImage out(ow, oh);
  const uint32_t bands = uint64_t(row_len) * oh < 2'000'000 ? 1 : std::min<uint32_t>(oh, uint32_t(parallel_width() * 4));
  const uint32_t per_band = (oh + bands - 1) / bands;
  parallel_for(bands, [&](size_t band) {
    const uint32_t y0 = uint32_t(band) * per_band, y1 = std::min(oh, y0 + per_band);
    if (y0 >= y1) return;
    std::vector<uint32_t> col(row_len, 0);
    for (uint32_t r = y0; r < y0 + b; ++r) {
      const uint8_t* src = img.row(r);
      for (size_t k = 0; k < row_len; ++k) col[k] += src[k];
    }
    for (uint32_t y = y0; y < y1; ++y) {
      if (y > y0) {
        const uint8_t* in = img.row(y + b - 1);
        const uint8_t* gone = img.row(y - 1);
        for (size_t k = 0; k < row_len; ++k) col[k] += uint32_t(in[k]) - gone[k];
      }
      uint32_t s[3] = {0, 0, 0};
      for (uint32_t i = 0; i < b; ++i) {
        for (int c = 0; c < 3; ++c) s[c] += col[3 * i + c];
      }
      uint8_t* o = out.row(y);
      for (uint32_t x = 0; x < ow; ++x) {
        if (x > 0) {
          for (int c = 0; c < 3; ++c) s[c] += col[3 * (x + b - 1) + c] - col[3 * (x - 1) + c];
        }
        for (int c = 0; c < 3; ++c) o[3 * x + c] = uint8_t((s[c] + half) >> shift);
      }
    }
  });
  return out;
}

// The block means of the b x b blocks (b a power of two) on the grid through (0, 0), one pixel
// per whole block: block_grid(box_means(img, b), b, 0, 0) without the full-size intermediate.
RgbImage grid_means(const RgbImage& img, uint32_t b) {
  if (img.width < b || img.height < b) return RgbImage();
  const uint32_t cw = img.width / b, ch = img.height / b;
  const uint32_t shift = 2 * uint32_t(std::countr_zero(b)), half = (b * b) / 2;
  const size_t row_len = size_t(cw) * b * 3;
  RgbImage out(cw, ch);
  const uint32_t bands = std::min<uint32_t>(ch, uint32_t(parallel_width() * 2));
  const uint32_t per_band = (ch + bands - 1) / bands;
  parallel_for(bands, [&](size_t band) {
    const uint32_t j0 = uint32_t(band) * per_band, j1 = std::min(ch, j0 + per_band);
    std::vector<uint32_t> col(row_len);
    for (uint32_t j = j0; j < j1; ++j) {
      std::fill(col.begin(), col.end(), 0u);
      for (uint32_t r = 0; r < b; ++r) {
        const uint8_t* src = img.row(j * b + r);
        for (size_t k = 0; k < row_len; ++k) col[k] += src[k];
      }
      uint8_t* o = out.row(j);
      for (uint32_t i = 0; i < cw; ++i) {
        uint32_t sum[3] = {0, 0, 0};
        for (uint32_t k = 0; k < b; ++k) {
          for (int c = 0; c < 3; ++c) sum[c] += col[(size_t(i) * b + k) * 3 + c];
        }
        for (int c = 0; c < 3; ++c) o[3 * i + c] = uint8_t((sum[c] + half) >> shift);
      }
    }
  });
  return out;
}

// The block means of the b x b blocks whose corners lie at (ox + b * i, oy + b * j), one pixel per
// whole block, picked from box_means.
RgbImage block_grid(const RgbImage& means, uint32_t b, uint32_t ox, uint32_t oy) {
  // means is (W - b + 1) wide: a corner ox + b * i fits while it is at most W - b.
  if (means.width <= ox || means.height <= oy) return RgbImage();
  const uint32_t cw = (means.width - 1 - ox) / b + 1, ch = (means.height - 1 - oy) / b + 1;
  RgbImage out(cw, ch);
  for (uint32_t j = 0; j < ch; ++j) {
    const uint8_t* src = means.row(oy + j * b) + size_t(ox) * 3;
    uint8_t* o = out.row(j);
    for (uint32_t i = 0; i < cw; ++i) {
      const uint8_t* px = src + size_t(i) * b * 3;
      o[3 * i] = px[0];
      o[3 * i + 1] = px[1];
      o[3 * i + 2] = px[2];
    }
  }
  return out;
}

}  // namespace

namespace {

// The coarse pass's scores of many small patterns on one small haystack, each entry at or above
// `floor` (above 0) or 0, and their peaks at `floor`, one list per pattern (corners in haystack
// pixels). Patterns of one size share their window statistics, taken from summed-area tables
// (exact integers); only the cross term is summed per pattern.
std::vector<std::vector<TemplateMatch>> screen_offsets(const RgbImage& hay,
                                                       const std::vector<RgbImage>& pats,
                                                       float floor) {
  std::vector<std::vector<TemplateMatch>> out(pats.size());
  const uint32_t W = hay.width, H = hay.height;
  if (hay.empty()) return out;
  // Summed-area tables of the values and their squares, (W + 1) x (H + 1) per channel.
  const size_t tw = size_t(W) + 1;
  std::vector<int64_t> sat_s(tw * (H + 1) * 3, 0), sat_q(tw * (H + 1) * 3, 0);
  for (uint32_t y = 0; y < H; ++y) {
    int64_t rs[3] = {0, 0, 0}, rq[3] = {0, 0, 0};
    const uint8_t* r = hay.row(y);
    for (uint32_t x = 0; x < W; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int64_t v = r[3 * x + c];
        rs[c] += v;
        rq[c] += v * v;
        const size_t at = ((size_t(y) + 1) * tw + x + 1) * 3 + c, above = (size_t(y) * tw + x + 1) * 3 + c;
        sat_s[at] = sat_s[above] + rs[c];
        sat_q[at] = sat_q[above] + rq[c];
      }
    }
  }
  struct WindowStats {
    std::vector<double> v, s;  // per window: the pooled variance term, the three channel sums
  };
  auto stats_for = [&](uint32_t pw, uint32_t ph) {
    WindowStats st;
    const uint32_t mw = W - pw + 1, mh = H - ph + 1;
    st.v.resize(size_t(mw) * mh);
    st.s.resize(size_t(mw) * mh * 3);
    const double n = double(pw) * ph;
    for (uint32_t y = 0; y < mh; ++y) {
      for (uint32_t x = 0; x < mw; ++x) {
        double v = 0;
        for (int c = 0; c < 3; ++c) {
          auto box = [&](const std::vector<int64_t>& t) {
            return t[((size_t(y) + ph) * tw + x + pw) * 3 + c] - t[(size_t(y) * tw + x + pw) * 3 + c] -
                   t[((size_t(y) + ph) * tw + x) * 3 + c] + t[(size_t(y) * tw + x) * 3 + c];
          };
          const double sum = double(box(sat_s));
          v += std::max(0.0, double(box(sat_q)) - sum * sum / n);
          st.s[(size_t(y) * mw + x) * 3 + c] = sum;
        }
        st.v[size_t(y) * mw + x] = v;
      }
    }
    return st;
  };
  // The sizes present (at most four: the pattern cut at its corner or one block in).
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const RgbImage& p : pats) {
    if (p.empty() || p.width > W || p.height > H) continue;
    std::pair<uint32_t, uint32_t> sz{p.width, p.height};
    if (std::find(sizes.begin(), sizes.end(), sz) == sizes.end()) sizes.push_back(sz);
  }
  std::vector<WindowStats> stats(sizes.size());
  parallel_for(sizes.size(), [&](size_t i) { stats[i] = stats_for(sizes[i].first, sizes[i].second); });

  const uint8_t* hay_end = hay.pixels.data() + hay.pixels.size();
  const size_t row_len = size_t(W) * 3;
  parallel_for(pats.size(), [&](size_t k) {
    const RgbImage& pat = pats[k];
    if (pat.empty() || pat.width > W || pat.height > H) return;
    const size_t si = size_t(std::find(sizes.begin(), sizes.end(), std::make_pair(pat.width, pat.height)) - sizes.begin());
    const WindowStats& st = stats[si];
    const PreparedPattern prepared = prepare(pat);
    const detail::PatternView& p = prepared.view;
    if (p.dp < 1e-6) return;
    ScoreMap map;
    map.width = W - pat.width + 1;
    map.height = H - pat.height + 1;
    map.scores.assign(size_t(map.width) * map.height, 0.0f);
    const double floor2 = double(floor) * double(floor) * p.dp * p.dp;
    for (uint32_t y = 0; y < map.height; ++y) {
      for (uint32_t x = 0; x < map.width; ++x) {
        const size_t i = size_t(y) * map.width + x;
        const double v = st.v[i];
        if (v < 1e-12) continue;
        const uint8_t* hp = hay.row(y) + size_t(x) * 3;
        const bool room = hp + row_len * (p.h - 1) + p.padded <= hay_end;
        const uint64_t cross =
            room ? detail::cross_vector(p, hp, row_len) : detail::cross_scalar(p, hp, row_len);
        const double* s3 = &st.s[i * 3];
        const double num = double(int64_t(cross)) -
                           (p.mean_p[0] * s3[0] + p.mean_p[1] * s3[1] + p.mean_p[2] * s3[2]);
        if (!(num > 0) || num * num < floor2 * v) continue;
        map.scores[i] = static_cast<float>(std::min(1.0, num / (std::sqrt(v) * p.dp)));
      }
    }
    out[k] = find_peaks(map, pat.width, pat.height, floor, 0, 0, 1.0f);
  });
  return out;
}

}  // namespace

std::vector<TemplateMatch> match_one_scale(const RgbImage& hay, const RgbImage& pattern,
                                           float scale, float threshold) {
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
    return find_peaks(ncc_score_map(hay, pat), sw, sh, threshold, 0, 0, scale);
  }

  // Coarse to fine. A coarse picture taken on one fixed grid (the haystack shrunk to a quarter)
  // sees a pattern well only where the pattern happens to start on that grid: at the other
  // offsets its thin lines and text smear differently from the pattern's own shrunk copy, and an
  // exact copy of a piece of the screen can score below the coarse threshold and never be looked
  // at again. So the coarse pass turns it round: the haystack's b x b block means on one grid
  // (b a power of two, the coarse pattern 4 to 7 blocks a side), against b * b coarse patterns,
  // the pattern's own block means taken from each of its b * b starting offsets. A place whose
  // offset to the grid is (px, py) is then one window of the coarse pattern that starts where the
  // grid cuts the pattern, and where the pattern lies exactly that window holds exactly its block
  // means. The places chosen are checked at full size in small windows around them.
  const uint32_t b = std::max<uint32_t>(4, std::bit_floor(std::min(sw, sh) / kCoarsePatternSide));
  const float coarse_threshold = std::max(threshold - 0.15f, 0.3f);
  const RgbImage coarse_hay = grid_means(hay, b);
  const RgbImage pat_means = box_means(pat, b);
  std::vector<RgbImage> coarse_pats(size_t(b) * b);
  for (size_t k = 0; k < coarse_pats.size(); ++k) {
    // Offset (px, py) of the place to the grid; the grid cuts the pattern at ((b - px) % b, ...).
    const uint32_t ax = (b - uint32_t(k % b)) % b, ay = (b - uint32_t(k / b)) % b;
    coarse_pats[k] = block_grid(pat_means, b, ax, ay);
  }
  // A coarse pattern of one flat colour (the pattern's structure all in the strips the grid cuts
  // off) cannot tell places apart: such a pattern is searched at full size.
  for (const RgbImage& cp : coarse_pats) {
    if (cp.empty() || prepare(cp).view.dp < 1e-6) {
      return find_peaks(ncc_score_map(hay, pat), sw, sh, threshold, 0, 0, scale);
    }
  }
  std::vector<std::vector<TemplateMatch>> per_offset =
      screen_offsets(coarse_hay, coarse_pats, coarse_threshold);
  std::vector<TemplateMatch> coarse;
  for (size_t k = 0; k < per_offset.size(); ++k) {
    const int64_t ax = (b - int64_t(k % b)) % b, ay = (b - int64_t(k / b)) % b;
    for (const TemplateMatch& m : per_offset[k]) {
      const int64_t x = int64_t(b) * m.x - ax, y = int64_t(b) * m.y - ay;
      if (x < 0 || y < 0 || x + sw > W || y + sh > H) continue;
      coarse.push_back({int32_t(x), int32_t(y), sw, sh, m.score, scale});
    }
  }
  std::stable_sort(coarse.begin(), coarse.end(), score_greater);
  // Neighbouring offsets see one place several times: a hit within `reach` of a chosen one lies
  // inside the chosen one's check window.
  const int32_t reach = 2;
  std::vector<TemplateMatch> chosen;
  for (const TemplateMatch& c : coarse) {
    if (chosen.size() >= kMaxCoarseHits) break;
    bool near = false;
    for (const TemplateMatch& k : chosen) {
      if (std::abs(k.x - c.x) <= reach && std::abs(k.y - c.y) <= reach) {
        near = true;
        break;
      }
    }
    if (!near) chosen.push_back(c);
  }
  // The check windows are independent: score them side by side, append them in order.
  std::vector<std::vector<TemplateMatch>> fine(chosen.size());
  parallel_for(chosen.size(), [&](size_t k) {
    const TemplateMatch& c = chosen[k];
    int64_t x0 = std::max<int64_t>(0, int64_t(c.x) - reach);
    int64_t x1 = std::min<int64_t>(W, int64_t(c.x) + sw + reach);
    int64_t y0 = std::max<int64_t>(0, int64_t(c.y) - reach);
    int64_t y1 = std::min<int64_t>(H, int64_t(c.y) + sh + reach);
    if (x1 < x0 + sw || y1 < y0 + sh) return;
    RgbImage window = copy_subimage(hay, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0),
                                    uint32_t(y1 - y0));
    fine[k] = find_peaks(ncc_score_map(window, pat), sw, sh, threshold, uint32_t(x0), uint32_t(y0),
                         scale);
  });
  for (const auto& f : fine) result.insert(result.end(), f.begin(), f.end());
  return result;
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
  for (float f : scales) {
    bool shrunk = false;
    if (f >= 1.25f) {
      uint32_t tw = std::max<uint32_t>(1, saturate_u32(float(hay.width) / f));
      uint32_t th = std::max<uint32_t>(1, saturate_u32(float(hay.height) / f));
      if (pattern.width <= tw && pattern.height <= th && !hay.empty()) {
        shrunk = true;
        RgbImage small = resize(hay, tw, th, ResizeFilter::kTriangle);
        for (TemplateMatch m : match_one_scale(small, pattern, 1.0f, options.threshold)) {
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
      std::vector<TemplateMatch> hits = match_one_scale(hay, pattern, f, options.threshold);
      all.insert(all.end(), hits.begin(), hits.end());
    }
  }
  std::stable_sort(all.begin(), all.end(), score_greater);

  std::vector<TemplateMatch> kept;
  for (const TemplateMatch& m : all) {
    if (kept.size() >= options.max_results) break;
    bool overlaps = false;
    for (const TemplateMatch& k : kept) {
      int64_t ow = std::min<int64_t>(int64_t(m.x) + m.w, int64_t(k.x) + k.w) - std::max(m.x, k.x);
      int64_t oh = std::min<int64_t>(int64_t(m.y) + m.h, int64_t(k.y) + k.h) - std::max(m.y, k.y);
      if (ow <= 0 || oh <= 0) continue;
      // Exact in 128 bits: the products of two u32 sizes do not fit the spare range of 64 bits.
      __int128 inter = __int128(ow) * oh;
      __int128 uni = __int128(m.w) * m.h + __int128(k.w) * k.h - inter;
      if (4 * inter >= uni) {
        overlaps = true;
        break;
      }
    }
    if (!overlaps) kept.push_back(m);
  }
  return kept;
}

}  // namespace qel::vision
