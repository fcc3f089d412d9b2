#include "coarse_screen.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <immintrin.h>
#include <vector>

#include "screen_kernel.h"
#include "vision/parallel.h"

namespace qel::vision::detail {

namespace {

// Rows [y0, y1) of the statistics, from running column sums over the window's rows (exact
// integers: a window of a screenable pattern sums to less than 2^31 per channel, and its squares
// to less than 2^32, so 32 bits hold every sum).
void fill_stats_rows(const RgbImage& hay, WindowStats& st, uint32_t y0, uint32_t y1) {
  const uint32_t pw = st.w, ph = st.h, mw = hay.width - pw + 1;
  const size_t row_len = size_t(hay.width) * 3;
  thread_local std::vector<uint32_t> col_s_store, col_q_store;
  col_s_store.assign(row_len, 0);
  col_q_store.assign(row_len, 0);
  thread_local std::vector<double> q_store;
  q_store.resize(size_t(mw) * 3);
  uint32_t* __restrict col_s = col_s_store.data();
  uint32_t* __restrict col_q = col_q_store.data();
  auto add_row = [&](uint32_t y) {
    const uint8_t* r = hay.row(y);
    for (size_t k = 0; k < row_len; ++k) {
      col_s[k] += r[k];
      col_q[k] += uint32_t(r[k]) * r[k];
    }
  };
  auto take_row = [&](uint32_t y) {
    const uint8_t* r = hay.row(y);
    for (size_t k = 0; k < row_len; ++k) {
      col_s[k] -= r[k];
      col_q[k] -= uint32_t(r[k]) * r[k];
    }
  };
  const double n = double(pw) * ph;
  for (uint32_t y = y0; y < y1; ++y) {
    if (y == y0) {
      for (uint32_t j = y0; j < y0 + ph; ++j) add_row(j);
    } else {
      add_row(y + ph - 1);
      take_row(y - 1);
    }
    uint32_t ws[3] = {0, 0, 0}, wq[3] = {0, 0, 0};
    for (uint32_t i = 0; i < pw; ++i) {
      for (int c = 0; c < 3; ++c) {
        ws[c] += col_s[3 * i + c];
        wq[c] += col_q[3 * i + c];
      }
    }
    // The running sums first, then the variance terms in a loop of their own that the compiler
    // turns into vectors (the divisions are most of the cost), each lane the same operations in
    // the same order as one position alone.
    const size_t row = size_t(y) * st.stride;
    int32_t* __restrict s0 = st.s[0].data() + row;
    int32_t* __restrict s1 = st.s[1].data() + row;
    int32_t* __restrict s2 = st.s[2].data() + row;
    double* __restrict q0 = q_store.data();
    double* __restrict q1 = q0 + mw;
    double* __restrict q2 = q1 + mw;
    for (uint32_t x = 0; x < mw; ++x) {
      if (x > 0) {
        for (int c = 0; c < 3; ++c) {
          ws[c] += col_s[3 * (x + pw - 1) + c] - col_s[3 * (x - 1) + c];
          wq[c] += col_q[3 * (x + pw - 1) + c] - col_q[3 * (x - 1) + c];
        }
      }
      s0[x] = int32_t(ws[0]);
      s1[x] = int32_t(ws[1]);
      s2[x] = int32_t(ws[2]);
      q0[x] = double(wq[0]);
      q1[x] = double(wq[1]);
      q2[x] = double(wq[2]);
    }
    double* __restrict v = st.v.data() + row;
    for (uint32_t x = 0; x < mw; ++x) {
      const double a = double(s0[x]), b = double(s1[x]), c = double(s2[x]);
      double t = 0;
      t += std::max(0.0, q0[x] - a * a / n);
      t += std::max(0.0, q1[x] - b * b / n);
      t += std::max(0.0, q2[x] - c * c / n);
      v[x] = t;
    }
    for (uint32_t x = mw; x < st.stride; ++x) {
      const size_t i = size_t(y) * st.stride + x;
      st.v[i] = 0;
      for (auto& c : st.s) c[i] = 0;
    }
  }
}

// Rows [y0, y1) of the small haystack as the screening kernel's pair planes (see
// detail::ScreenJob), every entry of those rows written.
void pair_plane_rows(const RgbImage& hay, uint32_t stride, int32_t* planes, uint32_t y0,
                     uint32_t y1) {
  for (uint32_t y = y0; y < y1; ++y) {
    const uint8_t* r = hay.row(y);
    for (int c = 0; c < 3; ++c) {
      int32_t* out = planes + (size_t(y) * 3 + c) * stride;
      for (uint32_t x = 0; x < hay.width; ++x) {
        const int32_t next = x + 1 < hay.width ? r[3 * (x + 1) + c] : 0;
        out[x] = int32_t(r[3 * x + c]) | (next << 16);
      }
      std::fill(out + hay.width, out + stride, 0);
    }
  }
}

void pair_taps(const RgbImage& pat, uint32_t stride, PairTaps& t) {
  t.offset.clear();
  t.value.clear();
  for (uint32_t j = 0; j < pat.height; ++j) {
    const uint8_t* r = pat.row(j);
    for (int c = 0; c < 3; ++c) {
      for (uint32_t i = 0; i < pat.width; i += 2) {
        const int32_t next = i + 1 < pat.width ? r[3 * (i + 1) + c] : 0;
        t.offset.push_back(uint32_t((size_t(j) * 3 + c) * stride + i));
        t.value.push_back(int32_t(r[3 * i + c]) | (next << 16));
      }
    }
  }
}

// The kernel's view of one pattern: its taps, its statistics and the window statistics of its size.
detail::ScreenJob screen_job(const detail::PatternView& p, float floor, const WindowStats& st,
                             const PairTaps& taps) {
  detail::ScreenJob job;
  job.tap_offset = taps.offset.data();
  job.tap_value = taps.value.data();
  job.taps = taps.offset.size();
  job.v = st.v.data();
  for (int c = 0; c < 3; ++c) {
    job.s[c] = st.s[c].data();
    job.mean_p[c] = p.mean_p[c];
  }
  job.stats_stride = st.stride;
  job.dp = p.dp;
  job.floor2 = double(floor) * double(floor) * p.dp * p.dp;
  return job;
}

}  // namespace

// Whether the kernel's 32-bit sums of this pattern are exact: each tap adds at most 2 * 255^2.
bool screenable(const RgbImage& pat) {
  const uint64_t taps = uint64_t(pat.height) * 3 * ((uint64_t(pat.width) + 1) / 2);
  return taps * 2 * 255 * 255 < (uint64_t(1) << 31);
}

void release_if_large(std::vector<std::vector<TemplateMatch>>& lists) {
  // Room for some 64K places (1.5 MB) is kept; a search with more is rare and slow anyway.
  constexpr size_t kKeptPlaces = size_t(1) << 16;
  size_t room = 0;
  for (const std::vector<TemplateMatch>& l : lists) room += l.capacity();
  if (room > kKeptPlaces) std::vector<std::vector<TemplateMatch>>().swap(lists);
}

KeptScratch<CoarseScratch>& coarse_scratch() {
  static KeptScratch<CoarseScratch> kept;
  return kept;
}

namespace {

// One run of screen_offsets: the patterns' sizes, tables and groups, and the screening of each
// group by bands of rows.
class ScreenPass {
 public:
  ScreenPass(const RgbImage& hay, const std::vector<RgbImage>& pats, float floor, bool peaks_only,
             CoarseScratch& scratch)
      : hay_(hay),
        pats_(pats),
        floor_(floor),
        peaks_only_(peaks_only),
        scratch_(scratch),
        W_(hay.width),
        H_(hay.height) {}

