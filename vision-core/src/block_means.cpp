// The block means of the coarse screen: a haystack or a pattern as the means of its b x b blocks.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <immintrin.h>
#include <vector>

#include "coarse_screen.h"
#include "vision/parallel.h"

namespace qel::vision::detail {

// The rounded mean of the b x b block (b a power of two) whose corner is (x, y), for every corner:
// a (W - b + 1) x (H - b + 1) picture. Running column sums per band of rows, as in the score map.
RgbImage box_means(const RgbImage& img, uint32_t b) {
  if (img.width < b || img.height < b) return RgbImage();
  const uint32_t ow = img.width - b + 1, oh = img.height - b + 1;
  const size_t row_len = size_t(img.width) * 3;
  // b is a power of two: the mean is a shift.
  const uint32_t shift = 2 * uint32_t(std::countr_zero(b)), half = (b * b) / 2;
  RgbImage out(ow, oh);
  // A band first sums the b rows above its first: bands of at least b rows, one a thread.
  const uint32_t bands =
      uint64_t(row_len) * oh < 100'000
          ? 1
          : std::clamp<uint32_t>(oh / b, 1, uint32_t(std::min<size_t>(64, parallel_width())));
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
  const uint32_t bands = band_count(ch, 2);
  const uint32_t per_band = (ch + bands - 1) / bands;
  parallel_for(bands, [&](size_t band) {
    const uint32_t j0 = uint32_t(band) * per_band, j1 = std::min(ch, j0 + per_band);
    // The column sums of a block row: b values of at most 255 each, 16 bits up to b = 256. They are
    // summed 32 bytes at a time in registers over the block's rows and stored once.
    thread_local std::vector<uint16_t> col16;
    thread_local std::vector<uint32_t> col32;
    const bool narrow = b <= 256;
    if (narrow) {
      col16.resize(row_len + 16);
    } else {
      col32.resize(row_len);
    }
    std::vector<const uint8_t*> rows(b);
    for (uint32_t j = j0; j < j1; ++j) {
      for (uint32_t r = 0; r < b; ++r) rows[r] = img.row(j * b + r);
      if (narrow) {
        const __m128i zero = _mm_setzero_si128();
        uint16_t* col = col16.data();
        size_t k = 0;
        for (; k + 32 <= row_len; k += 32) {
          __m128i a0 = zero, a1 = zero, a2 = zero, a3 = zero;
          for (uint32_t r = 0; r < b; ++r) {
            const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + k));
            const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + k + 16));
            a0 = _mm_add_epi16(a0, _mm_unpacklo_epi8(v0, zero));
            a1 = _mm_add_epi16(a1, _mm_unpackhi_epi8(v0, zero));
            a2 = _mm_add_epi16(a2, _mm_unpacklo_epi8(v1, zero));
            a3 = _mm_add_epi16(a3, _mm_unpackhi_epi8(v1, zero));
          }
          _mm_storeu_si128(reinterpret_cast<__m128i*>(col + k), a0);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(col + k + 8), a1);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(col + k + 16), a2);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(col + k + 24), a3);
        }
        for (; k < row_len; ++k) {
          uint32_t sum = 0;
          for (uint32_t r = 0; r < b; ++r) sum += rows[r][k];
          col[k] = uint16_t(sum);
        }
        uint8_t* o = out.row(j);
        for (uint32_t i = 0; i < cw; ++i) {
          const uint16_t* p = col + size_t(i) * b * 3;
          uint32_t s0 = 0, s1 = 0, s2 = 0;
          for (uint32_t m = 0; m < 3 * b; m += 3) {
            s0 += p[m];
            s1 += p[m + 1];
            s2 += p[m + 2];
          }
          o[3 * i] = uint8_t((s0 + half) >> shift);
          o[3 * i + 1] = uint8_t((s1 + half) >> shift);
          o[3 * i + 2] = uint8_t((s2 + half) >> shift);
        }
        continue;
      }
      std::fill(col32.begin(), col32.end(), 0u);
      for (uint32_t r = 0; r < b; ++r) {
        for (size_t k = 0; k < row_len; ++k) col32[k] += rows[r][k];
      }
      uint8_t* o = out.row(j);
      for (uint32_t i = 0; i < cw; ++i) {
        uint32_t sum[3] = {0, 0, 0};
        const size_t at = size_t(i) * b * 3;
        for (uint32_t k = 0; k < b; ++k) {
          for (int c = 0; c < 3; ++c) sum[c] += col32[at + 3 * k + c];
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

const RgbImage& CoarseHaystacks::at_block(uint32_t b) {
  for (const auto& [size, img] : made_) {
    if (size == b) return img;
  }
  made_.emplace_back(b, grid_means(hay_, b));
  return made_.back().second;
}

}  // namespace qel::vision::detail
