// The check windows' and the coarse screening's loops built for AVX-512 (this file is compiled with
// -mavx512bw): twice the bytes per multiply-add of the AVX2 build over the long rows of large
// patterns, and twice the positions per multiply-add in the screening, the same exact integer sums
// and the same tests in doubles lane by lane. (The score map's short rows gain nothing from it:
// one step a row and a wider sum to fold.)
#include "check_kernel.h"
#include "screen_kernel.h"

namespace qel::vision::detail {

void check_window_avx512(const PatternView& p, CheckJob& job) { check_window(p, job); }
void screen_patterns_avx512(const ScreenJob* jobs, size_t count, size_t* written) {
  screen_patterns(jobs, count, written);
}

}  // namespace qel::vision::detail
