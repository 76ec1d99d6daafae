// Attention test inputs in both layouts: (1, heads, len, dim) tensors, head-major, and the
// reference model's position-major rows of the same values.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/tensor/tensor.h"

namespace attention_testing {

inline tensor::Tensor head_major(const std::vector<float>& values, size_t heads, size_t len,
                                 size_t dim) {
  return tensor::Tensor::from_f32(values, {1, heads, len, dim}).value();
}

inline std::vector<float> pos_major(const std::vector<float>& hm, size_t heads, size_t len,
                                    size_t dim) {
  std::vector<float> out(hm.size());
  for (size_t h = 0; h < heads; ++h)
    for (size_t p = 0; p < len; ++p)
      for (size_t d = 0; d < dim; ++d) out[(p * heads + h) * dim + d] = hm[(h * len + p) * dim + d];
  return out;
}

}  // namespace attention_testing
