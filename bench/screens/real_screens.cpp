/*
 * Loads screenshots, cuts test patterns out of them and works out by exhaustive scoring which
 * matches a search should report. A cut is drawn from a seeded generator and kept once its pixel
 * variance and row changes pass the texture test, so the same seed and screen give the same
 * pattern. The reference answers then come from a greedy pass over score-sorted peaks.
 */
#include "real_screens.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "host/image.h"

namespace qel::screens {

vision::RgbImage load(const char* name) {
  const std::string path = std::string(QEL_SCREENS_DIR) + "/" + name;
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  auto pic = decode_picture(bytes.data(), bytes.size());
  if (!pic) {
    std::fprintf(stderr, "cannot read the screenshot %s\n", path.c_str());
    return vision::RgbImage();
  }
  return std::move(pic.value());
}

bool textured(const vision::RgbImage& p) {
  double s = 0, q = 0;
  const double n = double(p.pixels.size());
  for (uint8_t v : p.pixels) {
    s += v;
    q += double(v) * v;
  }
  size_t distinct_rows = 0;
  for (uint32_t y = 1; y < p.height; ++y) {
    distinct_rows += !std::equal(p.row(y), p.row(y) + size_t(p.width) * 3, p.row(y - 1));
  }
  // Variance above 400 means a standard deviation over 20. The row test needs two thirds of the
  // height to differ from the row above: 20 changes for 30 rows. An empty picture gives NaN here
  // and so counts as untextured.
  return q / n - (s / n) * (s / n) > 400 && distinct_rows * 3 >= p.height * 2;
}

vision::RgbImage textured_cut(const vision::RgbImage& screen, uint32_t w, uint32_t h,
                              uint32_t seed) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    // The + 1 lets a cut touch the right and bottom edges; w and h must not exceed the screen, or
    // the unsigned subtraction wraps.
    const uint32_t x = rng() % (screen.width - w + 1), y = rng() % (screen.height - h + 1);
    vision::RgbImage p = vision::copy_subimage(screen, x, y, w, h);
    if (textured(p)) return p;
  }
  return vision::copy_subimage(screen, 0, 0, w, h);
}

std::vector<vision::TemplateMatch> exact_answers(const vision::RgbImage& hay,
                                                 const vision::RgbImage& pat,
                                                 const vision::SearchOptions& o) {
  auto peaks = vision::find_peaks(vision::ncc_score_map(hay, pat), pat.width, pat.height,
                                  o.threshold, 0, 0, 1.0f);
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const vision::TemplateMatch& a, const vision::TemplateMatch& b) {
                     return a.score > b.score;
                   });
  std::vector<vision::TemplateMatch> kept;
  for (const vision::TemplateMatch& m : peaks) {
    if (kept.size() >= o.max_results) break;
    bool overlaps = false;
    for (const vision::TemplateMatch& k : kept) {
      const int64_t ow =
          std::min<int64_t>(m.x + int64_t(m.w), k.x + int64_t(k.w)) - std::max(m.x, k.x);
      const int64_t oh =
          std::min<int64_t>(m.y + int64_t(m.h), k.y + int64_t(k.h)) - std::max(m.y, k.y);
      // Intersection over union of at least 1/4, kept in integers. Two 10x10 boxes 6 apart in x
      // share 40 of 160, and 4 * 40 >= 160 drops the lower-scored one; 7 apart, 120 < 170 keeps
      // both. Both extents must be positive, since two negative ones would multiply to a false
      // overlap.
      if (ow > 0 && oh > 0 && 4 * ow * oh >= int64_t(m.w) * m.h + int64_t(k.w) * k.h - ow * oh)
        overlaps = true;
    }
    if (!overlaps) kept.push_back(m);
  }
  return kept;
}

}  // namespace qel::screens
