// The tiled attention kernel for many queries: tiles of query rows of one key/value head
// against fixed blocks of positions, each tile's blocks merged as soon as they are done, so
// memory is bounded by the tile and not by queries x keys. Internal to the attention; built
// plainly, for AVX2 and for AVX-512 from the same body.
#pragma once

#include <cstddef>

#include "kernels/attention_rows.h"

namespace kernels {

// One attention call laid out as for the direct kernel, with the tile's size.
struct AttentionTiles : AttentionRows {
  size_t tile_queries;  // query positions per tile (every query head of the group)
};

// Query rows a tile aims at: its positions times the query heads of one key/value head.
inline constexpr size_t kTileRows = 64;

inline size_t tile_queries_for(size_t heads, size_t kv_heads) {
  const size_t group = heads / kv_heads;
  return group >= kTileRows ? 1 : kTileRows / group;
}

// Work items are (batch, key/value head, query tile) triples; each writes the output rows
// of its tile and no others. Items [begin, end); the latest tiles (the most keys) first.
inline size_t tile_items(const AttentionTiles& job) {
  return job.batch * job.kv_heads * ((job.q_len + job.tile_queries - 1) / job.tile_queries);
}
using AttendTiles = void (*)(const AttentionTiles& job, size_t begin, size_t end);
void attend_tiles_plain(const AttentionTiles& job, size_t begin, size_t end);
void attend_tiles_avx2(const AttentionTiles& job, size_t begin, size_t end);
void attend_tiles_avx512(const AttentionTiles& job, size_t begin, size_t end);

// One output row from its blocks' partial results (largest score max[b], sum of
// exp(score - max) sum[b], weighted values acc[b * dim ...], b < blocks): with M the largest
// max[b] and w_b = exp(max[b] - M), out = (sum of w_b * acc_b) / (sum of w_b * sum_b), the
// blocks taken in order. Built without fused multiply-adds, whatever the caller's build, so
// both kernels merge alike.
void merge_row(const float* max, const float* sum, const float* acc, size_t blocks, size_t dim,
               float* out);

}  // namespace kernels
