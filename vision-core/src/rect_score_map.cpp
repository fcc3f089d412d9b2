#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "rect_kernel.h"
#include "score_maps.h"
#include "search_common.h"
#include "vision/parallel.h"

namespace qel::vision::detail {

uint32_t colour_at(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// Empty when the pattern costs more than `max_cost` lookups per position, or when one of its
// rectangles could sum to 2^31 or more in a channel.
std::optional<RectPattern> as_rectangles(const RgbImage& pat, size_t max_cost) {
  if (pat.empty() || uint64_t(pat.width) * pat.height * 255 >= (uint64_t(1) << 31))
    return std::nullopt;
  // The background is the most common colour of at most 1024 pixels spread over the pattern: any
  // colour gives the same sums, and a textured pattern (most of the patterns asked for) is turned
  // down within its first rows, so it should cost next to nothing.
  std::unordered_map<uint32_t, uint32_t> counts;
  uint32_t best = 0, best_count = 0;
  const size_t pixels = size_t(pat.width) * pat.height, step = std::max<size_t>(1, pixels / 1024);
  for (size_t i = 0; i < pixels * 3; i += step * 3) {
    const uint32_t c = colour_at(&pat.pixels[i]);
    const uint32_t k = ++counts[c];
    // The first colour to reach the highest count wins: the form does not depend on the map's
    // order.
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
void channel_tables(const RgbImage& hay, std::vector<uint32_t> (&sat)[3],
                    std::vector<uint8_t> (&plane)[3]) {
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
      uint8_t* pl[3] = {plane[0].data() + size_t(y) * hay.width,
                        plane[1].data() + size_t(y) * hay.width,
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
ScoreMap rect_score_map(const RgbImage& hay, const PreparedPattern& prepared,
                        const RectPattern& rp) {
  ScoreMap map;
  const detail::PatternView& p = prepared.view;
  if (!sized_map(hay, p, map)) return map;
  // About 31 MB at 1920 x 1080, kept for the next search (see KeptScratch). The workers reach
  // them through references.
  static KeptScratch<RectTables> kept;
  KeptScratch<RectTables>::Lease tables = kept.take();
  std::vector<uint32_t>(&sat)[3] = (*tables).sat;
  std::vector<uint8_t>(&plane)[3] = (*tables).plane;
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
      by_delta[k].push_back(
          {r.y0 * sw + r.x0, r.y0 * sw + r.x1, r.y1 * sw + r.x0, r.y1 * sw + r.x1, c});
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

}  // namespace qel::vision::detail
