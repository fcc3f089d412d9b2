// The choice of the coarse pass's places for the check windows, best first and apart.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "coarse_screen.h"
#include "search_common.h"
#include "vision/parallel.h"
#include "vision/template_match.h"

namespace qel::vision::detail {

// The coarse places best first, in batches, each at least `reach + 1` away (on one axis) from
// every better one handed out: those lie inside its check window. The places are the lists of
// `per_offset` one after the other (offset k's entries in block units, turned here into haystack
// corners, those whose window does not fit the haystack dropped); ties keep that order.
// A search reads a few thousand places of up to a few hundred thousand, best first, so none is
// sorted whole: each place falls into one of kScoreBins bins by its score (the lists side by side
// on the pool, each chunk of lists counting its bins), and only the best bins, as many as hold a
// few thousand places, are gathered in list order and sorted bin by bin; the next bins follow only
// when the batches read past them. The corners near the places handed out are marked one bit a
// pixel.
class PlaceChooser {
 public:
  PlaceChooser(std::vector<std::vector<TemplateMatch>>& per_offset, uint32_t b, uint32_t sw,
               uint32_t sh, float scale, uint32_t W, uint32_t H, int32_t reach,
               detail::PlaceScratch& scratch)
      : per_offset_(per_offset), reach_(reach), scratch_(scratch), W_(W), H_(H) {
    const size_t lists = per_offset.size();
    chunks_ = std::max<size_t>(1, std::min(lists, parallel_width() * 4));
    per_chunk_ = (lists + chunks_ - 1) / chunks_;
    std::vector<std::vector<uint16_t>>& bins = scratch.bins;
    if (bins.size() < lists) bins.resize(lists);
    std::vector<uint32_t>& hist = scratch.hist;
    if (hist.size() < chunks_ * kScoreBins) hist.resize(chunks_ * kScoreBins);
    parallel_for(chunks_, [&](size_t chunk) {
      uint32_t* counts = hist.data() + chunk * kScoreBins;
      std::fill(counts, counts + kScoreBins, 0u);
      for (size_t k = chunk * per_chunk_; k < std::min(lists, (chunk + 1) * per_chunk_); ++k) {
        std::vector<TemplateMatch>& list = per_offset[k];
        const int64_t ax = (b - int64_t(k % b)) % b, ay = (b - int64_t(k / b)) % b;
        std::vector<uint16_t>& bk = bins[k];
        bk.resize(list.size());
        size_t kept = 0;
        for (const TemplateMatch& m : list) {
          const int64_t x = int64_t(b) * m.x - ax, y = int64_t(b) * m.y - ay;
          if (x < 0 || y < 0 || x + sw > W || y + sh > H) continue;
          const uint32_t bin = bin_of(m.score);
          bk[kept] = uint16_t(bin);
          ++counts[bin];
          list[kept++] = {int32_t(x), int32_t(y), sw, sh, m.score, scale};
        }
        list.resize(kept);
        bk.resize(kept);
      }
    });
    // Each bin's count over the chunks, in slices of bins on the pool: read bin by bin on one
    // thread the chunks' tables lie 16 KB apart.
    const size_t slices = std::min<size_t>(parallel_width(), kScoreBins / 256);
    const uint32_t per_slice = uint32_t((kScoreBins + slices - 1) / slices);
    parallel_for(slices, [&](size_t slice) {
      const uint32_t b0 = uint32_t(slice) * per_slice, b1 = std::min(kScoreBins, b0 + per_slice);
      std::fill(total_.begin() + b0, total_.begin() + b1, 0u);
      for (size_t chunk = 0; chunk < chunks_; ++chunk) {
        const uint32_t* counts = hist.data() + chunk * kScoreBins;
        for (uint32_t bin = b0; bin < b1; ++bin) total_[bin] += counts[bin];
      }
    });
    std::vector<uint64_t>& bits = scratch.near_bits;
    const size_t words = (size_t(W) * H + 63) / 64;
    if (bits.size() < words) bits.assign(words, 0);
  }

  PlaceChooser(const PlaceChooser&) = delete;
  PlaceChooser& operator=(const PlaceChooser&) = delete;

  // The near bits go back to 0 for the next search.
  ~PlaceChooser() {
    for (const auto& [x, y] : chosen_) mark_near(x, y, false);
  }

  // The next places, at most `limit`; none once every place is handed out or near one that was.
  std::vector<TemplateMatch> next(size_t limit) {
    std::vector<TemplateMatch> batch;
    while (batch.size() < limit) {
      if (read_ == gathered_count_ && !gather()) break;
      for (; read_ < gathered_count_ && batch.size() < limit; ++read_) {
        const TemplateMatch& c = scratch_.gathered[read_].m;
        if (is_near(c.x, c.y)) continue;
        mark_near(c.x, c.y, true);
        chosen_.push_back({c.x, c.y});
        batch.push_back(c);
      }
    }
    return batch;
  }

 private:
  // Whether (x, y) lies within `reach` (on both axes) of a place handed out.
  bool is_near(int32_t x, int32_t y) const {
    const size_t i = size_t(y) * W_ + size_t(x);
    return (scratch_.near_bits[i / 64] >> (i % 64)) & 1;
  }

