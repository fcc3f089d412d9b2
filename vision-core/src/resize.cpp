/*
 * Resamples an RGB image to a new size with a separable triangle or Lanczos kernel. make_taps
 * works out, once per axis, which source indices feed each output index and with what weights.
 * resize then blends source rows with the vertical taps into one scratch row and blends that row's
 * pixels with the horizontal taps. The tap tables are only read once built and each band has its
 * own scratch rows, so bands write to nothing they share.
 */
#include "vision/resize.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "vision/parallel.h"

namespace qel::vision {
namespace {

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

double sinc(double x) {
  // The limit at zero; the formula below would divide 0 by 0.
  if (x == 0.0) return 1.0;
  double a = std::numbers::pi * x;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::fabs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// The taps of one output index along one axis: first source index and normalised weights.
struct Taps {
  std::vector<uint32_t> start;
  std::vector<uint32_t> count;
  std::vector<double> weights;  // count[i] weights per output, concatenated
  // Where output i's weights begin: source index start[i] + k goes with weights[offset[i] + k].
  std::vector<size_t> offset;
};

Taps make_taps(uint32_t src_len, uint32_t dst_len, ResizeFilter filter) {
  Taps t;
  t.start.resize(dst_len);
  t.count.resize(dst_len);
  t.offset.resize(dst_len);
  const double radius = filter == ResizeFilter::kTriangle ? 1.0 : 3.0;
  const double ratio = double(src_len) / double(dst_len);
  // Shrinking widens the kernel by the ratio so that no source pixel is skipped; enlarging keeps
  // its natural width.
  const double stretch = std::max(1.0, ratio);
  const double reach = radius * stretch;
  for (uint32_t i = 0; i < dst_len; ++i) {
    // Pixel centres lie at half-integers. Shrinking 6 to 2 with the triangle, output 0 has centre
    // 1.5 and reach 3, so indices 0 to 4 with weights 2/3, 1, 2/3, 1/3, 0, normalised to 0.25,
    // 0.375, 0.25, 0.125, 0.
    double centre = (i + 0.5) * ratio;
    double lo = std::floor(centre - reach);
    int64_t first = lo < 0 ? 0 : static_cast<int64_t>(lo);
    first = std::min<int64_t>(first, int64_t(src_len) - 1);
    double hi = std::ceil(centre + reach);
    int64_t end = hi > double(src_len) ? int64_t(src_len) : static_cast<int64_t>(hi);
    end = std::max(end, first + 1);
    t.start[i] = static_cast<uint32_t>(first);
    t.count[i] = static_cast<uint32_t>(end - first);
    t.offset[i] = t.weights.size();
    double sum = 0;
    for (int64_t j = first; j < end; ++j) {
      double x = (double(j) - centre + 0.5) / stretch;
      double w = filter == ResizeFilter::kTriangle ? triangle(x) : lanczos3(x);
      t.weights.push_back(w);
      sum += w;
    }
    double* w = t.weights.data() + t.offset[i];
    // Dividing by the sum keeps a constant image constant, also at borders where part of the
    // kernel is cut off.
    if (sum != 0.0) {
      for (uint32_t k = 0; k < t.count[i]; ++k) w[k] /= sum;
    }
  }
  return t;
}

uint8_t to_channel(double v) {
  // Written as a negation so that NaN also gives 0; negative Lanczos lobes end here too.
  if (!(v > 0.0)) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(std::floor(v + 0.5));
}

}  // namespace

RgbImage resize(const RgbImage& src, uint32_t width, uint32_t height, ResizeFilter filter) {
  if (width == src.width && height == src.height) return src;
  // make_taps needs at least one source pixel, since it clamps indices to src_len - 1.
  if (width == 0 || height == 0 || src.empty()) return RgbImage(width, height);

  // Each output row is its vertical pass (src.width pixels, float channels) followed at once by its
  // horizontal pass: the same values as two whole-image passes, without the intermediate image,
  // and rows are independent, so bands of them run side by side.
  const Taps vt = make_taps(src.height, height, filter);
  const Taps ht = make_taps(src.width, width, filter);
  const size_t row_len = size_t(src.width) * 3;
  RgbImage out(width, height);
  auto one_row = [&](uint32_t i, std::vector<double>& acc, std::vector<float>& mid) {
    std::fill(acc.begin(), acc.end(), 0.0);
    const double* w = vt.weights.data() + vt.offset[i];
    for (uint32_t k = 0; k < vt.count[i]; ++k) {
      const uint8_t* s = src.row(vt.start[i] + k);
      const double wk = w[k];
      for (size_t c = 0; c < row_len; ++c) acc[c] += wk * s[c];
    }
    for (size_t c = 0; c < row_len; ++c) mid[c] = static_cast<float>(acc[c]);
    uint8_t* o = out.row(i);
    for (uint32_t x = 0; x < width; ++x) {
      const double* hw = ht.weights.data() + ht.offset[x];
      const float* m = mid.data() + size_t(ht.start[x]) * 3;
      double r = 0, g = 0, b = 0;
      for (uint32_t k = 0; k < ht.count[x]; ++k) {
        r += hw[k] * m[3 * k];
        g += hw[k] * m[3 * k + 1];
        b += hw[k] * m[3 * k + 2];
      }
      o[3 * x] = to_channel(r);
      o[3 * x + 1] = to_channel(g);
      o[3 * x + 2] = to_channel(b);
    }
  };
  uint64_t work = 0;
  for (uint32_t i = 0; i < height; ++i) work += uint64_t(vt.count[i]) * row_len;
  const uint32_t bands =
      work < 1'000'000 ? 1 : std::min<uint32_t>(height, uint32_t(parallel_width() * 4));
  const uint32_t per_band = (height + bands - 1) / bands;
  parallel_for(bands, [&](size_t b) {
    std::vector<double> acc(row_len);
    std::vector<float> mid(row_len);
    // Rounding per_band up can leave late bands without rows: 9 rows in 8 bands give 2 each, so
    // band 5 starts at 10 and its loop does not run.
    const uint32_t y0 = uint32_t(b) * per_band, y1 = std::min(height, y0 + per_band);
    for (uint32_t i = y0; i < y1; ++i) one_row(i, acc, mid);
  });
  return out;
}

}  // namespace qel::vision
