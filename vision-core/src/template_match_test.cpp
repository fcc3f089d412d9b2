#include "vision/template_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <set>
#include <thread>

#include "coarse_screen.h"
#include "vision/resize.h"

// Global replacements of new and delete: GCC sees free() of what the replaced new returned.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation of this test binary, to prove that absurd scales allocate nothing
// big.
static std::atomic<size_t> g_largest_allocation{0};
void* operator new(size_t n) {
  size_t prev = g_largest_allocation.load();
  while (n > prev && !g_largest_allocation.compare_exchange_weak(prev, n)) {
  }
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
// The other forms too: the library's own ones need not come here (under AddressSanitizer its
// nothrow and array forms allocate for themselves, and the free() above then met memory it had
// not given out, as std::stable_sort's buffer did).
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n) { return ::operator new(n); }
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace qel::vision {
namespace {

// Piecewise-constant noise in blocks of `block` pixels: structure that survives a quarter-size
// pass, as screen content does.
RgbImage blocks(uint32_t w, uint32_t h, uint32_t block, uint32_t seed) {
  std::mt19937 rng(seed);
  uint32_t bw = (w + block - 1) / block, bh = (h + block - 1) / block;
  std::vector<uint8_t> colours(size_t(bw) * bh * 3);
  for (auto& c : colours) c = uint8_t(rng());
  RgbImage img(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* c = &colours[(size_t(y / block) * bw + x / block) * 3];
      for (int k = 0; k < 3; ++k) img.row(y)[3 * x + k] = c[k];
    }
  }
  return img;
}

RgbImage flat(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  RgbImage img(w, h);
  for (size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

void paste(RgbImage& dst, const RgbImage& src, uint32_t x, uint32_t y) {
  for (uint32_t r = 0; r < src.height; ++r) {
    std::copy(src.row(r), src.row(r) + size_t(src.width) * 3, dst.row(y + r) + size_t(x) * 3);
  }
}

SearchOptions opts(float threshold, uint64_t max_results = 16, float scale = 1.0f,
                   bool multi = false) {
  SearchOptions o;
  o.threshold = threshold;
  o.max_results = max_results;
  o.scale = scale;
  o.multi_scale = multi;
  return o;
}

TEST(NccScoreMap, ScoresArePooledOverChannelsAndClamped) {
  RgbImage pattern = blocks(8, 6, 2, 1);
  RgbImage inverted = pattern;
  for (auto& v : inverted.pixels) v = uint8_t(255 - v);
  RgbImage brighter = pattern;  // an affine change per channel leaves the pooled score near 1
  for (auto& v : brighter.pixels) v = uint8_t(v / 2 + 60);
  struct Case {
    const char* what;
    RgbImage hay;
    float want;
  } cases[] = {
      {"identical", pattern, 1.0f},
      {"inverted", inverted, -1.0f},
      {"halved contrast", brighter, 1.0f},
      {"flat window scores 0", flat(8, 6, 9, 9, 9), 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScoreMap map = ncc_score_map(c.hay, pattern);
    ASSERT_EQ(map.width, 1u);
    ASSERT_EQ(map.height, 1u);
    EXPECT_NEAR(map.at(0, 0), c.want, 2e-3);
    EXPECT_LE(std::fabs(map.at(0, 0)), 1.0f);
  }
  EXPECT_EQ(ncc_score_map(flat(8, 6, 1, 2, 3), flat(8, 6, 1, 2, 3)).at(0, 0), 0.0f);
  // A map has (W - w + 1) x (H - h + 1) entries.
  ScoreMap big = ncc_score_map(blocks(30, 20, 3, 2), pattern);
  EXPECT_EQ(big.width, 23u);
  EXPECT_EQ(big.height, 15u);
  EXPECT_EQ(big.scores.size(), 23u * 15u);
}

TEST(FindPeaks, LocalMaximaPlateausBordersAndOffsets) {
  ScoreMap map{4,
               3,
               {0.9f, 0.5f, 0.7f, 0.7f,  //
                0.1f, 0.2f, 0.3f, 0.1f,  //
                0.95f, 0.1f, 0.1f, 0.6f}};
  auto hits = find_peaks(map, 5, 6, 0.6f, 100, 200, 1.5f);
  // (0,0) 0.9; the plateau (2,0)/(3,0) both stay; (0,2) 0.95; (3,2) 0.6 at the threshold.
  std::vector<TemplateMatch> want = {
      {100, 200, 5, 6, 0.9f, 1.5f},  {102, 200, 5, 6, 0.7f, 1.5f}, {103, 200, 5, 6, 0.7f, 1.5f},
      {100, 202, 5, 6, 0.95f, 1.5f}, {103, 202, 5, 6, 0.6f, 1.5f},
  };
  EXPECT_EQ(hits, want);
  EXPECT_TRUE(find_peaks(map, 5, 6, 0.96f, 0, 0, 1.0f).empty());
}

TEST(FindTemplate, EdgeCases) {
  RgbImage pic = blocks(40, 30, 3, 7);
  RgbImage hay = flat(200, 120, 40, 40, 40);
  paste(hay, pic, 10, 20);
  paste(hay, pic, 150, 20);  // the same picture again, far away: equal scores
  RgbImage wide = blocks(41, 30, 3, 7);

  struct Case {
    const char* what;
    RgbImage hay, pattern;
    SearchOptions o;
    std::vector<std::pair<int32_t, int32_t>> corners;  // expected hits in order
  } cases[] = {
      {"pattern equal to haystack", pic, pic, opts(0.99f), {{0, 0}}},
      {"one pixel wider than the haystack", pic, wide, opts(-1.0f), {}},
      {"one pixel taller than the haystack", pic, blocks(40, 31, 3, 7), opts(-1.0f), {}},
      {"flat pattern never passes 0.5", hay, flat(10, 10, 40, 40, 40), opts(0.5f), {}},
      {"flat haystack never matches", flat(100, 100, 3, 3, 3), pic, opts(0.01f), {}},
      {"two copies, row-major first on equal scores", hay, pic, opts(0.99f), {{10, 20}, {150, 20}}},
      {"max_results 1 keeps the best only", hay, pic, opts(0.99f, 1), {{10, 20}}},
      {"max_results 0 answers nothing", hay, pic, opts(-1.0f, 0), {}},
      {"threshold above 1 finds nothing", hay, pic, opts(1.01f), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto hits = find_template(c.hay, c.pattern, c.o);
    ASSERT_EQ(hits.size(), c.corners.size());
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].x, c.corners[i].first);
      EXPECT_EQ(hits[i].y, c.corners[i].second);
      EXPECT_EQ(hits[i].w, c.pattern.width);
      EXPECT_EQ(hits[i].h, c.pattern.height);
      EXPECT_NEAR(hits[i].score, 1.0f, 1e-3);
      EXPECT_EQ(hits[i].scale, 1.0f);
    }
  }
}

TEST(FindTemplate, ResultsAreSortedThinnedAndAboveThreshold) {
  RgbImage hay = blocks(120, 90, 4, 3);
  RgbImage pattern = copy_subimage(hay, 30, 40, 24, 20);
  auto hits = find_template(hay, pattern, opts(-1.0f, 1000));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0].x, 30);
  EXPECT_EQ(hits[0].y, 40);
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(hits[i - 1].score, hits[i].score);
    }
    for (size_t j = 0; j < i; ++j) {
      int64_t ow = std::min(hits[i].x + 24, hits[j].x + 24) - std::max(hits[i].x, hits[j].x);
      int64_t oh = std::min(hits[i].y + 20, hits[j].y + 20) - std::max(hits[i].y, hits[j].y);
      if (ow > 0 && oh > 0) {
        EXPECT_LT(4 * ow * oh, 2 * 24 * 20 - ow * oh);
      }
    }
  }
  // Negative thresholds let negative scores through, still thinned.
  EXPECT_GT(hits.size(), 4u);
}