  // The places of every pattern, into `out` (one list per pattern, emptied first).
  void run(std::vector<std::vector<TemplateMatch>>& out) {
    find_sizes();
    make_tables();
    group_by_size();
    cut_into_bands();
    // The places per pattern and band, in row-major order within each.
    const size_t np = pats_.size();
    std::vector<std::vector<TemplateMatch>>& band_hits = scratch_.band_hits;
    if (band_hits.size() < np * row_bands_) band_hits.resize(np * row_bands_);
    for (size_t i = 0; i < np * row_bands_; ++i) band_hits[i].clear();
    parallel_for(groups_.size() * row_bands_, [&](size_t t) { screen_band(t); });
    join_bands(out);
    release_if_large(band_hits);
  }

 private:
  bool fits(const RgbImage& p) const { return !p.empty() && p.width <= W_ && p.height <= H_; }

  // The sizes present (at most four: the pattern cut at its corner or one block in).
  void find_sizes() {
    for (const RgbImage& p : pats_) {
      if (!fits(p)) continue;
      widest_ = std::max(widest_, p.width);
      std::pair<uint32_t, uint32_t> sz{p.width, p.height};
      if (std::find(sizes_.begin(), sizes_.end(), sz) == sizes_.end()) sizes_.push_back(sz);
    }
  }

