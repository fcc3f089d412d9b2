// The check windows' loop built for AVX-512 (this file is compiled with -mavx512bw): twice the bytes
// per multiply-add of the AVX2 build over the long rows of large patterns, the same exact integer
// sums. (The score map's short rows gain nothing from it: one step a row and a wider sum to fold.)
#include "score_kernel.h"

namespace qel::vision::detail {

void check_window_avx512(const PatternView& p, CheckJob& job) { check_window(p, job); }

}  // namespace qel::vision::detail
