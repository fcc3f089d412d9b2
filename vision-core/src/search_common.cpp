#include "search_common.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "vision/parallel.h"
#include "vision/template_match.h"

namespace qel::vision {

namespace {

std::atomic<uint64_t> g_work_done{0};

}  // namespace

namespace detail {

namespace {

constexpr uint32_t kMaxRowBands = 128;

}  // namespace

uint32_t row_bands(uint64_t work, size_t rows) {
  if (work < 32768) return 1;
  return uint32_t(
      std::max<size_t>(1, std::min<size_t>({rows, parallel_width() * 2, kMaxRowBands})));
}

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
    for (uint32_t j = uint32_t(band) * per_band;
         j < std::min(pat.height, uint32_t(band + 1) * per_band); ++j) {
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

uint64_t search_work_done() { return g_work_done.load(std::memory_order_relaxed); }

}  // namespace qel::vision
