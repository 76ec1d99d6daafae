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

constexpr size_t kSide = 4;  // query rows whose dots and sums run side by side

// Eight f32 lanes (two SSE registers on the plain build, one AVX register on the AVX2
// build; the same lane arithmetic on both). Passed by reference only.
typedef float Lanes __attribute__((vector_size(32)));
inline void load(Lanes& x, const float* p) {
  __builtin_memcpy(&x, p, sizeof x);
}
inline void store(float* p, const Lanes& x) {
  __builtin_memcpy(p, &x, sizeof x);
}

// Scores s[t][j] = (q_t . k_j) * scale of R rows against one key row. Each dot folds eight
// lanes of partial sums (lane l takes d = l, l + 8, ...), then the lanes pairwise, then the
// tail in order: the same arithmetic for a row whatever R is.
template <size_t R>
inline void dots(const float* const* q, const float* kj, size_t dim, float scale, float* const* s,
                 size_t j) {
  Lanes acc[R] = {};
  size_t d = 0;
  for (; d + 8 <= dim; d += 8) {
    Lanes k8, q8;
    load(k8, kj + d);
    for (size_t t = 0; t < R; ++t) {
      load(q8, q[t] + d);
      acc[t] += q8 * k8;
    }
  }
  for (size_t t = 0; t < R; ++t) {
    const Lanes& a = acc[t];
    float sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
    for (size_t e = d; e < dim; ++e) sum += q[t][e] * kj[e];
    s[t][j] = sum * scale;
  }
}

// out[t][d0 + l] = sum over j < upto, in order, of w[t][j] * v_j[d0 + l], for R rows and
// 8 * G columns held in registers.
template <size_t R, size_t G>
inline void weigh_tile(const float* const* w, const float* vb, size_t v_row, size_t upto, size_t d0,
                       float* const* out) {
  Lanes acc[R][G] = {};
  for (size_t j = 0; j < upto; ++j) {
    const float* vj = vb + j * v_row + d0;
    Lanes v8[G];
    for (size_t g = 0; g < G; ++g) load(v8[g], vj + 8 * g);
    for (size_t t = 0; t < R; ++t) {
      const float wt = w[t][j];
      for (size_t g = 0; g < G; ++g) acc[t][g] += wt * v8[g];
    }
  }
  for (size_t t = 0; t < R; ++t)
    for (size_t g = 0; g < G; ++g) store(out[t] + d0 + 8 * g, acc[t][g]);
}

// The same for one column.
template <size_t R>
inline void weigh_column(const float* const* w, const float* vb, size_t v_row, size_t upto,
                         size_t d, float* const* out) {
  float acc[R] = {};
  for (size_t j = 0; j < upto; ++j)
    for (size_t t = 0; t < R; ++t) acc[t] += w[t][j] * vb[j * v_row + d];
  for (size_t t = 0; t < R; ++t) out[t][d] = acc[t];
}

template <size_t R>
inline void weigh(const float* const* w, const float* vb, size_t v_row, size_t upto, size_t dim,
                  float* const* out) {
  size_t d = 0;
  for (; d + 16 <= dim; d += 16) weigh_tile<R, 2>(w, vb, v_row, upto, d, out);
  for (; d + 8 <= dim; d += 8) weigh_tile<R, 1>(w, vb, v_row, upto, d, out);
  for (; d < dim; ++d) weigh_column<R>(w, vb, v_row, upto, d, out);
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

// Rows [r0, r0 + n) share one batch and key/value head. Up to the shortest row's limit the
// rows run side by side; each row's remaining keys (a causal block) follow on their own.
inline void attend_block(const AttentionRows& job, size_t r0, size_t n, float* scores) {
  const size_t per_batch = job.heads * job.q_len;
  const size_t rep = job.heads / job.kv_heads;
  const size_t b = r0 / per_batch;
  const size_t kvh = (r0 % per_batch) / job.q_len / rep;
  const float* kb = job.k + b * job.k_batch + kvh * job.k_head;
  const float* vb = job.v + b * job.v_batch + kvh * job.v_head;
  const size_t dim = job.head_dim, len = job.kv_len;
  const float* q[kRowBlock];
  float* out[kRowBlock];
  float* s[kRowBlock];
  size_t limit[kRowBlock];
  size_t common = len;
  for (size_t t = 0; t < n; ++t) {
    const size_t r = r0 + t, h = (r % per_batch) / job.q_len, i = r % job.q_len;
    q[t] = job.q + b * job.q_batch + h * job.q_head + i * job.q_row;
    out[t] = job.out + r * dim;
    s[t] = scores + t * len;
    limit[t] = job.causal ? i + 1 : len;
    common = limit[t] < common ? limit[t] : common;
  }
  for (size_t j = 0; j < common; ++j) {
    const float* kj = kb + j * job.k_row;
    size_t t = 0;
    for (; t + kSide <= n; t += kSide) dots<kSide>(q + t, kj, dim, job.scale, s + t, j);
    for (; t < n; ++t) dots<1>(q + t, kj, dim, job.scale, s + t, j);
  }
  for (size_t t = 0; t < n; ++t) {
    for (size_t j = common; j < limit[t]; ++j)
      dots<1>(q + t, kb + j * job.k_row, dim, job.scale, s + t, j);
    softmax_row(s[t], limit[t]);
  }
  size_t t = 0;
  for (; t + kSide <= n; t += kSide) weigh<kSide>(s + t, vb, job.v_row, common, dim, out + t);
  for (; t < n; ++t) weigh<1>(s + t, vb, job.v_row, common, dim, out + t);
  for (t = 0; t < n; ++t) {
    for (size_t j = common; j < limit[t]; ++j) {
      const float* vj = vb + j * job.v_row;
      const float w = s[t][j];
      for (size_t d = 0; d < dim; ++d) out[t][d] += w * vj[d];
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
