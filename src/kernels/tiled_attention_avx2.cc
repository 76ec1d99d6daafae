// The tiled attention kernel built for AVX2 with fused multiply-adds.
#include "kernels/tiled_attention_body.h"

namespace kernels {

void attend_tiles_avx2(const AttentionTiles& job, size_t begin, size_t end) {
  attend_tiles_body(job, begin, end);
}

}  // namespace kernels
