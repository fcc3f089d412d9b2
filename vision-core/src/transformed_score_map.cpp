#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "fft_cross.h"
#include "score_kernel.h"
#include "score_maps.h"
#include "search_common.h"
#include "vision/parallel.h"

namespace qel::vision::detail {

// Per first row y of `starts` (ascending), the sums of the h rows from y of every byte of a
// haystack row and of their squares (row_len = W * 3 entries each per start), as a band of the
// score map starts its running column sums: one pass down the haystack in strips of columns, a
// task each on the pool, instead of h rows summed again for every band.
class BandStartSums {
 public:
  BandStartSums(const RgbImage& hay, uint32_t h, std::vector<uint32_t> starts)
      : hay_(hay), h_(h), starts_(std::move(starts)), row_len_(size_t(hay.width) * 3) {
    s_.resize(starts_.size() * row_len_);
    q_.resize(starts_.size() * row_len_);
    strips_ = starts_.empty() ? 0 : std::min<size_t>(parallel_width() * 4, row_len_ / 64 + 1);
    per_strip_ = strips_ == 0 ? 0 : (row_len_ + strips_ - 1) / strips_;
  }

  size_t tasks() const { return strips_; }

  void run(size_t t) {
    const size_t k0 = t * per_strip_, k1 = std::min(row_len_, k0 + per_strip_);
    if (k0 >= k1) return;
    const uint32_t last = starts_.back() + h_;  // rows read
    thread_local std::vector<uint64_t> s, q;
    s.assign(k1 - k0, 0);
    q.assign(k1 - k0, 0);
    size_t next = 0;
    for (uint32_t y = 0; y < last && next < starts_.size(); ++y) {
      const uint8_t* in = hay_.row(y) + k0;
      for (size_t k = 0; k < k1 - k0; ++k) {
        s[k] += in[k];
        q[k] += uint64_t(in[k]) * in[k];
      }
      if (y >= h_) {
        const uint8_t* out = hay_.row(y - h_) + k0;
        for (size_t k = 0; k < k1 - k0; ++k) {
          s[k] -= out[k];
          q[k] -= uint64_t(out[k]) * out[k];
        }
      }
      // The window now holds rows y - h + 1 .. y.
      while (next < starts_.size() && y + 1 >= h_ && starts_[next] == y + 1 - h_) {
        std::copy(s.begin(), s.end(), s_.begin() + next * row_len_ + k0);
        std::copy(q.begin(), q.end(), q_.begin() + next * row_len_ + k0);
        ++next;
      }
    }
  }

  const std::vector<uint32_t>& starts() const { return starts_; }
  // The sums of the band starting at starts()[b].
  const uint64_t* sums(size_t b) const { return s_.data() + b * row_len_; }
  const uint64_t* squares(size_t b) const { return q_.data() + b * row_len_; }

 private:
  const RgbImage& hay_;
  uint32_t h_;
  std::vector<uint32_t> starts_;
  size_t row_len_, strips_ = 0, per_strip_ = 0;
  std::vector<uint64_t> s_, q_;
};

// The score map of the whole haystack with every cross sum from the Fourier transforms (see
// fft_cross.h): the same entries as score_map. Empty (no rows) when the transforms cannot promise
// exact sums for these sizes and values.
ScoreMap transformed_score_map(const RgbImage& hay, const RgbImage& pat) {
  if (pat.empty() || pat.width > hay.width || pat.height > hay.height) return ScoreMap();
  const uint32_t map_h = hay.height - pat.height + 1;
  const uint32_t bands = band_count(map_h, 8);
  const uint32_t per_band = (map_h + bands - 1) / bands;
  std::vector<uint32_t> band_starts;
  for (uint32_t y = 0; y < map_h; y += per_band) band_starts.push_back(y);
  // The window statistics need no cross sums: their pass fills the pool beside the transforms.
  BandStartSums start_sums(hay, pat.height, std::move(band_starts));
  detail::FftCross cross;
  if (!detail::fft_cross(hay, pat, cross,
                         {start_sums.tasks(), [&](size_t t) { start_sums.run(t); }})) {
    return ScoreMap();
  }
  // The pattern's statistics from the sums the transforms took (no pass of their own); a flat
  // pattern scores 0 everywhere, as in score_map.
  const detail::PatternView p =
      detail::statistics_view(pat.width, pat.height, cross.sums, cross.squares);
  ScoreMap map;
  if (!sized_map(hay, p, map)) return map;
  count_work(detail::fft_cross_work(hay.width, hay.height, p.w, p.h));
  const std::vector<uint32_t>& starts = start_sums.starts();
  parallel_for(starts.size(), [&](size_t b) {
    const uint32_t y0 = uint32_t(b) * per_band;
    const uint32_t y1 = std::min(map.height, y0 + per_band);
    if (y0 >= y1) return;
    thread_local std::vector<uint64_t> col_s, col_q;
    col_s.resize(size_t(hay.width) * 3);
    col_q.resize(size_t(hay.width) * 3);
    detail::KnownCrossJob job;
    job.band = {
        hay.pixels.data(), hay.pixels.size(), hay.width, map.scores.data(), map.width, y0, y1,
        col_s.data(),      col_q.data()};
    job.centred = cross.centred.data();
    for (int c = 0; c < 3; ++c) job.centre[c] = cross.centre[c];
    job.start_s = start_sums.sums(b);
    job.start_q = start_sums.squares(b);
    if (has_avx2()) {
      detail::known_cross_band_avx2(p, job);
    } else {
      detail::known_cross_band(p, job);
    }
  });
  return map;
}

}  // namespace qel::vision::detail
