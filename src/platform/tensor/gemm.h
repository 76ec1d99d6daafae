// The library's raw single-precision product, for kernels elsewhere that keep their own
// buffers (for example weights decoded panel by panel).
#pragma once

#include <cstddef>

namespace tensor {

// C (m x n, row-major, leading dimension ldc) = A (m x k, row-major, lda) times the
// transpose of B (n x k, row-major, ldb). One BLAS call on the calling thread. Every size and
// leading dimension must fit a 32-bit int (the caller checks).
void gemm_abt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
              float* c, size_t ldc);

}  // namespace tensor