TEST(FindTemplate, ScaleRules) {
  // A hit on a haystack shrunk by 1.5 at (10, 7) is reported at (15, 11) (10.5 rounds up), sized
  // 30 x 15.
  RgbImage big = blocks(90, 60, 1, 11);
  RgbImage shrunk = resize(big, 60, 40, ResizeFilter::kTriangle);
  RgbImage pattern = copy_subimage(shrunk, 10, 7, 20, 10);
  auto hits = find_template(big, pattern, opts(0.99f, 1, 1.5f));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (TemplateMatch{15, 11, 30, 15, hits[0].score, 1.5f}));
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-4);

  // 1.0005 counts as 1 (the pattern is not resized); 1.002 resizes 500 to 501 pixels.
  RgbImage strip = blocks(600, 40, 5, 5);
  RgbImage long_pattern = copy_subimage(strip, 50, 10, 500, 20);
  auto same = find_template(strip, long_pattern, opts(0.99f, 1, 1.0005f));
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].w, 500u);
  EXPECT_EQ(same[0].x, 50);
  EXPECT_EQ(same[0].scale, 1.0005f);
  auto grown = find_template(strip, long_pattern, opts(0.5f, 1, 1.002f));
  ASSERT_EQ(grown.size(), 1u);
  EXPECT_EQ(grown[0].w, 501u);
  EXPECT_EQ(grown[0].h, 20u);

  // Multi-scale around 1.2: 1.2, 1.08 and 1.14 enlarge the pattern (hit sizes are the resized
  // pattern's), 1.26 and 1.32 shrink the haystack (hits sit on the lattice of the factor).
  RgbImage hay = blocks(160, 120, 4, 9);
  RgbImage small = copy_subimage(hay, 0, 0, 20, 20);
  auto multi = find_template(hay, small, opts(-1.0f, 100000, 1.2f, true));
  ASSERT_FALSE(multi.empty());
  const std::set<float> five = {1.2f, 0.9f * 1.2f, 0.95f * 1.2f, 1.05f * 1.2f, 1.1f * 1.2f};
  for (const auto& m : multi) {
    SCOPED_TRACE(m.scale);
    ASSERT_TRUE(five.count(m.scale));
    EXPECT_EQ(m.w, saturate_u32(20.0f * m.scale));
    if (m.scale >= 1.25f) {
      int32_t k = int32_t(std::lround(m.x / m.scale));
      EXPECT_EQ(m.x, saturate_i32(float(k) * m.scale));
    }
  }
  // Around 1 nothing shrinks the haystack: the exact copy is the best hit, at scale 1.
  auto around_one = find_template(hay, small, opts(0.5f, 16, 1.0f, true));
  ASSERT_FALSE(around_one.empty());
  EXPECT_EQ(around_one[0], (TemplateMatch{0, 0, 20, 20, around_one[0].score, 1.0f}));
}

