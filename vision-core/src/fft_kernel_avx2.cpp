// The transforms' loops built for AVX2 with fused multiply-adds (this file is compiled with -mavx2
// -mfma): a transform's values are rounded to whole numbers at the end, far from their error, so
// the instruction set changes no result.
#define QEL_FFT_KERNEL_BODY
#include "fft_kernel.h"

namespace qel::vision::detail {

void fft_columns_avx2(const ColumnJob& job) { columns(job); }
void fft_rows_avx2(const RowJob& job) { rows(job); }
void fft_inverse_columns_avx2(InverseColumnJob& job) { inverse_columns(job); }

}  // namespace qel::vision::detail