  // The window statistics of each size, the pair planes and each pattern's taps.
  void make_tables() {
    const uint32_t W = W_, H = H_;
    std::vector<WindowStats>& stats = scratch_.stats;
    std::vector<int32_t>& planes = scratch_.planes;
    if (stats.size() < sizes_.size()) stats.resize(sizes_.size());
    for (size_t i = 0; i < sizes_.size(); ++i)
      stats[i].reshape(W, H, sizes_[i].first, sizes_[i].second);
    // The kernel reads up to kScreenPad positions past a row's last one, each up to the pattern's
    // width on.
    stride_ = W + widest_ + detail::kScreenPad;
    if (planes.size() < size_t(H) * 3 * stride_) planes.resize(size_t(H) * 3 * stride_);
    // Per pattern its taps, made beside the window statistics.
    const size_t np = pats_.size();
    std::vector<PairTaps>& taps = scratch_.taps;
    std::vector<PreparedPattern>& prepared = scratch_.prepared;
    if (taps.size() < np) taps.resize(np);
    if (prepared.size() < np) prepared.resize(np);
    live_.assign(np, 0);
    auto prepare_pattern = [&](size_t k) {
      if (!fits(pats_[k])) return;
      prepare_into(pats_[k], prepared[k]);
      if (prepared[k].view.dp < 1e-6) return;
      live_[k] = 1;
      pair_taps(pats_[k], stride_, taps[k]);
      const uint32_t map_w = W - pats_[k].width + 1, map_h = H - pats_[k].height + 1;
      count_work(uint64_t(pats_[k].width) * pats_[k].height * 3 * map_w * map_h);
    };
    // The statistics of each size, the pair planes in bands of rows and the patterns, all in one
    // batch: a small search would otherwise wait on one thread for the planes and the patterns.
    // A thousand patterns go in a few runs of them: an index taken from the batch costs a trip of
    // its counter's cache line between the cores, more than a small pattern's preparation.
    const uint32_t bands = uint32_t(std::min<size_t>(H, parallel_width()));
    const uint32_t plane_rows = (H + bands - 1) / bands;
    runs_ = std::min(np, parallel_width() * 4);
    per_run_ = runs_ == 0 ? 0 : (np + runs_ - 1) / runs_;
    parallel_for((sizes_.size() + 1) * bands + runs_, [&](size_t t) {
      if (t >= (sizes_.size() + 1) * bands) {
        const size_t run = t - (sizes_.size() + 1) * bands;
        for (size_t k = run * per_run_; k < std::min(np, (run + 1) * per_run_); ++k)
          prepare_pattern(k);
        return;
      }
      if (t >= sizes_.size() * bands) {
        const uint32_t y0 = uint32_t(t - sizes_.size() * bands) * plane_rows,
                       y1 = std::min(H, y0 + plane_rows);
        if (y0 < y1) pair_plane_rows(hay_, stride_, planes.data(), y0, y1);
        return;
      }
      WindowStats& st = stats[t / bands];
      const uint32_t mh = H - st.h + 1, per_band = (mh + bands - 1) / bands;
      const uint32_t y0 = uint32_t(t % bands) * per_band, y1 = std::min(mh, y0 + per_band);
      if (y0 < y1) fill_stats_rows(hay_, st, y0, y1);
    });
  }

