// The direct attention kernel: query rows against strided key/value rows, cut into fixed
// blocks of positions whose partial softmax sums are merged afterwards. Internal to the
// attention; built plainly, for AVX2 and for AVX-512 from the same body.
#pragma once

#include <cstddef>

namespace kernels {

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
  size_t batch, heads, kv_heads, q_len, kv_len, head_dim;
  float scale;
  bool causal;  // query i weighs keys 0..i only (q_len == kv_len)
};

// Positions of one block: a row's keys are cut at multiples of it, whatever the thread
// count, and each block's partial result depends on that row and block only.
inline constexpr size_t kBlock = 128;
// Query rows at most processed together; they share their key/value head.
inline constexpr size_t kRowGroup = 8;

// Where the blocks leave their partial results, per output row r and block b: the block's
// largest score max[r * blocks + b], its sum of exp(score - max) sum[...] and its weighted
// sum of values acc[(r * blocks + b) * head_dim ...]. Blocks at or past a row's last key
// are not written.
struct Partials {
  float* max;
  float* sum;
  float* acc;
  size_t blocks;  // blocks per row: kv_len cut into kBlock positions, rounded up
};

// Work items are (row group, block) pairs, block fastest; a row group is up to kRowGroup
// consecutive output rows of one batch and key/value head. Items [begin, end).
inline size_t group_rows(const AttentionRows& job) {  // rows of one key/value head
  return job.q_len * (job.heads / job.kv_heads);
}
inline size_t row_groups(const AttentionRows& job) {
  const size_t per_head = (group_rows(job) + kRowGroup - 1) / kRowGroup;
  return job.batch * job.kv_heads * per_head;
}
using AttendItems = void (*)(const AttentionRows& job, const Partials& parts, size_t begin,
                             size_t end);
void attend_items_plain(const AttentionRows& job, const Partials& parts, size_t begin, size_t end);
void attend_items_avx2(const AttentionRows& job, const Partials& parts, size_t begin, size_t end);
void attend_items_avx512(const AttentionRows& job, const Partials& parts, size_t begin, size_t end);

}  // namespace kernels
