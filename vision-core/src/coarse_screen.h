// The coarse screen of the template search: the haystack and the pattern as block means, and the
// screening of many small patterns at once on the small haystack, whose places the exact search
// then checks at full size.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "screen_kernel.h"
#include "search_common.h"
#include "vision/rgb_image.h"
#include "vision/template_match.h"

namespace qel::vision::detail {

// The rounded mean of the b x b block (b a power of two) whose corner is (x, y), for every corner:
// a (W - b + 1) x (H - b + 1) picture. Running column sums per band of rows, as in the score map.
RgbImage box_means(const RgbImage& img, uint32_t b);

// The block means of the b x b blocks (b a power of two) on the grid through (0, 0), one pixel
// per whole block: block_grid(box_means(img, b), b, 0, 0) without the full-size intermediate.
RgbImage grid_means(const RgbImage& img, uint32_t b);

// The block means of the b x b blocks whose corners lie at (ox + b * i, oy + b * j), one pixel per
// whole block, picked from box_means.
RgbImage block_grid(const RgbImage& means, uint32_t b, uint32_t ox, uint32_t oy);

// The coarse haystacks (block means) of one haystack, per block size: the scales of one search
// mostly share a block size, and each would otherwise read the whole haystack again.
class CoarseHaystacks {
 public:
  explicit CoarseHaystacks(const RgbImage& hay) : hay_(hay) {}
  const RgbImage& at_block(uint32_t b);

 private:
  const RgbImage& hay_;
  std::vector<std::pair<uint32_t, RgbImage>> made_;
};

// The window statistics of one pattern size at every position, rows `stride` entries apart (the
// entries past a row's end hold 0, a flat window, so they never score): the pooled variance term
// and the three channel sums.
struct WindowStats {
  uint32_t w = 0, h = 0, stride = 0;
  std::vector<double> v;
  std::vector<int32_t> s[3];

  // Sized for pw x ph windows on a W x H haystack; the entries are left to fill_stats_rows.
  void reshape(uint32_t W, uint32_t H, uint32_t pw, uint32_t ph) {
    w = pw;
    h = ph;
    stride = (W - pw + 1 + detail::kScreenPad - 1) / detail::kScreenPad * detail::kScreenPad;
    const size_t n = size_t(stride) * (H - ph + 1);
    if (v.size() < n) v.resize(n);
    for (auto& c : s) {
      if (c.size() < n) c.resize(n);
    }
  }
};

// Whether the kernel's 32-bit sums of this pattern are exact: each tap adds at most 2 * 255^2.
bool screenable(const RgbImage& pat);

// The choice of the coarse places' tables (see PlaceChooser in template_match.cpp): per list each
// place's score bin, per chunk of lists its bins' counts, the places of one round of bins with
// their sort keys, and one bit per haystack pixel for the corners near a place handed out (all 0
// between searches).
struct PlaceScratch {
  std::vector<std::vector<uint16_t>> bins;
  std::vector<uint32_t> hist;
  struct Place {
    TemplateMatch m;
    int32_t key;
  };
  std::vector<Place> gathered;
  std::vector<uint64_t> near_bits;
};

// A pattern as the screening kernel's taps: two horizontal neighbours per tap (an odd row's last
// tap pairs its value with 0).
struct PairTaps {
  std::vector<uint32_t> offset;
  std::vector<int32_t> value;
};

// The coarse pass's big tables, megabytes kept for the next search (see KeptScratch), and its
// many small ones (per coarse pattern, per band of rows), kept with their room: made and freed
// anew, a search of a large pattern spent a good part of its time in the allocator on one thread.
// The workers reach them through references.
struct CoarseScratch {
  std::vector<WindowStats> stats;
  std::vector<int32_t> planes;
  std::vector<PairTaps> taps;
  std::vector<PreparedPattern> prepared;
  std::vector<std::vector<TemplateMatch>> band_hits, per_pattern;
  PlaceScratch places;
};

KeptScratch<CoarseScratch>& coarse_scratch();

// Lets go of the lists' room when it would hold more than a usual search's places.
void release_if_large(std::vector<std::vector<TemplateMatch>>& lists);

// The coarse pass's places of many small patterns on one small haystack, every one at `floor`
// (above 0) or more (or only the peaks of each pattern's map), one list per pattern (corners in
// haystack pixels), held in `scratch` until its next search. Patterns of one size share their
// window statistics; only the cross term is summed per pattern. Every pattern must be screenable.
std::vector<std::vector<TemplateMatch>>& screen_offsets(const RgbImage& hay,
                                                        const std::vector<RgbImage>& pats,
                                                        float floor, bool peaks_only,
                                                        CoarseScratch& scratch);

}  // namespace qel::vision::detail