  // The patterns in groups of one size, up to four in a group: the kernel sums a group's cross
  // terms in one sweep over the haystack.
  void group_by_size() {
    for (const auto& sz : sizes_) {
      std::vector<size_t> of_size;
      for (size_t k = 0; k < pats_.size(); ++k) {
        if (fits(pats_[k]) && std::make_pair(pats_[k].width, pats_[k].height) == sz)
          of_size.push_back(k);
      }
      for (size_t i = 0; i < of_size.size(); i += 4) {
        groups_.emplace_back(of_size.begin() + i,
                             of_size.begin() + std::min(of_size.size(), i + 4));
      }
    }
  }

  // A small search has few groups (sixteen for a 32 px pattern): each is cut into bands of rows so
  // that every thread gets several pieces, and one the system holds back delays a small one only.
  // A band screens one row more above and below its own, which tell its peaks, so bands are kept
  // to 16 rows at least.
  void cut_into_bands() {
    uint32_t fewest_rows = H_;
    for (size_t k = 0; k < pats_.size(); ++k) {
      if (live_[k]) fewest_rows = std::min(fewest_rows, H_ - pats_[k].height + 1);
    }
    const size_t wanted = parallel_width() * 8;
    row_bands_ = uint32_t(
        std::clamp<size_t>((wanted + groups_.size() - 1) / std::max<size_t>(1, groups_.size()), 1,
                           std::max<uint32_t>(1, fewest_rows / 16)));
  }

  // Screens task t: group t / row_bands_ over its band t % row_bands_ of rows, the band's places
  // into scratch_.band_hits.
  void screen_band(size_t t) {
    const uint32_t W = W_, H = H_;
    const uint32_t row_bands = row_bands_;
    const std::vector<size_t>& group = groups_[t / row_bands];
    const uint32_t band = uint32_t(t % row_bands);
    const RgbImage& first = pats_[group[0]];
    const WindowStats& st = scratch_.stats[size_t(
        std::find(sizes_.begin(), sizes_.end(), std::make_pair(first.width, first.height)) -
        sizes_.begin())];
    // Kept by each worker with every entry 0: the kernel writes only the few entries that reach
    // the floor, and those are set back to 0 once they are taken, so no map is cleared whole and
    // only the entries written are looked at.
    thread_local ScoreMap maps[4];
    thread_local std::vector<int32_t> cross[4];
    thread_local std::vector<uint32_t> written[4];
    const uint32_t map_w = W - first.width + 1, map_h = H - first.height + 1;
    const size_t entries = size_t(map_w) * map_h;
    const uint32_t per_band = (map_h + row_bands - 1) / row_bands;
    const uint32_t y0 = std::min(map_h, band * per_band), y1 = std::min(map_h, y0 + per_band);
    if (y0 >= y1) return;
    const uint32_t s0 = y0 == 0 ? 0 : y0 - 1, s1 = std::min(map_h, y1 + 1);
    detail::ScreenJob jobs[4];
    size_t which[4];
    size_t count = 0;
    for (size_t k : group) {
      if (!live_[k]) continue;
      const size_t slot = count++;
      ScoreMap& map = maps[slot];
      map.width = map_w;
      map.height = map_h;
      if (map.scores.size() < entries) map.scores.resize(entries, 0.0f);
      if (written[slot].size() < entries) written[slot].resize(entries);
      cross[slot].resize(st.stride);
      detail::ScreenJob& job = jobs[slot];
      job = screen_job(scratch_.prepared[k].view, floor_, st, scratch_.taps[k]);
      job.planes = scratch_.planes.data();
      job.stride = stride_;
      job.map_w = map_w;
      job.map_h = map_h;
      job.y_begin = s0;
      job.y_end = s1;
      job.scores = map.scores.data();
      job.cross = cross[slot].data();
      job.written = written[slot].data();
      which[slot] = k;
    }
    size_t n[4] = {0, 0, 0, 0};
    if (has_avx512()) {
      detail::screen_patterns_avx512(jobs, count, n);
    } else if (has_avx2()) {
      detail::screen_patterns_avx2(jobs, count, n);
    } else {
      detail::screen_patterns(jobs, count, n);
    }
    for (size_t slot = 0; slot < count; ++slot) {
      const uint32_t* at = written[slot].data();
      // The band's own rows: the entries written from row y0 to row y1 (row-major order).
      size_t from = 0, to = n[slot];
      while (from < to && at[from] < size_t(y0) * map_w) ++from;
      while (to > from && at[to - 1] >= size_t(y1) * map_w) --to;
      const RgbImage& pat = pats_[which[slot]];
      entries_at(maps[slot], at + from, to - from, pat.width, pat.height, floor_, peaks_only_,
                 scratch_.band_hits[which[slot] * row_bands + band]);
      for (size_t i = 0; i < n[slot]; ++i) maps[slot].scores[at[i]] = 0.0f;
    }
  }