TEST(FindTemplate, AbsurdScalesReturnQuicklyWithoutLargeAllocations) {
  RgbImage hay = blocks(300, 200, 4, 13);
  RgbImage pattern = copy_subimage(hay, 40, 40, 30, 30);
  RgbImage dot = copy_subimage(hay, 40, 40, 1, 1);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (float scale : {1e6f, 3e38f, inf, 1e-30f, 0.0f, -5.0f, nan, 39.37f}) {
    for (const RgbImage* p : {&pattern, &dot}) {
      SCOPED_TRACE(scale);
      g_largest_allocation = 0;
      auto hits = find_template(hay, *p, opts(0.8f, 16, scale, true));
      // Nothing can be found, and no buffer larger than a few copies of the haystack was asked for.
      EXPECT_TRUE(hits.empty());
      EXPECT_LT(g_largest_allocation.load(), size_t(16) << 20);
    }
  }
}

TEST(FindTemplate, CoarseToFinePathFindsThePatternOnce) {
  // 16 x 16 on 2000 x 2000: work 256 * 1985 * 1985 is above 50,000,000, so the quarter-size pass
  // chooses the places; the exact copy comes back once although refinement windows overlap.
  RgbImage hay = blocks(2000, 2000, 8, 17);
  for (auto [x, y, w, h] : {std::array<uint32_t, 4>{1000, 600, 16, 16}, {333, 1501, 64, 48}}) {
    SCOPED_TRACE(x);
    RgbImage pattern = copy_subimage(hay, x, y, w, h);
    auto hits = find_template(hay, pattern, opts(0.95f, 16));
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].x, int32_t(x));
    EXPECT_EQ(hits[0].y, int32_t(y));
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-4);
    std::set<std::pair<int32_t, int32_t>> corners;
    for (const auto& m : hits) EXPECT_TRUE(corners.insert({m.x, m.y}).second);
  }
  // Narrow patterns are always searched directly.
  RgbImage hay2 = blocks(400, 300, 8, 19);
  RgbImage narrow = copy_subimage(hay2, 123, 45, 15, 40);
  auto hits = find_template(hay2, narrow, opts(0.99f, 1));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].x, 123);
  EXPECT_EQ(hits[0].y, 45);
}

