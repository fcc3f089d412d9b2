#include "vision/template_match.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <immintrin.h>
#include <limits>
#include <vector>

#include "vision/parallel.h"
#include "vision/resize.h"

namespace qel::vision {
namespace {

constexpr uint64_t kDirectWorkLimit = 50'000'000;
constexpr size_t kMaxCoarseHits = 48;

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

// The pattern once per score map: its statistics and its rows widened to 16 bits, each padded with
// zeros to a multiple of 16 values so the vector loops need no tail.
struct PreparedPattern {
  uint32_t w = 0, h = 0;
  size_t row_len = 0;  // w * 3 bytes
  size_t padded = 0;   // row_len rounded up to 16
  std::vector<int16_t> wide;
  double n = 0, dp = 0;
  double mean_p[3] = {0, 0, 0};
  // Rows whose products may be summed in 32-bit lanes before they are added into 64 bits: each
  // 16 bytes of a row add at most 4 * 255 * 255 to a lane, and a lane holds less than 2^32.
  uint32_t rows_per_flush = 1;
};

PreparedPattern prepare(const RgbImage& pat) {
  PreparedPattern p;
  p.w = pat.width;
  p.h = pat.height;
  p.row_len = size_t(pat.width) * 3;
  p.padded = (p.row_len + 15) / 16 * 16;
  p.n = double(pat.width) * double(pat.height);
  p.wide.assign(p.padded * pat.height, 0);
  double sp[3] = {0, 0, 0}, qp[3] = {0, 0, 0};
  for (uint32_t j = 0; j < pat.height; ++j) {
    const uint8_t* r = pat.row(j);
    int16_t* wrow = p.wide.data() + p.padded * j;
    for (uint32_t i = 0; i < pat.width; ++i) {
      for (int c = 0; c < 3; ++c) {
        double v = r[3 * i + c];
        sp[c] += v;
        qp[c] += v * v;
        wrow[3 * i + c] = int16_t(r[3 * i + c]);
      }
    }
  }
  double dp2 = 0;
  for (int c = 0; c < 3; ++c) dp2 += std::max(0.0, qp[c] - sp[c] * sp[c] / p.n);
  p.dp = std::sqrt(dp2);
  for (int c = 0; c < 3; ++c) p.mean_p[c] = sp[c] / p.n;
  const uint64_t blocks_per_row = std::max<uint64_t>(1, p.padded / 16);
  p.rows_per_flush = uint32_t(std::clamp<uint64_t>(16000 / blocks_per_row, 1, 1u << 20));
  return p;
}

// The exact cross sum of the pattern with the window whose first byte is `hp` (rows `stride`
// bytes apart). The vector versions read up to `padded - row_len` bytes past each window row;
// callers use them only where those bytes lie inside the haystack.
uint64_t cross_scalar(const PreparedPattern& p, const uint8_t* hp, size_t stride) {
  uint64_t cross = 0;
  for (uint32_t j = 0; j < p.h; ++j) {
    const int16_t* a = p.wide.data() + p.padded * j;
    const uint8_t* b = hp + stride * j;
    for (size_t k = 0; k < p.row_len; ++k) cross += uint64_t(a[k]) * b[k];
  }
  return cross;
}

// The eight 32-bit lanes, unsigned, added up.
__attribute__((target("avx2"))) inline uint64_t lane_sum_avx2(__m256i v) {
  __m256i s = _mm256_add_epi64(_mm256_unpacklo_epi32(v, _mm256_setzero_si256()),
                               _mm256_unpackhi_epi32(v, _mm256_setzero_si256()));
  __m128i t = _mm_add_epi64(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
  return uint64_t(_mm_cvtsi128_si64(t)) + uint64_t(_mm_extract_epi64(t, 1));
}

__attribute__((target("avx2"))) uint64_t cross_avx2(const PreparedPattern& p, const uint8_t* hp,
                                                    size_t stride) {
  uint64_t cross = 0;
  __m256i acc = _mm256_setzero_si256();
  uint32_t rows = 0;
  for (uint32_t j = 0; j < p.h; ++j) {
    const int16_t* a = p.wide.data() + p.padded * j;
    const uint8_t* b = hp + stride * j;
    for (size_t k = 0; k < p.padded; k += 16) {
      __m256i hv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k)));
      __m256i pv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + k));
      acc = _mm256_add_epi32(acc, _mm256_madd_epi16(hv, pv));
    }
    if (++rows == p.rows_per_flush) {
      cross += lane_sum_avx2(acc);
      acc = _mm256_setzero_si256();
      rows = 0;
    }
  }
  return cross + lane_sum_avx2(acc);
}

