// The direct attention kernel built for AVX2 with fused multiply-adds.
#include "kernels/attention_rows_body.h"

namespace kernels {

void attend_items_avx2(const AttentionRows& job, const Partials& parts, size_t begin, size_t end) {
  attend_items_body(job, parts, begin, end);
}

}  // namespace kernels
