#include "vision/template_match.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>

#include "vision/resize.h"

namespace qel::vision {
namespace {

constexpr uint64_t kDirectWorkLimit = 50'000'000;
constexpr size_t kMaxCoarseHits = 48;

// Sum of a[k] * b[k] over n bytes, exact. Chunks keep the 32-bit partial sums from overflowing
// (255 * 255 * 16384 < 2^32), and the plain loop is what the compiler vectorises.
uint64_t dot_u8(const uint8_t* __restrict a, const uint8_t* __restrict b, size_t n) {
  uint64_t total = 0;
  while (n > 0) {
    size_t m = std::min<size_t>(n, 16384);
    uint32_t acc = 0;
    for (size_t k = 0; k < m; ++k) acc += uint32_t(a[k]) * uint32_t(b[k]);
    total += acc;
    a += m;
    b += m;
    n -= m;
  }
  return total;
}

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

ScoreMap ncc_score_map(const RgbImage& hay, const RgbImage& pat) {
  ScoreMap map;
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return map;
  const uint32_t W = hay.width, H = hay.height, w = pat.width, h = pat.height;
  map.width = W - w + 1;
  map.height = H - h + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  const double n = double(w) * double(h);

  // Pattern statistics.
  double sp[3] = {0, 0, 0}, qp[3] = {0, 0, 0};
  for (uint32_t j = 0; j < h; ++j) {
    const uint8_t* r = pat.row(j);
    for (uint32_t i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c) {
        double v = r[3 * i + c];
        sp[c] += v;
        qp[c] += v * v;
      }
    }
  }
  double dp2 = 0;
  for (int c = 0; c < 3; ++c) dp2 += std::max(0.0, qp[c] - sp[c] * sp[c] / n);
  const double dp = std::sqrt(dp2);
  if (dp < 1e-6) return map;
  const double mean_p[3] = {sp[0] / n, sp[1] / n, sp[2] / n};

  // Window statistics with running column sums (exact integers), the same values a summed-area
  // table gives, in O(W) memory: col_s/col_q hold, per haystack column and channel, the sums over
  // the h rows of the current window row.
  const size_t row_len = size_t(W) * 3;
  std::vector<uint64_t> col_s(row_len, 0), col_q(row_len, 0);
  for (uint32_t j = 0; j < h; ++j) {
    const uint8_t* r = hay.row(j);
    for (size_t k = 0; k < row_len; ++k) {
      col_s[k] += r[k];
      col_q[k] += uint64_t(r[k]) * r[k];
    }
  }
  const size_t pat_row = size_t(w) * 3;
  for (uint32_t y = 0; y < map.height; ++y) {
    if (y > 0) {
      const uint8_t* out = hay.row(y - 1);
      const uint8_t* in = hay.row(y + h - 1);
      for (size_t k = 0; k < row_len; ++k) {
        col_s[k] += uint64_t(in[k]) - out[k];
        col_q[k] += uint64_t(in[k]) * in[k] - uint64_t(out[k]) * out[k];
      }
    }
    uint64_t ws[3] = {0, 0, 0}, wq[3] = {0, 0, 0};
    for (uint32_t i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c) {
        ws[c] += col_s[3 * i + c];
        wq[c] += col_q[3 * i + c];
      }
    }
    float* out_row = map.scores.data() + size_t(y) * map.width;
    for (uint32_t x = 0; x < map.width; ++x) {
      if (x > 0) {
        for (int c = 0; c < 3; ++c) {
          ws[c] += col_s[3 * (x + w - 1) + c] - col_s[3 * (x - 1) + c];
          wq[c] += col_q[3 * (x + w - 1) + c] - col_q[3 * (x - 1) + c];
        }
      }
      double v = 0;
      for (int c = 0; c < 3; ++c) {
        double s = double(ws[c]);
        v += std::max(0.0, double(wq[c]) - s * s / n);
      }
      if (v < 1e-12) continue;
      uint64_t cross = 0;
      const uint8_t* hp = hay.row(y) + size_t(x) * 3;
      for (uint32_t j = 0; j < h; ++j) {
        cross += dot_u8(pat.row(j), hp + size_t(j) * row_len, pat_row);
      }
      double num = double(cross) - (mean_p[0] * double(ws[0]) + mean_p[1] * double(ws[1]) +
                                    mean_p[2] * double(ws[2]));
      double score = num / (std::sqrt(v) * dp);
      out_row[x] = static_cast<float>(std::clamp(score, -1.0, 1.0));
    }
  }
  return map;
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

  // Coarse to fine.
  RgbImage coarse_hay =
      resize(hay, std::max<uint32_t>(1, W / 4), std::max<uint32_t>(1, H / 4), ResizeFilter::kTriangle);
  RgbImage coarse_pat = resize(pat, sw / 4, sh / 4, ResizeFilter::kTriangle);
  std::vector<TemplateMatch> coarse = find_peaks(ncc_score_map(coarse_hay, coarse_pat),
                                                 coarse_pat.width, coarse_pat.height,
                                                 std::max(threshold - 0.15f, 0.3f), 0, 0, scale);
  std::stable_sort(coarse.begin(), coarse.end(), score_greater);
  if (coarse.size() > kMaxCoarseHits) coarse.resize(kMaxCoarseHits);
  for (const TemplateMatch& c : coarse) {
    int64_t x0 = std::max<int64_t>(0, 4 * int64_t(c.x) - 8);
    int64_t x1 = std::min<int64_t>(W, 4 * int64_t(c.x) + sw + 8);
    int64_t y0 = std::max<int64_t>(0, 4 * int64_t(c.y) - 8);
    int64_t y1 = std::min<int64_t>(H, 4 * int64_t(c.y) + sh + 8);
    if (x1 <= x0 + sw || y1 <= y0 + sh) continue;
    RgbImage window = copy_subimage(hay, uint32_t(x0), uint32_t(y0), uint32_t(x1 - x0),
                                    uint32_t(y1 - y0));
    std::vector<TemplateMatch> fine = find_peaks(ncc_score_map(window, pat), sw, sh, threshold,
                                                 uint32_t(x0), uint32_t(y0), scale);
    result.insert(result.end(), fine.begin(), fine.end());
  }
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
