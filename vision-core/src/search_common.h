// What the exact search and the coarse screen share: the prepared pattern, the instruction sets
// the processor offers, the cutting of work into bands for the pool, the work counter and the
// scratch tables kept between searches.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "score_kernel.h"
#include "vision/rgb_image.h"
#include "vision/template_match.h"

namespace qel::vision::detail {

// The pattern once per score map: its rows widened to 16 bits, each padded with zeros to a
// multiple of 16 values so the vector loops need no tail, and its statistics.
struct PreparedPattern {
  std::vector<int16_t> wide;
  detail::PatternView view;
};

PreparedPattern prepare(const RgbImage& pat);
// The same into `pp`, whose tables keep their room for the next pattern.
void prepare_into(const RgbImage& pat, PreparedPattern& pp);
// The statistics of a w x h pattern from its exact channel sums and sums of squares, without its
// widened rows (wide is null): for a score map whose cross sums come from elsewhere (fft_cross.h).
PatternView statistics_view(uint32_t w, uint32_t h, const uint64_t sums[3],
                            const uint64_t squares[3]);

// Bands of rows (or of groups of rows) for the pool where a pattern's per-row work of `work` in all
// is worth spreading: one for a small pattern, two a thread for a large one.
uint32_t row_bands(uint64_t work, size_t rows);

// Key of the total order of 32-bit floats (negative zero below positive zero).
inline int32_t total_order_key(float f) {
  int32_t i = std::bit_cast<int32_t>(f);
  return i < 0 ? (i ^ 0x7fffffff) : i;
}

bool has_avx2();
bool has_avx512();

// Below this many multiply-adds a score map is not worth handing to other threads.
constexpr uint64_t kParallelWork = 2'000'000;

// Pieces to cut `rows` rows of work into for the pool: a few per thread at least, so that a thread
// the system leaves waiting (a busy machine) holds up a small piece only, and up to sixteen per
// thread while each keeps `least` rows (bands that restart running sums pay their start-up once
// each).
uint32_t band_count(uint32_t rows, uint32_t least);

// Every entry at or above `threshold` (above 0) of the `n` at the indices `at` of a map whose other
// entries are 0 (row-major order), as hits of w x h in that order; with `peaks_only` those that
// find_peaks would answer, into `hits` (emptied first).
void entries_at(const ScoreMap& map, const uint32_t* at, size_t n, uint32_t w, uint32_t h,
                float threshold, bool peaks_only, std::vector<TemplateMatch>& hits);

// Adds to the count search_work_done() reports.
void count_work(uint64_t work);

// Scratch tables of tens of megabytes that fresh allocations would fault in page by page on every
// search (the allocator hands blocks that big back to the system when they are freed). One set of
// each kind is kept for the next search, whichever thread makes it; a search that finds it taken
// (another thread is searching) makes its own and drops it unless the kept one has come back. So
// polls on several threads hold one set between searches, not one per thread.
template <typename T>
class KeptScratch {
 public:
  // Back to the keeper when it goes out of scope.
  class Lease {
   public:
    Lease(KeptScratch& from, std::unique_ptr<T> t) : from_(from), t_(std::move(t)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { from_.give_back(std::move(t_)); }
    T& operator*() { return *t_; }

   private:
    KeptScratch& from_;
    std::unique_ptr<T> t_;
  };

  Lease take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return Lease(*this, kept_ ? std::move(kept_) : std::make_unique<T>());
  }

 private:
  void give_back(std::unique_ptr<T> t) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kept_) kept_ = std::move(t);
  }
  std::mutex mutex_;
  std::unique_ptr<T> kept_;
};

}  // namespace qel::vision::detail
