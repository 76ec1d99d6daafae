// The direct attention kernel built for AVX-512 with fused multiply-adds.
#include "kernels/attention_rows_body.h"

namespace kernels {

void attend_items_avx512(const AttentionRows& job, const Partials& parts, size_t begin,
                         size_t end) {
  attend_items_body(job, parts, begin, end);
}

}  // namespace kernels
