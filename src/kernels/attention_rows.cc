// The direct attention kernel for any x86-64 processor.
#include "kernels/attention_rows_body.h"

namespace kernels {

void attend_items_plain(const AttentionRows& job, const Partials& parts, size_t begin, size_t end) {
  attend_items_body(job, parts, begin, end);
}

}  // namespace kernels
