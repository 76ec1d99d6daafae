// The body of the tiled attention kernel, included by its plain, AVX2 and AVX-512 builds.
// A vector holds kLanes query rows of one tile (rows in lanes), so one key row read in
// place scores every row of the vector and the softmax of a block runs down the vectors.
// Each row gets the direct kernel's arithmetic, operation for operation: the same lane
// partial sums of its dot products added in the same tree, the same polynomial exp, the
// same order of sums within a block of kBlock positions, the same merge of the blocks; so
// a row equals the direct kernel's answer for the same query alone, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/attention_rows.h"
#include "kernels/attention_rows_body.h"
#include "kernels/tiled_attention.h"

namespace kernels {
namespace {

// Keys scored together against one vector of rows (they share its query loads).
#if defined(__AVX512F__)
constexpr size_t kKeysAtOnce = 4;
#else
constexpr size_t kKeysAtOnce = 2;
#endif

// The lane tree of KJ keys' dot products with a vector of rows whose queries are
// qt[d * kLanes + lane]. The direct kernel keeps kLanes partial sums per dot product (lane
// l takes d = l, l + kLanes, ...) and adds them as lane_sum does, which is
// node(W, I) = node(2W, I) + node(2W, I + W) from node(1, 0) down to the partial sums at
// W == kLanes. Here each partial sum is a vector over rows, so the tree is vertical adds.
template <size_t W, size_t I, size_t KJ>
[[gnu::always_inline]] inline void lane_node(const float* qt, const float* const* kj, size_t chunks,
                                             Lanes* out) {
  if constexpr (W == kLanes) {
    Lanes a[KJ] = {};
    for (size_t c = 0; c < chunks; ++c) {
      Lanes qx;
      load(qx, qt + (c * kLanes + I) * kLanes);
      for (size_t u = 0; u < KJ; ++u) a[u] += qx * kj[u][c * kLanes + I];
    }
    for (size_t u = 0; u < KJ; ++u) out[u] = a[u];
  } else {
    Lanes x[KJ], y[KJ];
    lane_node<2 * W, I, KJ>(qt, kj, chunks, x);
    lane_node<2 * W, I + W, KJ>(qt, kj, chunks, y);
    for (size_t u = 0; u < KJ; ++u) out[u] = x[u] + y[u];
  }
}

// Scores of keys j .. j + KJ - 1 of a block (key rows kb + j * k_row) with a vector of rows:
// the tree, then the tail of head_dim past its whole vectors in order, times the scale.
// s[j * kLanes + lane].
template <size_t KJ>
inline void score_keys(const float* qt, const float* kb, size_t k_row, size_t j, size_t dim,
                       float scale, float* s) {
  const float* kj[KJ];
  for (size_t u = 0; u < KJ; ++u) kj[u] = kb + (j + u) * k_row;
  const size_t chunks = dim / kLanes;
  Lanes x[KJ];
  lane_node<1, 0, KJ>(qt, kj, chunks, x);
  for (size_t d = chunks * kLanes; d < dim; ++d) {
    Lanes qx;
    load(qx, qt + d * kLanes);
    for (size_t u = 0; u < KJ; ++u) x[u] += qx * kj[u][d];
  }
  for (size_t u = 0; u < KJ; ++u) store(s + (j + u) * kLanes, x[u] * scale);
}

// Softmax numerators of n scores of a vector of rows in place, lane t weighing its first
// count[t] keys (the others get exactly 0); the largest weighed score of each lane in
// *max and its sum of numerators, added as the direct kernel adds them (lane j % kLanes
// of a running vector, then lane_sum's tree), in *sum.
inline void exp_scores(float* s, size_t n, const Ints& count, Lanes* max, Lanes* sum) {
  Lanes m = {};
  m -= __builtin_inff();
  for (size_t j = 0; j < n; ++j) {
    Lanes x;
    load(x, s + j * kLanes);
    m = ((count > static_cast<int32_t>(j)) & (x > m)) ? x : m;
  }
  Lanes total[kLanes] = {};
  for (size_t j = 0; j < n; ++j) {
    Lanes x;
    load(x, s + j * kLanes);
    x -= m;
    exp_lanes(x, count > static_cast<int32_t>(j));
    store(s + j * kLanes, x);
    total[j % kLanes] += x;
  }
  for (size_t w = kLanes / 2; w > 0; w /= 2)
    for (size_t l = 0; l < w; ++l) total[l] += total[l + w];
  *max = m;
  *sum = total[0];
}

// acc[t][d0 ..] = sum over j < n, in order, of e[j * kLanes + t0 + t] * v_j[d0 ..] for R rows
// and kLanes * G columns held in registers.
template <size_t R, size_t G>
inline void weigh_columns(const float* e, size_t t0, const float* vb, size_t v_row, size_t n,
                          size_t d0, float* const* acc) {
  Lanes sum[R][G] = {};
  for (size_t j = 0; j < n; ++j) {
    const float* vj = vb + j * v_row + d0;
    Lanes vx[G];
    for (size_t g = 0; g < G; ++g) load(vx[g], vj + kLanes * g);
    for (size_t t = 0; t < R; ++t) {
      const float wt = e[j * kLanes + t0 + t];
      for (size_t g = 0; g < G; ++g) sum[t][g] += wt * vx[g];
    }
  }
  for (size_t t = 0; t < R; ++t)
    for (size_t g = 0; g < G; ++g) store(acc[t0 + t] + d0 + kLanes * g, sum[t][g]);
}

template <size_t R>
inline void weigh_rows(const float* e, size_t t0, const float* vb, size_t v_row, size_t n,
                       size_t dim, float* const* acc) {
  size_t d = 0;
  for (; d + 4 * kLanes <= dim; d += 4 * kLanes) weigh_columns<R, 4>(e, t0, vb, v_row, n, d, acc);
  for (; d + kLanes <= dim; d += kLanes) weigh_columns<R, 1>(e, t0, vb, v_row, n, d, acc);
}

// The columns of head_dim past its whole vectors, for every row of the vector at once
// (rows in lanes): acc[t][d] = sum over j < n, in order, of e[j * kLanes + t] * v_j[d].
inline void weigh_tail(const float* e, size_t rows, const float* vb, size_t v_row, size_t n,
                       size_t dim, float* const* acc) {
  for (size_t d = dim / kLanes * kLanes; d < dim; ++d) {
    Lanes a = {};
    for (size_t j = 0; j < n; ++j) {
      Lanes ex;
      load(ex, e + j * kLanes);
      a += ex * vb[j * v_row + d];
    }
    for (size_t t = 0; t < rows; ++t) acc[t][d] = a[t];
  }
}

// Where a tile's rows are: row r of the tile is position p0 + r / group of query head
// kv_head * group + r % group.
struct Tile {
  size_t b, kv_head, group, p0, rows, blocks;
};

// The keys row r weighs: 0 .. limit - 1.
inline size_t limit_of(const AttentionTiles& job, const Tile& tile, size_t r) {
  return job.causal ? tile.p0 + r / tile.group + 1 : job.kv_len;
}

// One block of positions for one vector of rows: scores, numerators, weighted values into
// the rows' partial results (row r's block at parts + r * stride: max, sum, then acc).
inline void attend_block(const AttentionTiles& job, const Tile& tile, const float* qt, size_t vec,
                         size_t block, float* s, float* parts, size_t stride) {
  const size_t start = block * kBlock, dim = job.head_dim;
  const size_t first = vec * kLanes;
  const size_t rows = tile.rows - first < kLanes ? tile.rows - first : kLanes;
  Ints count = {};
  size_t longest = 0;
  for (size_t t = 0; t < rows; ++t) {
    const size_t limit = limit_of(job, tile, first + t);
    const size_t c = limit <= start ? 0 : limit - start < kBlock ? limit - start : kBlock;
    count[t] = static_cast<int32_t>(c);
    longest = c > longest ? c : longest;
  }
  if (longest == 0) return;
  const float* kb = job.k + tile.b * job.k_batch + tile.kv_head * job.k_head + start * job.k_row;
  size_t j = 0;
  for (; j + kKeysAtOnce <= longest; j += kKeysAtOnce)
    score_keys<kKeysAtOnce>(qt, kb, job.k_row, j, dim, job.scale, s);
  for (; j < longest; ++j) score_keys<1>(qt, kb, job.k_row, j, dim, job.scale, s);
  Lanes max, sum;
  exp_scores(s, longest, count, &max, &sum);
  float* acc[kLanes];
  for (size_t t = 0; t < rows; ++t) {
    float* row = parts + (first + t) * stride;
    row[block] = max[t];
    row[tile.blocks + block] = sum[t];
    acc[t] = row + 2 * tile.blocks + block * dim;
  }
  const float* vb = job.v + tile.b * job.v_batch + tile.kv_head * job.v_head + start * job.v_row;
  size_t t = 0;
  for (; t + 4 <= rows; t += 4) weigh_rows<4>(s, t, vb, job.v_row, longest, dim, acc);
  for (; t < rows; ++t) weigh_rows<1>(s, t, vb, job.v_row, longest, dim, acc);
  weigh_tail(s, rows, vb, job.v_row, longest, dim, acc);
}

// One (batch, key/value head, query tile) item: its queries packed rows-in-lanes, every
// block its rows weigh, then each row's blocks merged into its output row.
inline void attend_tile(const AttentionTiles& job, size_t item, std::vector<float>& buffer) {
  const size_t dim = job.head_dim, group = job.heads / job.kv_heads;
  const size_t tiles = (job.q_len + job.tile_queries - 1) / job.tile_queries;
  const size_t head_count = job.batch * job.kv_heads;
  const size_t head_index = item % head_count;
  Tile tile{.b = head_index / job.kv_heads,
            .kv_head = head_index % job.kv_heads,
            .group = group,
            .p0 = (tiles - 1 - item / head_count) * job.tile_queries,
            .rows = 0,
            .blocks = 0};
  const size_t positions =
      job.q_len - tile.p0 < job.tile_queries ? job.q_len - tile.p0 : job.tile_queries;
  tile.rows = positions * group;
  const size_t last = job.causal ? tile.p0 + positions : job.kv_len;
  tile.blocks = (last + kBlock - 1) / kBlock;
  const size_t vectors = (tile.rows + kLanes - 1) / kLanes, stride = tile.blocks * (dim + 2);
  const size_t need = vectors * kLanes * dim + kBlock * kLanes + tile.rows * stride;
  if (buffer.size() < need) buffer.resize(need);
  float* qt = buffer.data();
  float* s = qt + vectors * kLanes * dim;
  float* parts = s + kBlock * kLanes;

  for (size_t r = 0; r < vectors * kLanes; ++r) {
    float* to = qt + (r / kLanes) * kLanes * dim + r % kLanes;
    if (r >= tile.rows) {
      for (size_t d = 0; d < dim; ++d) to[d * kLanes] = 0.0f;
      continue;
    }
    const size_t h = tile.kv_head * group + r % group, p = tile.p0 + r / group;
    const float* from = job.q + tile.b * job.q_batch + h * job.q_head + p * job.q_row;
    for (size_t d = 0; d < dim; ++d) to[d * kLanes] = from[d];
  }
  for (size_t block = 0; block < tile.blocks; ++block)
    for (size_t vec = 0; vec < vectors; ++vec)
      attend_block(job, tile, qt + vec * kLanes * dim, vec, block, s, parts, stride);
  for (size_t r = 0; r < tile.rows; ++r) {
    const size_t h = tile.kv_head * group + r % group, p = tile.p0 + r / group;
    const float* row = parts + r * stride;
    const size_t blocks = (limit_of(job, tile, r) + kBlock - 1) / kBlock;
    merge_row(row, row + tile.blocks, row + 2 * tile.blocks, blocks, dim,
              job.out + ((tile.b * job.heads + h) * job.q_len + p) * dim);
  }
}

inline void attend_tiles_body(const AttentionTiles& job, size_t begin, size_t end) {
  // The scratch lives on between calls of this thread (no allocation per layer).
  thread_local std::vector<float> buffer;
  for (size_t item = begin; item < end; ++item) attend_tile(job, item, buffer);
}

}  // namespace
}  // namespace kernels
