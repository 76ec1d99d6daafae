// The body of the direct attention kernel, included by its plain and AVX2 builds. Per query
// row: s_j = (q . k_j) * scale for the keys it may weigh, m = max s_j, e_j = exp(s_j - m)
// summed left to right, w_j = e_j / sum, out = sum over j in order of w_j * v_j. Keys past
// the diagonal of a causal call get weight 0 (the exp of a -1e9 score underflows to 0).
// Each row depends on its own inputs only, so any split of the rows gives the same values.
#pragma once

#include <cstddef>

#include "quenvale_turbo/attention_rows.h"

namespace turbo::detail {
namespace {

// q . k folded over eight lanes of partial sums (lane l takes d = l, l + 8, ...), then
// the lanes pairwise, then the tail in order.
inline float dot(const float* a, const float* b, size_t n) {
  constexpr size_t kLanes = 8;
  float acc[kLanes] = {};
  size_t d = 0;
  for (; d + kLanes <= n; d += kLanes)
    for (size_t l = 0; l < kLanes; ++l) acc[l] += a[d + l] * b[d + l];
  float s = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; d < n; ++d) s += a[d] * b[d];
  return s;
}

// Softmax of x[0..n) in place, as the tensor library computes it.
inline void softmax_row(float* x, size_t n) {
  float m = x[0];
  for (size_t j = 1; j < n; ++j) m = x[j] > m ? x[j] : m;
  float s = 0.0f;
  for (size_t j = 0; j < n; ++j) {
    x[j] = __builtin_expf(x[j] - m);  // no inline library code: built twice
    s += x[j];
  }
  for (size_t j = 0; j < n; ++j) x[j] = x[j] / s;
}

// Rows [r0, r0 + n) share one batch and key/value head.
inline void attend_block(const AttentionRows& job, size_t r0, size_t n, float* scores) {
  const size_t per_batch = job.heads * job.q_len;
  const size_t rep = job.heads / job.kv_heads;
  const size_t b = r0 / per_batch;
  const float* kb = job.k + b * job.k_batch + ((r0 % per_batch) / job.q_len / rep) * job.k_head;
  const float* vb = job.v + b * job.v_batch + ((r0 % per_batch) / job.q_len / rep) * job.v_head;
  const size_t dim = job.head_dim, len = job.kv_len;
  const float* q[kRowBlock];
  float* out[kRowBlock];
  size_t limit[kRowBlock];
  size_t widest = 0;
  for (size_t t = 0; t < n; ++t) {
    const size_t r = r0 + t, h = (r % per_batch) / job.q_len, i = r % job.q_len;
    q[t] = job.q + b * job.q_batch + h * job.q_head + i * job.q_row;
    out[t] = job.out + r * dim;
    limit[t] = job.causal ? i + 1 : len;
    widest = limit[t] > widest ? limit[t] : widest;
  }
  for (size_t j = 0; j < widest; ++j) {
    const float* kj = kb + j * job.k_row;
    for (size_t t = 0; t < n; ++t)
      if (j < limit[t]) scores[t * len + j] = dot(q[t], kj, dim) * job.scale;
  }
  for (size_t t = 0; t < n; ++t) {
    softmax_row(scores + t * len, limit[t]);
    for (size_t d = 0; d < dim; ++d) out[t][d] = 0.0f;
  }
  for (size_t j = 0; j < widest; ++j) {
    const float* vj = vb + j * job.v_row;
    for (size_t t = 0; t < n; ++t) {
      if (j >= limit[t]) continue;
      const float w = scores[t * len + j];
      float* o = out[t];
      for (size_t d = 0; d < dim; ++d) o[d] += w * vj[d];
    }
  }
}

inline void attend_rows_body(const AttentionRows& job, size_t begin, size_t end, float* scores) {
  // Rows of one key/value head are consecutive: q_len * rep of them per head.
  const size_t group = job.q_len * (job.heads / job.kv_heads);
  for (size_t r = begin; r < end;) {
    const size_t group_end = (r / group + 1) * group;
    size_t n = group_end < end ? group_end - r : end - r;
    n = n < kRowBlock ? n : kRowBlock;
    attend_block(job, r, n, scores);
    r += n;
  }
}

}  // namespace
}  // namespace turbo::detail
