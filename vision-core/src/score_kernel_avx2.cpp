// The score map's and the coarse screening's inner loops built for AVX2 (this file is compiled with
// -mavx2).
#include "check_kernel.h"
#include "rect_kernel.h"
#include "score_kernel.h"
#include "screen_kernel.h"

namespace qel::vision::detail {

void score_band_avx2(const PatternView& p, const BandJob& job) { score_band(p, job); }
void screen_patterns_avx2(const ScreenJob* jobs, size_t count, size_t* written) {
  screen_patterns(jobs, count, written);
}
void rect_band_avx2(const PatternView& p, const RectJob& job) { rect_band(p, job); }
void known_cross_band_avx2(const PatternView& p, const KnownCrossJob& job) {
  known_cross_band(p, job);
}
void check_window_avx2(const PatternView& p, CheckJob& job) { check_window(p, job); }

}  // namespace qel::vision::detail