// Thin dark strokes on a light background, as text and line art are: structure that a shrunk
// picture keeps only where it falls on the shrinking grid.
RgbImage strokes(uint32_t w, uint32_t h, uint32_t seed) {
  RgbImage img = flat(w, h, 236, 236, 236);
  std::mt19937 rng(seed);
  for (int k = 0; k < int(w * h / 40); ++k) {
    uint32_t x = rng() % w, y = rng() % h, len = 2 + rng() % 7;
    bool across = rng() % 2;
    uint8_t c = uint8_t(rng() % 90);
    for (uint32_t i = 0; i < len; ++i) {
      uint32_t px = across ? x + i : x, py = across ? y : y + i;
      if (px >= w || py >= h) break;
      uint8_t* p = img.row(py) + 3 * size_t(px);
      p[0] = c;
      p[1] = uint8_t(c + 10);
      p[2] = uint8_t(c + 20);
    }
  }
  return img;
}

TEST(FindTemplate, ExactCutOutsAreFoundAtEveryGridOffset) {
  // Work above 50,000,000 for every size, so the coarse pass chooses the places.
  const RgbImage hay = strokes(1600, 1000, 23);
  for (uint32_t size : {16u, 24u, 32u, 64u}) {
    for (uint32_t off = 0; off < 16; ++off) {
      const uint32_t x = 400 + 4 * (off * 37 % 200) + off % 4,
                     y = 200 + 4 * (off * 23 % 120) + off / 4;
      SCOPED_TRACE(testing::Message() << size << "x" << size << " at " << x << "," << y);
      RgbImage pattern = copy_subimage(hay, x, y, size, size);
      auto hits = find_template(hay, pattern, opts(0.8f, 4));
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].x, int32_t(x));
      EXPECT_EQ(hits[0].y, int32_t(y));
      EXPECT_GE(hits[0].score, 0.99f);
    }
  }
}

