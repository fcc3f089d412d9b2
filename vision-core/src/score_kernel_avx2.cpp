// The score map's inner loop built for AVX2 (this file is compiled with -mavx2).
#include "score_kernel.h"

namespace qel::vision::detail {

void score_band_avx2(const PatternView& p, const BandJob& job) { score_band(p, job); }

}  // namespace qel::vision::detail
