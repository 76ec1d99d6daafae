// The plain exponentials: the C library's own expf.
#include <cmath>

#include "kernels/exponentials.h"

namespace kernels {

void exp_values_plain(const float* x, size_t n, float* out) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(x[i]);
}

}  // namespace kernels
