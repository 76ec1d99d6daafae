// The direct attention kernel for any x86-64 processor.
#include "quenvale_turbo/attention_rows_body.h"

namespace turbo::detail {

void attend_rows_plain(const AttentionRows& job, size_t begin, size_t end, float* scores) {
  attend_rows_body(job, begin, end, scores);
}

}  // namespace turbo::detail