TEST(FindTemplate, CoarsePathHitsArePeaksOfTheFullMapUpToTheEdges) {
  // A haystack whose width is no multiple of any vector width, and odd-sized cut-outs touching
  // its edges: the coarse pass's vectors run past the rows' ends there. Every hit must be a peak
  // of the full score map with the very same score, and the cut-out must be among them.
  const RgbImage hay = strokes(1003, 709, 41);
  struct Case {
    uint32_t x, y, w, h;
  };
  for (const Case& c :
       {Case{1003 - 17, 709 - 23, 17, 23}, Case{0, 0, 33, 31}, Case{1003 - 45, 300, 45, 16},
        Case{500, 709 - 37, 61, 37}, Case{1003 - 16, 0, 16, 64}, Case{0, 709 - 27, 99, 27}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    const RgbImage pattern = copy_subimage(hay, c.x, c.y, c.w, c.h);
    const std::vector<TemplateMatch> hits = match_one_scale(hay, pattern, 1.0f, 0.8f);
    const std::vector<TemplateMatch> peaks =
        find_peaks(ncc_score_map(hay, pattern), c.w, c.h, 0.8f, 0, 0, 1.0f);
    bool found = false;
    for (const TemplateMatch& m : hits) {
      EXPECT_NE(std::find(peaks.begin(), peaks.end(), m), peaks.end())
          << m.x << "," << m.y << " " << m.score;
      found |= m.x == int32_t(c.x) && m.y == int32_t(c.y) && m.score >= 0.99f;
    }
    EXPECT_TRUE(found);
  }
}

TEST(FindTemplate, SearchesAnswerAlikeWhateverWasSearchedBefore) {
  // The coarse pass keeps its tables, place lists and marks from one search for the next (one set
  // for the process; a search that finds it taken makes its own). Every search must answer as it
  // did first, in any order of searches of other sizes, haystacks, thresholds (0.3 gives well over
  // the places whose room is kept) and limits, and while another thread searches too.
  const RgbImage wide = strokes(1600, 1000, 23), odd = strokes(1003, 709, 41),
                 tiles = blocks(1200, 900, 8, 17);
  struct Search {
    const RgbImage* hay;
    uint32_t x, y, w, h;
    float threshold;
    uint32_t limit;
  };
  const std::vector<Search> searches = {
      {&wide, 400, 200, 16, 16, 0.8f, 4},     {&wide, 700, 300, 33, 31, 0.3f, 50},
      {&odd, 0, 0, 64, 64, 0.8f, 1},          {&odd, 500, 300, 128, 96, 0.3f, 50},
      {&tiles, 333, 201, 64, 48, 0.6f, 16},   {&wide, 100, 100, 256, 256, 0.8f, 2},
      {&tiles, 600, 400, 300, 260, 0.3f, 50}, {&odd, 1003 - 45, 300, 45, 16, 0.3f, 50}};
  auto run = [&](const Search& s) {
    return find_template(*s.hay, copy_subimage(*s.hay, s.x, s.y, s.w, s.h),
                         opts(s.threshold, s.limit));
  };
  std::vector<std::vector<TemplateMatch>> first;
  for (const Search& s : searches) first.push_back(run(s));
  for (size_t k = 0; k < searches.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "search " << k);
    ASSERT_FALSE(first[k].empty());
    EXPECT_EQ(first[k][0].x, int32_t(searches[k].x));
    EXPECT_EQ(first[k][0].y, int32_t(searches[k].y));
  }
  for (size_t k = searches.size(); k-- > 0;) {
    SCOPED_TRACE(testing::Message() << "search " << k << " again, in reverse order");
    EXPECT_EQ(run(searches[k]), first[k]);
  }
  std::vector<std::vector<TemplateMatch>> beside(searches.size());
  std::thread other([&] {
    for (size_t k = 0; k < searches.size(); ++k) beside[k] = run(searches[k]);
  });
  for (size_t k = 0; k < searches.size(); ++k) {
    SCOPED_TRACE(testing::Message() << "search " << k << " beside another thread's");
    EXPECT_EQ(run(searches[(k + 3) % searches.size()]), first[(k + 3) % searches.size()]);
  }
  other.join();
  for (size_t k = 0; k < searches.size(); ++k)
    EXPECT_EQ(beside[k], first[k]) << "the other thread's search " << k;
}

TEST(FindTemplate, CoarsePathHitsOfRowsWiderThan2048PixelsAreExact) {
  // The check windows sum a row's pixels in vectors, in runs of 2048 pixels whose 16-bit sums stay
  // exact: rows longer than one run, with a piece past the last whole one, must sum exactly too.
  const RgbImage hay = strokes(2613, 61, 43);
  struct Case {
    uint32_t x, y, w, h;
  };
  for (const Case& c : {Case{57, 20, 2500, 20}, Case{0, 61 - 17, 2613 - 9, 17}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " at " << c.x << "," << c.y);
    const RgbImage pattern = copy_subimage(hay, c.x, c.y, c.w, c.h);
    const std::vector<TemplateMatch> peaks =
        find_peaks(ncc_score_map(hay, pattern), c.w, c.h, 0.5f, 0, 0, 1.0f);
    const std::vector<TemplateMatch> hits = match_one_scale(hay, pattern, 1.0f, 0.5f);
    bool found = false;
    for (const TemplateMatch& m : hits) {
      EXPECT_NE(std::find(peaks.begin(), peaks.end(), m), peaks.end())
          << m.x << "," << m.y << " " << m.score;
      found |= m.x == int32_t(c.x) && m.y == int32_t(c.y) && m.score >= 0.99f;
    }
    EXPECT_TRUE(found);
  }
}

