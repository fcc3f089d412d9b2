// The transforms' loops built for AVX-512 (this file is compiled with -mavx512f): one register per
// element's real or imaginary parts.
#define QEL_FFT_KERNEL_BODY
#include "fft_kernel.h"

namespace qel::vision::detail {

void fft_columns_avx512(const ColumnJob& job) { columns(job); }
void fft_rows_avx512(const RowJob& job) { rows(job); }
void fft_inverse_columns_avx512(InverseColumnJob& job) { inverse_columns(job); }

}  // namespace qel::vision::detail
