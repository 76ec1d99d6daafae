// The direct attention kernel: query rows against strided key/value rows, one row's scores,
// softmax and weighted sum at a time. Internal to the attention; built once plainly and once
// for AVX2 from the same body, with the same order of operations.
#pragma once

#include <cstddef>

namespace turbo::detail {

// One attention call laid out for the kernel. Strides are in floats; the last axis of q, k
// and v is contiguous. Output rows (batch, head, query) are contiguous, head_dim wide.
struct AttentionRows {
  const float* q;
  size_t q_batch, q_head, q_row;
  const float* k;
  size_t k_batch, k_head, k_row;
  const float* v;
  size_t v_batch, v_head, v_row;
  float* out;
  size_t heads, kv_heads, q_len, kv_len, head_dim;
  float scale;
  bool causal;  // query i weighs keys 0..i only (q_len == kv_len)
};

// Query rows at most processed together; they share their key/value head.
inline constexpr size_t kRowBlock = 8;

// Output rows [begin, end) of batch * heads * q_len; `scores` holds kRowBlock * kv_len floats.
void attend_rows_plain(const AttentionRows& job, size_t begin, size_t end, float* scores);
void attend_rows_avx2(const AttentionRows& job, size_t begin, size_t end, float* scores);

}  // namespace turbo::detail
