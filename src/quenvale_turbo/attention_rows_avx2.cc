// The direct attention kernel built for AVX2 (no fused multiply-add: same values as plain).
#include "quenvale_turbo/attention_rows_body.h"

namespace turbo::detail {

void attend_rows_avx2(const AttentionRows& job, size_t begin, size_t end, float* scores) {
  attend_rows_body(job, begin, end, scores);
}

}  // namespace turbo::detail