  // Each pattern's bands one after the other, on the pool: tens of thousands of places copied on
  // one thread kept the other threads waiting.
  void join_bands(std::vector<std::vector<TemplateMatch>>& out) {
    const size_t np = pats_.size();
    std::vector<std::vector<TemplateMatch>>& band_hits = scratch_.band_hits;
    parallel_for(runs_, [&](size_t run) {
      for (size_t k = run * per_run_; k < std::min(np, (run + 1) * per_run_); ++k) {
        std::vector<TemplateMatch>* bands_of = band_hits.data() + k * row_bands_;
        for (uint32_t band = 0; band < row_bands_; ++band) {
          out[k].insert(out[k].end(), bands_of[band].begin(), bands_of[band].end());
          bands_of[band].clear();
        }
      }
    });
  }

  const RgbImage& hay_;
  const std::vector<RgbImage>& pats_;
  const float floor_;
  const bool peaks_only_;
  CoarseScratch& scratch_;
  const uint32_t W_, H_;
  std::vector<std::pair<uint32_t, uint32_t>> sizes_;
  uint32_t widest_ = 0;
  uint32_t stride_ = 0;            // entries per row and channel of the pair planes
  std::vector<char> live_;         // per pattern: not flat, so screened
  size_t runs_ = 0, per_run_ = 0;  // the patterns in runs for the pool
  std::vector<std::vector<size_t>> groups_;
  uint32_t row_bands_ = 1;
};

}  // namespace

// The coarse pass's places of many small patterns on one small haystack: every one that scores
// `floor` (above 0) or more, one list per pattern (corners in haystack pixels). Not only the peaks
// of each pattern's map: the neighbours of a place there lie a block apart on the haystack, and a
// better one says nothing of the place itself (a copy of the pattern beside a line of text alike
// was never checked). With `peaks_only` only the peaks: for blocks so large that the places of
// every entry crowd round a few bright spots. Patterns of one size share their window statistics;
// only the cross term is summed per pattern. Every pattern must be screenable.
std::vector<std::vector<TemplateMatch>>& screen_offsets(const RgbImage& hay,
                                                        const std::vector<RgbImage>& pats,
                                                        float floor, bool peaks_only,
                                                        CoarseScratch& scratch) {
  std::vector<std::vector<TemplateMatch>>& out = scratch.per_pattern;
  if (out.size() < pats.size()) out.resize(pats.size());
  for (std::vector<TemplateMatch>& list : out) list.clear();
  if (out.size() > pats.size()) out.resize(pats.size());
  if (hay.empty()) return out;
  ScreenPass(hay, pats, floor, peaks_only, scratch).run(out);
  return out;
}
}  // namespace qel::vision::detail