  // Sets (or clears) the bits of the corners within `reach` of (x, y).
  void mark_near(int32_t x, int32_t y, bool on) {
    std::vector<uint64_t>& bits = scratch_.near_bits;
    const int32_t x0 = std::max(0, x - reach_), x1 = std::min(int32_t(W_) - 1, x + reach_);
    const int32_t y0 = std::max(0, y - reach_), y1 = std::min(int32_t(H_) - 1, y + reach_);
    for (int32_t yy = y0; yy <= y1; ++yy) {
      for (int32_t xx = x0; xx <= x1; ++xx) {
        const size_t i = size_t(yy) * W_ + size_t(xx);
        if (on) {
          bits[i / 64] |= uint64_t(1) << (i % 64);
        } else {
          bits[i / 64] &= ~(uint64_t(1) << (i % 64));
        }
      }
    }
  }

  // Bins of equal width over scores in [0, 1] (a coarse score lies there): a higher score never
  // falls into a lower bin, as the rounding of the product keeps the order.
  static constexpr uint32_t kScoreBins = 4096;
  // Places gathered per round of bins: enough that one round mostly serves a whole search.
  static constexpr size_t kRoundSize = 4096;

  static uint32_t bin_of(float s) {
    if (!(s > 0.0f)) return 0;
    if (s >= 1.0f) return kScoreBins - 1;
    return std::min<uint32_t>(kScoreBins - 1, uint32_t(s * float(kScoreBins)));
  }

  // The places of the next best bins, at least kRoundSize or all that are left, into
  // scratch_.gathered best first; false when no place is left.
  bool gather() {
    uint32_t lo = hi_;
    size_t n = 0;
    while (lo > 0 && n < kRoundSize) n += total_[--lo];
    const uint32_t hi = hi_;
    hi_ = lo;
    if (n == 0) return false;
    // Each bin's places from start[bin], lists in order and each list in its order.
    size_t at = 0;
    for (uint32_t bin = hi; bin-- > lo;) {
      start_[bin] = uint32_t(at);
      at += total_[bin];
    }
    std::vector<detail::PlaceScratch::Place>& gathered = scratch_.gathered;
    gathered.resize(n);
    // Each chunk of lists fills its own part of every bin, after the parts of the chunks before
    // it, on the pool.
    const size_t range = hi - lo;
    std::vector<uint32_t> fill(chunks_ * range);
    std::copy(start_.begin() + lo, start_.begin() + hi, fill.begin());
    const std::vector<uint32_t>& hist = scratch_.hist;
    for (size_t chunk = 1; chunk < chunks_; ++chunk) {
      const uint32_t* before = fill.data() + (chunk - 1) * range;
      const uint32_t* counts = hist.data() + (chunk - 1) * kScoreBins + lo;
      uint32_t* mine = fill.data() + chunk * range;
      for (size_t i = 0; i < range; ++i) mine[i] = before[i] + counts[i];
    }
    const std::vector<std::vector<uint16_t>>& bins = scratch_.bins;
    parallel_for(chunks_, [&](size_t chunk) {
      uint32_t* at = fill.data() + chunk * range;
      for (size_t k = chunk * per_chunk_;
           k < std::min(per_offset_.size(), (chunk + 1) * per_chunk_); ++k) {
        const std::vector<uint16_t>& bk = bins[k];
        const std::vector<TemplateMatch>& list = per_offset_[k];
        for (size_t i = 0; i < bk.size(); ++i) {
          if (bk[i] >= lo && bk[i] < hi)
            gathered[at[bk[i] - lo]++] = {list[i], total_order_key(list[i].score)};
        }
      }
    });
    // Within a bin by descending score; a stable sort keeps the list order of equal scores.
    using Place = detail::PlaceScratch::Place;
    for (uint32_t bin = hi; bin-- > lo;) {
      Place* first = gathered.data() + start_[bin];
      Place* last = first + total_[bin];
      if (last - first <= 32) {
        for (Place* p = first + 1; p < last; ++p) {
          const Place v = *p;
          Place* q = p;
          for (; q > first && q[-1].key < v.key; --q) *q = q[-1];
          *q = v;
        }
      } else {
        std::stable_sort(first, last, [](const Place& a, const Place& c) { return a.key > c.key; });
      }
    }
    read_ = 0;
    gathered_count_ = n;
    return true;
  }

  std::vector<std::vector<TemplateMatch>>& per_offset_;
  const int32_t reach_;
  detail::PlaceScratch& scratch_;
  size_t chunks_ = 1, per_chunk_ = 1;
  // The bins not yet gathered are those below hi_.
  uint32_t hi_ = kScoreBins;
  std::vector<uint32_t> total_ = std::vector<uint32_t>(kScoreBins, 0);
  std::vector<uint32_t> start_ = std::vector<uint32_t>(kScoreBins + 1, 0);
  size_t read_ = 0, gathered_count_ = 0;
  // The places handed out; the near bits mark the corners within `reach` of them.
  std::vector<std::pair<int32_t, int32_t>> chosen_;
  const uint32_t W_, H_;
};

}  // namespace qel::vision::detail
