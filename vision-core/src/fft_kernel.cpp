// The transforms' loops for the baseline instruction set.
#define QEL_FFT_KERNEL_BODY
#include "fft_kernel.h"

namespace qel::vision::detail {

void fft_columns(const ColumnJob& job) { columns(job); }
void fft_rows(const RowJob& job) { rows(job); }
void fft_inverse_columns(InverseColumnJob& job) { inverse_columns(job); }

}  // namespace qel::vision::detail
