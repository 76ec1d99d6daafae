// The tiled attention kernel for any x86-64 processor, and the merge of a row's blocks that
// every build of both kernels calls.
#include "kernels/tiled_attention.h"

#include <algorithm>
#include <cmath>

#include "kernels/tiled_attention_body.h"

namespace kernels {

void attend_tiles_plain(const AttentionTiles& job, size_t begin, size_t end) {
  attend_tiles_body(job, begin, end);
}

void merge_row(const float* max, const float* sum, const float* acc, size_t blocks, size_t dim,
               float* out) {
  float top = max[0];
  for (size_t b = 1; b < blocks; ++b) top = std::max(top, max[b]);
  std::fill(out, out + dim, 0.0f);
  float total = 0.0f;
  for (size_t b = 0; b < blocks; ++b) {
    const float w = std::exp(max[b] - top);
    total += w * sum[b];
    const float* a = acc + b * dim;
    for (size_t d = 0; d < dim; ++d) out[d] += w * a[d];
  }
  for (size_t d = 0; d < dim; ++d) out[d] /= total;
}

}  // namespace kernels
