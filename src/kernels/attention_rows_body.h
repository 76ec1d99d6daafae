// The body of the direct attention kernel, included by its plain, AVX2 and AVX-512 builds.
// For one row group and one block of positions: s_j = (q . k_j) * scale for the block's
// keys, m = max s_j, e_j = exp(s_j - m) (a polynomial exp), sum = sum of e_j, acc = sum of
// e_j * v_j. Keys a row may not weigh (past its causal limit) get e_j = 0 exactly. A row's
// values depend on its own query and keys only, not on the other rows of its group, so a
// row of a causal call equals the same query asked alone against its keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/attention_rows.h"

namespace kernels {
namespace {

// f32 lanes per vector, one register of the build: sixteen for AVX-512, eight for AVX2,
// four for SSE. Vectors are passed by reference only.
#if defined(__AVX512F__)
constexpr size_t kLanes = 16;
#elif defined(__AVX2__)
constexpr size_t kLanes = 8;
#else
constexpr size_t kLanes = 4;
#endif
constexpr size_t kMaxGroupDim = 64;  // widest head scored a row group at a time
typedef float Lanes __attribute__((vector_size(4 * kLanes)));
typedef int32_t Ints __attribute__((vector_size(4 * kLanes)));

inline void load(Lanes& x, const float* p) {
  __builtin_memcpy(&x, p, sizeof x);
}
inline void store(float* p, const Lanes& x) {
  __builtin_memcpy(p, &x, sizeof x);
}

// The lanes added as a tree: lanes l and l + kLanes / 2, then l and l + kLanes / 4, ...
inline float lane_sum(const Lanes& a) {
  float x[kLanes];
  __builtin_memcpy(x, &a, sizeof x);
  for (size_t w = kLanes / 2; w > 0; w /= 2)
    for (size_t l = 0; l < w; ++l) x[l] += x[l + w];
  return x[0];
}

// a * b + c as the build's vector multiply-adds round it: once in the builds that fuse, twice
// in the plain one. Written out for the scalar tails, which a vectoriser would otherwise
// split into rounded products and in-order sums for some lengths and not others.
inline float mul_add(float a, float b, float c) {
#if defined(__FMA__)
  return __builtin_fmaf(a, b, c);
#else
  return a * b + c;
#endif
}

// q . k over dim: kLanes lanes of partial sums (lane l takes d = l, l + kLanes, ...), their
// tree, then the tail in order.
inline float dot(const float* q, const float* k, size_t dim) {
  Lanes acc = {};
  size_t d = 0;
  for (; d + kLanes <= dim; d += kLanes) {
    Lanes qx, kx;
    load(qx, q + d);
    load(kx, k + d);
    acc += qx * kx;
  }
  float sum = lane_sum(acc);
  for (; d < dim; ++d) sum = mul_add(q[d], k[d], sum);
  return sum;
}

// Eight rows' sums, each bit for bit lane_sum(a[t]). The AVX-512 build folds the rows
// into one vector level by level (lanes l and l + 8 of each row, then l and l + 4, ...).
inline void fold_rows(const Lanes* a, float* sums) {
#if defined(__AVX512F__)
  Lanes f[4], g[2];
  for (size_t p = 0; p < 4; ++p) {
    const Lanes& x = a[2 * p];
    const Lanes& y = a[2 * p + 1];
    f[p] = __builtin_shufflevector(x, y, 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23) +
           __builtin_shufflevector(x, y, 8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30,
                                   31);
  }
  for (size_t p = 0; p < 2; ++p) {
    const Lanes& x = f[2 * p];
    const Lanes& y = f[2 * p + 1];
    g[p] = __builtin_shufflevector(x, y, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27) +
           __builtin_shufflevector(x, y, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30,
                                   31);
  }
  const Lanes h =
      __builtin_shufflevector(g[0], g[1], 0, 1, 4, 5, 8, 9, 12, 13, 16, 17, 20, 21, 24, 25, 28,
                              29) +
      __builtin_shufflevector(g[0], g[1], 2, 3, 6, 7, 10, 11, 14, 15, 18, 19, 22, 23, 26, 27, 30,
                              31);
  const Lanes out =
      __builtin_shufflevector(h, h, 0, 2, 4, 6, 8, 10, 12, 14, 0, 2, 4, 6, 8, 10, 12, 14) +
      __builtin_shufflevector(h, h, 1, 3, 5, 7, 9, 11, 13, 15, 1, 3, 5, 7, 9, 11, 13, 15);
  __builtin_memcpy(sums, &out, kRowGroup * sizeof(float));
#else
  for (size_t t = 0; t < kRowGroup; ++t) sums[t] = lane_sum(a[t]);
#endif
}

// Scores of a full row group (unused rows of q zero) against n keys when head_dim is
// kLanes * C: the same values as dot(), each key row loaded once for the eight rows.
template <size_t C>
inline void group_scores(const float* q, const float* kb, size_t k_row, size_t n, float scale,
                         size_t rows, float (*s)[kBlock]) {
  for (size_t j = 0; j < n; ++j) {
    const float* kj = kb + j * k_row;
    Lanes kx[C];
    for (size_t c = 0; c < C; ++c) load(kx[c], kj + kLanes * c);
    Lanes acc[kRowGroup];
    for (size_t t = 0; t < kRowGroup; ++t) {
      Lanes a = {};
      for (size_t c = 0; c < C; ++c) {
        Lanes qx;
        load(qx, q + (t * C + c) * kLanes);
        a += qx * kx[c];
      }
      acc[t] = a;
    }
    float sums[kRowGroup];
    fold_rows(acc, sums);
    for (size_t t = 0; t < rows; ++t) s[t][j] = sums[t] * scale;
  }
}

// exp(x) for x <= 0 within a few ulps (Cephes' expf polynomial after x = n ln 2 + r);
// 0 below -87.33 (where expf would give subnormals), and lanes with keep == 0 are 0.
inline void exp_lanes(Lanes& x, const Ints& keep) {
  constexpr float kLow = -87.33654f;
  const Ints alive = keep & (x >= kLow);
  x = x < kLow ? kLow : x;
  x = x > 0.0f ? 0.0f : x;
  const Lanes t = x * 1.44269504088896341f + 0.5f;
  Lanes n = __builtin_convertvector(__builtin_convertvector(t, Ints), Lanes);
  n = n > t ? n - 1.0f : n;  // truncation toward zero, made floor
  const Lanes r = (x - n * 0.693359375f) - n * -2.12194440e-4f;
  Lanes p = 1.9875691500e-4f * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const Lanes y = p * (r * r) + r + 1.0f;
  const Ints bits = (__builtin_convertvector(n, Ints) + 127) << 23;
  Lanes scale;
  __builtin_memcpy(&scale, &bits, sizeof scale);
  const Lanes e = y * scale;
  Ints e_bits;
  __builtin_memcpy(&e_bits, &e, sizeof e_bits);
  e_bits &= alive;
  __builtin_memcpy(&x, &e_bits, sizeof x);
}

// acc[t][d0 ..] = sum over j < n, in order, of w[t][j] * v_j[d0 ..] for R rows and kLanes * G
// columns held in registers.
template <size_t R, size_t G>
inline void weigh_tile(const float (*w)[kBlock], const float* vb, size_t v_row, size_t n,
                       size_t d0, float* const* acc) {
  Lanes sum[R][G] = {};
  for (size_t j = 0; j < n; ++j) {
    const float* vj = vb + j * v_row + d0;
    Lanes vx[G];
    for (size_t g = 0; g < G; ++g) load(vx[g], vj + kLanes * g);
    for (size_t t = 0; t < R; ++t) {
      const float wt = w[t][j];
      for (size_t g = 0; g < G; ++g) sum[t][g] += wt * vx[g];
    }
  }
  for (size_t t = 0; t < R; ++t)
    for (size_t g = 0; g < G; ++g) store(acc[t] + d0 + kLanes * g, sum[t][g]);
}

template <size_t R>
inline void weigh(const float (*w)[kBlock], const float* vb, size_t v_row, size_t n, size_t dim,
                  float* const* acc) {
  size_t d = 0;
  for (; d + 4 * kLanes <= dim; d += 4 * kLanes) weigh_tile<R, 4>(w, vb, v_row, n, d, acc);
  for (; d + kLanes <= dim; d += kLanes) weigh_tile<R, 1>(w, vb, v_row, n, d, acc);
  for (; d < dim; ++d) {
    float sum[R] = {};
    for (size_t j = 0; j < n; ++j)
      for (size_t t = 0; t < R; ++t) sum[t] = mul_add(w[t][j], vb[j * v_row + d], sum[t]);
    for (size_t t = 0; t < R; ++t) acc[t][d] = sum[t];
  }
}

// Softmax numerators of one row's block in place: n keys it weighs of `padded` scores
// (a multiple of kLanes); returns their sum, and the largest score in *max.
inline float exp_row(float* s, size_t n, size_t padded, float* max) {
  Ints index;
  for (size_t l = 0; l < kLanes; ++l) index[l] = static_cast<int32_t>(l);
  Lanes top;
  load(top, s);
  top = index < static_cast<int32_t>(n) ? top : s[0];
  for (size_t j = kLanes; j < n; j += kLanes) {
    Lanes x;
    load(x, s + j);
    x = index + static_cast<int32_t>(j) < static_cast<int32_t>(n) ? x : s[0];
    top = x > top ? x : top;
  }
  float m = top[0];
  for (size_t l = 1; l < kLanes; ++l) m = top[l] > m ? top[l] : m;
  Lanes total = {};
  for (size_t j = 0; j < padded; j += kLanes) {
    Lanes x;
    load(x, s + j);
    x -= m;
    exp_lanes(x, index + static_cast<int32_t>(j) < static_cast<int32_t>(n));
    store(s + j, x);
    total += x;
  }
  *max = m;
  return lane_sum(total);
}

// One (row group, block) item.
inline void attend_item(const AttentionRows& job, const Partials& parts, size_t item) {
  const size_t blocks = parts.blocks, dim = job.head_dim;
  const size_t rows_per_head = group_rows(job);
  const size_t per_head = (rows_per_head + kRowGroup - 1) / kRowGroup;
  const size_t group = item / blocks, block = item % blocks;
  const size_t head_index = group / per_head;  // batch * kv_heads + key/value head
  const size_t b = head_index / job.kv_heads, kvh = head_index % job.kv_heads;
  const size_t local = (group % per_head) * kRowGroup;
  const size_t rows = rows_per_head - local < kRowGroup ? rows_per_head - local : kRowGroup;
  const size_t r0 = head_index * rows_per_head + local, start = block * kBlock;
  const size_t per_batch = job.heads * job.q_len;

  const float* q[kRowGroup];
  size_t count[kRowGroup];
  size_t longest = 0;
  for (size_t t = 0; t < rows; ++t) {
    const size_t r = r0 + t, h = (r % per_batch) / job.q_len, i = r % job.q_len;
    q[t] = job.q + b * job.q_batch + h * job.q_head + i * job.q_row;
    const size_t limit = job.causal ? i + 1 : job.kv_len;
    count[t] = limit <= start ? 0 : limit - start < kBlock ? limit - start : kBlock;
    longest = count[t] > longest ? count[t] : longest;
  }
  if (longest == 0) return;

  alignas(64) float s[kRowGroup][kBlock];
  const float* kb = job.k + b * job.k_batch + kvh * job.k_head + start * job.k_row;
  if (dim % kLanes == 0 && dim <= kMaxGroupDim && (dim / kLanes & (dim / kLanes - 1)) == 0) {
    alignas(64) float qs[kRowGroup * kMaxGroupDim] = {};
    for (size_t t = 0; t < rows; ++t) __builtin_memcpy(qs + t * dim, q[t], dim * sizeof(float));
    const size_t chunks = dim / kLanes;
    if (chunks == 1) group_scores<1>(qs, kb, job.k_row, longest, job.scale, rows, s);
    if (chunks == 2) group_scores<2>(qs, kb, job.k_row, longest, job.scale, rows, s);
    if (chunks == 4) group_scores<4>(qs, kb, job.k_row, longest, job.scale, rows, s);
    if (chunks == 8) group_scores<8>(qs, kb, job.k_row, longest, job.scale, rows, s);
    if (chunks == 16) group_scores<16>(qs, kb, job.k_row, longest, job.scale, rows, s);
  } else {
    for (size_t j = 0; j < longest; ++j) {
      const float* kj = kb + j * job.k_row;
      for (size_t t = 0; t < rows; ++t) s[t][j] = dot(q[t], kj, dim) * job.scale;
    }
  }
  const size_t padded = (longest + kLanes - 1) / kLanes * kLanes;
  float* acc[kRowGroup];
  for (size_t t = 0; t < rows; ++t) {
    for (size_t j = longest; j < padded; ++j) s[t][j] = 0.0f;
    const size_t at = (r0 + t) * blocks + block;
    acc[t] = parts.acc + at * dim;
    if (count[t] == 0) {
      for (size_t j = 0; j < padded; ++j) s[t][j] = 0.0f;
      continue;
    }
    parts.sum[at] = exp_row(s[t], count[t], padded, &parts.max[at]);
  }
  const float* vb = job.v + b * job.v_batch + kvh * job.v_head + start * job.v_row;
  size_t t = 0;
  for (; t + 4 <= rows; t += 4) weigh<4>(s + t, vb, job.v_row, longest, dim, acc + t);
  for (; t < rows; ++t) weigh<1>(s + t, vb, job.v_row, longest, dim, acc + t);
}

inline void attend_items_body(const AttentionRows& job, const Partials& parts, size_t begin,
                              size_t end) {
  for (size_t item = begin; item < end; ++item) attend_item(job, parts, item);
}

}  // namespace
}  // namespace kernels