// A w x h box: a border of `edge` (1 pixel, or `thick`) around a flat inside, as empty fields,
// panels and check boxes are drawn; with `round`, each corner has a few blended pixels.
RgbImage box(uint32_t w, uint32_t h, std::array<uint8_t, 3> inside, std::array<uint8_t, 3> edge,
             uint32_t thick = 1, bool round = false) {
  RgbImage img = flat(w, h, inside[0], inside[1], inside[2]);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool border = x < thick || y < thick || x + thick >= w || y + thick >= h;
      if (!border) continue;
      uint8_t* p = img.row(y) + 3 * size_t(x);
      for (int c = 0; c < 3; ++c) p[c] = edge[size_t(c)];
    }
  }
  if (round) {
    for (auto [cx, cy] :
         {std::pair<uint32_t, uint32_t>{0, 0}, {w - 2, 0}, {0, h - 2}, {w - 2, h - 2}}) {
      for (uint32_t k = 0; k < 4; ++k) {
        uint8_t* p = img.row(cy + k / 2) + 3 * size_t(cx + k % 2);
        for (int c = 0; c < 3; ++c)
          p[c] = uint8_t((inside[size_t(c)] * (k + 1) + edge[size_t(c)] * (4 - k)) / 5);
      }
    }
  }
  return img;
}

TEST(FindTemplate, FullMapsOfFewRectanglesEqualTheDirectSumBitForBit) {
  // Text-like strokes with boxes on them: twice the same box far apart, boxes in the corners, a
  // field and a near-flat patch. The width is no multiple of any vector width.
  RgbImage hay = strokes(637, 479, 77);
  const RgbImage b16 = box(16, 16, {255, 255, 255}, {136, 136, 136});
  const RgbImage field = box(60, 22, {255, 255, 255}, {118, 118, 118}, 1, true);
  paste(hay, b16, 0, 0);
  paste(hay, b16, 637 - 16, 479 - 16);
  paste(hay, b16, 300, 200);
  paste(hay, b16, 500, 90);
  paste(hay, field, 40, 300);
  RgbImage near_flat = flat(17, 17, 200, 200, 200);
  near_flat.row(8)[3 * 8] = 201;
  paste(hay, near_flat, 200, 400);
  RgbImage checker(16, 16);
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c) checker.row(y)[3 * x + c] = ((x + y) % 2) ? 20 : 230;
  paste(hay, checker, 600, 10);

  struct Case {
    const char* what;
    RgbImage pattern;
  } cases[] = {
      {"1x1 dot (flat)", flat(1, 1, 136, 136, 136)},
      {"2x1 two colours", copy_subimage(b16, 0, 1, 2, 1)},
      {"3x3 corner of a box", copy_subimage(b16, 0, 0, 3, 3)},
      {"8x8 box", box(8, 8, {255, 255, 255}, {136, 136, 136})},
      {"15x15 box (always direct)", box(15, 15, {255, 255, 255}, {136, 136, 136})},
      {"16x16 box, twice in the middle and in two corners", b16},
      {"17x17 box of two pixels' thickness", box(17, 17, {250, 250, 250}, {30, 60, 90}, 2)},
      {"16x40 box of another colour", box(16, 40, {240, 240, 240}, {51, 170, 102})},
      {"60x22 field with blended corners", field},
      {"17x17 near-flat patch", near_flat},
      {"16x16 checkerboard (dense, flat block means)", checker},
      {"16x16 box on the haystack's corner", copy_subimage(hay, 637 - 16, 479 - 16, 16, 16)},
      {"pattern equal to the haystack", hay},
  };
  for (const Case& c : cases) {
    for (float threshold : {0.8f, 0.5f}) {
      SCOPED_TRACE(testing::Message() << c.what << " at " << threshold);
      const auto want = find_peaks(ncc_score_map(hay, c.pattern), c.pattern.width, c.pattern.height,
                                   threshold, 0, 0, 1.0f);
      EXPECT_EQ(match_one_scale(hay, c.pattern, 1.0f, threshold), want);
    }
  }
  // The box is scored from its rectangles: a fraction of the direct sum's work.
  const uint64_t before = search_work_done();
  match_one_scale(hay, b16, 1.0f, 0.8f);
  EXPECT_LT(search_work_done() - before, uint64_t(16 * 16 * 3) * 622 * 464 / 8);
  // The duplicates come back, the first in row-major order first on equal scores.
  auto hits = find_template(hay, b16, opts(0.99f, 16));
  ASSERT_GE(hits.size(), 4u);
  EXPECT_EQ(std::make_pair(hits[0].x, hits[0].y), std::make_pair(0, 0));
  EXPECT_EQ(hits[0].score, hits[3].score);
  std::set<std::pair<int32_t, int32_t>> corners;
  for (size_t i = 0; i < 4; ++i) corners.insert({hits[i].x, hits[i].y});
  EXPECT_EQ(corners,
            (std::set<std::pair<int32_t, int32_t>>{{0, 0}, {300, 200}, {500, 90}, {621, 463}}));
}