uint64_t cross_sse2(const PreparedPattern& p, const uint8_t* hp, size_t stride) {
  uint64_t cross = 0;
  __m128i acc = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  uint32_t rows = 0;
  auto flush = [&] {
    __m128i s = _mm_add_epi64(_mm_unpacklo_epi32(acc, zero), _mm_unpackhi_epi32(acc, zero));
    alignas(16) uint64_t v[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(v), s);
    cross += v[0] + v[1];
    acc = zero;
    rows = 0;
  };
  for (uint32_t j = 0; j < p.h; ++j) {
    const int16_t* a = p.wide.data() + p.padded * j;
    const uint8_t* b = hp + stride * j;
    for (size_t k = 0; k < p.padded; k += 16) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + k));
      __m128i h0 = _mm_unpacklo_epi8(bytes, zero), h1 = _mm_unpackhi_epi8(bytes, zero);
      __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k));
      __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + k + 8));
      acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(h0, p0), _mm_madd_epi16(h1, p1)));
    }
    if (++rows == p.rows_per_flush) flush();
  }
  flush();
  return cross;
}

using CrossFn = uint64_t (*)(const PreparedPattern&, const uint8_t*, size_t);

CrossFn vector_cross() {
  static const CrossFn fn = __builtin_cpu_supports("avx2") ? cross_avx2 : cross_sse2;
  return fn;
}

// Window statistics with running column sums (exact integers), the same values a summed-area
// table gives, in O(W) memory: col_s/col_q hold, per haystack column and channel, the sums over
// the h rows of the current window row. Each band of map rows starts its sums afresh, so bands
// are independent and give the same values as one pass.
void score_rows(const RgbImage& hay, const PreparedPattern& p, ScoreMap& map, uint32_t y_begin,
                uint32_t y_end) {
  const uint32_t W = hay.width, w = p.w, h = p.h;
  const size_t row_len = size_t(W) * 3;
  thread_local std::vector<uint64_t> col_s, col_q;
  col_s.assign(row_len, 0);
  col_q.assign(row_len, 0);
  for (uint32_t j = y_begin; j < y_begin + h; ++j) {
    const uint8_t* r = hay.row(j);
    for (size_t k = 0; k < row_len; ++k) {
      col_s[k] += r[k];
      col_q[k] += uint64_t(r[k]) * r[k];
    }
  }
  const uint8_t* hay_end = hay.pixels.data() + hay.pixels.size();
  const CrossFn fast = vector_cross();
  const double n = p.n;
  for (uint32_t y = y_begin; y < y_end; ++y) {
    if (y > y_begin) {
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
      const uint8_t* hp = hay.row(y) + size_t(x) * 3;
      const bool room = hp + row_len * (h - 1) + p.padded <= hay_end;
      const uint64_t cross = room ? fast(p, hp, row_len) : cross_scalar(p, hp, row_len);
      double num = double(cross) - (p.mean_p[0] * double(ws[0]) + p.mean_p[1] * double(ws[1]) +
                                    p.mean_p[2] * double(ws[2]));
      double score = num / (std::sqrt(v) * p.dp);
      out_row[x] = static_cast<float>(std::clamp(score, -1.0, 1.0));
    }
  }
}

// Below this many multiply-adds a score map is not worth handing to other threads.
constexpr uint64_t kParallelWork = 2'000'000;

}  // namespace

ScoreMap ncc_score_map(const RgbImage& hay, const RgbImage& pat) {
  ScoreMap map;
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return map;
  map.width = hay.width - pat.width + 1;
  map.height = hay.height - pat.height + 1;
  map.scores.assign(size_t(map.width) * map.height, 0.0f);
  const PreparedPattern p = prepare(pat);
  if (p.dp < 1e-6) return map;
  const uint64_t work = uint64_t(p.row_len) * p.h * map.width * map.height;
  const uint32_t bands =
      work < kParallelWork ? 1 : uint32_t(std::min<uint64_t>(map.height, parallel_width() * 4));
  const uint32_t per_band = (map.height + bands - 1) / bands;
  parallel_for(bands, [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band;
    const uint32_t y1 = std::min(map.height, y0 + per_band);
    if (y0 < y1) score_rows(hay, p, map, y0, y1);
  });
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
  // The refinement windows are independent: score them side by side, append them in order.
  std::vector<std::vector<TemplateMatch>> fine(coarse.size());
  parallel_for(coarse.size(), [&](size_t k) {
    const TemplateMatch& c = coarse[k];
    int64_t x0 = std::max<int64_t>(0, 4 * int64_t(c.x) - 8);
    int64_t x1 = std::min<int64_t>(W, 4 * int64_t(c.x) + sw + 8);
    int64_t y0 = std::max<int64_t>(0, 4 * int64_t(c.y) - 8);
    int64_t y1 = std::min<int64_t>(H, 4 * int64_t(c.y) + sh + 8);
    if (x1 <= x0 + sw || y1 <= y0 + sh) return;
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