// The coarse haystack's block means on the grid through (0, 0), for every block size the search
// takes and a few beyond (up to 512 px, past what 16-bit column sums hold), on pictures whose
// sides are no multiple of the block: white (the largest sums), noise, blocks of one colour and a
// picture of one block, each mean the rounded mean of its block's pixels.
TEST(GridMeans, RoundedMeansOfWholeBlocksForEverySize) {
  std::mt19937 rng(7);
  RgbImage noise(1100, 601);
  for (auto& v : noise.pixels) v = uint8_t(rng());
  const struct {
    const char* what;
    RgbImage img;
  } pictures[] = {
      {"white 1100x601", flat(1100, 601, 255, 255, 255)},
      {"noise 1100x601", noise},
      {"blocks of 5 px, 997x523", blocks(997, 523, 5, 3)},
      {"blocks of 3 px, 37x19", blocks(37, 19, 3, 4)},
  };
  for (const auto& p : pictures) {
    for (uint32_t b : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 256u, 512u}) {
      SCOPED_TRACE(testing::Message() << p.what << ", blocks of " << b);
      const RgbImage got = detail::grid_means(p.img, b);
      if (p.img.width < b || p.img.height < b) {
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_EQ(got.width, p.img.width / b);
      ASSERT_EQ(got.height, p.img.height / b);
      EXPECT_EQ(got.pixels, detail::block_grid(detail::box_means(p.img, b), b, 0, 0).pixels);
      // A few blocks summed here: the first, the last and one inside.
      for (const auto& [i, j] : {std::pair{0u, 0u}, std::pair{got.width - 1, got.height - 1},
                                 std::pair{got.width / 2, got.height / 3}}) {
        for (int c = 0; c < 3; ++c) {
          uint64_t sum = 0;
          for (uint32_t y = j * b; y < (j + 1) * b; ++y) {
            for (uint32_t x = i * b; x < (i + 1) * b; ++x) sum += p.img.row(y)[3 * x + c];
          }
          EXPECT_EQ(got.row(j)[3 * i + c],
                    uint8_t((sum + uint64_t(b) * b / 2) / (uint64_t(b) * b)));
        }
      }
    }
  }
}

TEST(Saturation, ConversionsRoundHalfAwayAndSaturate) {
  EXPECT_EQ(saturate_u32(10.5f), 11u);
  EXPECT_EQ(saturate_u32(-3.0f), 0u);
  EXPECT_EQ(saturate_u32(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(saturate_u32(1e20f), std::numeric_limits<uint32_t>::max());
  EXPECT_EQ(saturate_i32(-10.5f), -11);
  EXPECT_EQ(saturate_i32(-1e20f), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturate_i32(1e20f), std::numeric_limits<int32_t>::max());
}

}  // namespace
}  // namespace qel::vision
