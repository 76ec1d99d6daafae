// Grouped-query attention: a direct kernel for few queries and a tiled kernel for many, both
// over rows read in place, and the general path of repeated heads and batched products for
// everything else.
#include "quenvale_turbo/attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "kernels/kernel_set.h"
#include "platform/workers/workers.h"

namespace turbo {

using tensor::Tensor;

namespace {

// Queries per head up to which the direct kernel is used.
constexpr size_t kDirectMaxQueries = 512;
// Multiply-adds a worker thread must get at least before the blocks are spread.
constexpr size_t kMinWorkPerChunk = size_t{1} << 16;
// Partial values a chunk of the merge reads, at least.
constexpr size_t kMinMergeValues = size_t{1} << 16;

// (batch, kv_heads, len, head_dim) -> (batch, heads, len, head_dim), each key/value head
// repeated `rep` times in place, materialised.
base::Result<Tensor> repeat_heads(const Tensor& t, size_t batch, size_t heads, size_t head_dim,
                                  size_t rep) {
  TRY_ASSIGN(size_t len, t.dim(2));
  TRY_ASSIGN(Tensor expanded, t.unsqueeze(2));
  TRY_ASSIGN(Tensor repeated, expanded.repeat({1, 1, rep, 1, 1}));
  TRY_ASSIGN(Tensor reshaped, repeated.reshape({batch, heads, len, head_dim}));
  return reshaped.contiguous();
}

// The key or value heads spread over the query heads: the tensor itself (contiguous) when
// the counts agree, else each head repeated heads / kv_heads times.
base::Result<Tensor> share_heads(const Tensor& t, size_t batch, size_t heads, size_t head_dim,
                                 size_t kv_heads) {
  if (kv_heads == heads) return t.contiguous();
  return repeat_heads(t, batch, heads, head_dim, heads / kv_heads);
}

// 0 on and below the diagonal, -1e9 strictly above it.
base::Result<Tensor> causal_mask(size_t n) {
  TRY_ASSIGN(Tensor upper, Tensor::triu_ones(n));
  TRY_ASSIGN(Tensor eye, Tensor::eye(n));
  TRY_ASSIGN(Tensor strict, upper.sub(eye));
  return strict.affine(-1000000000.0, 0.0);
}

float scale_of(const AttentionConfig& config, size_t head_dim) {
  return config.scale.has_value() ? *config.scale : 1.0f / std::sqrt(static_cast<float>(head_dim));
}

const float* f32_at(const Tensor& t) {
  return static_cast<const float*>(t.storage()->data()) + t.offset();
}

// True when one of the kernels takes the call: valid shapes (so no error is due), rows
// contiguous along head_dim, something to weigh.
bool kernel_fits(const Tensor& q, const Tensor& k, const Tensor& v, bool causal) {
  for (const Tensor* t : {&q, &k, &v}) {
    if (t->dtype() != tensor::DType::kF32 || t->rank() != 4) return false;
    if (t->sizes()[3] > 1 && t->strides()[3] != 1) return false;
  }
  const tensor::Shape& qs = q.sizes();
  const tensor::Shape& ks = k.sizes();
  if (ks != v.sizes() || ks[0] != qs[0] || ks[3] != qs[3]) return false;
  const size_t heads = qs[1], q_len = qs[2], kv_heads = ks[1], kv_len = ks[2];
  if (kv_heads == 0 || heads % kv_heads != 0) return false;
  if (q_len == 0 || kv_len == 0 || qs[0] == 0 || heads == 0 || qs[3] == 0) return false;
  return !(causal && q_len >= 2 && kv_len != q_len);
}

// The call laid out for the kernels: strided rows of q, k and v read in place, output rows
// (batch, head, query) contiguous at out.
kernels::AttentionRows layout_of(const Tensor& q, const Tensor& k, const Tensor& v,
                                 const AttentionConfig& config, float* out) {
  const tensor::Shape& qs = q.sizes();
  return {.q = f32_at(q),
          .q_batch = q.strides()[0],
          .q_head = q.strides()[1],
          .q_row = q.strides()[2],
          .k = f32_at(k),
          .k_batch = k.strides()[0],
          .k_head = k.strides()[1],
          .k_row = k.strides()[2],
          .v = f32_at(v),
          .v_batch = v.strides()[0],
          .v_head = v.strides()[1],
          .v_row = v.strides()[2],
          .out = out,
          .batch = qs[0],
          .heads = qs[1],
          .kv_heads = k.sizes()[1],
          .q_len = qs[2],
          .kv_len = k.sizes()[2],
          .head_dim = qs[3],
          .scale = scale_of(config, qs[3]),
          .causal = config.causal && qs[2] >= 2};
}

// Output rows [begin, end) from their blocks, merged in order (kernels::merge_row).
void merge_rows(const kernels::AttentionRows& job, const kernels::Partials& parts, size_t begin,
                size_t end) {
  const size_t dim = job.head_dim;
  for (size_t r = begin; r < end; ++r) {
    const size_t i = r % job.q_len;
    const size_t limit = job.causal ? i + 1 : job.kv_len;
    const size_t blocks = (limit + kernels::kBlock - 1) / kernels::kBlock;
    const size_t first = r * parts.blocks;
    kernels::merge_row(parts.max + first, parts.sum + first, parts.acc + first * dim, blocks, dim,
                       job.out + r * dim);
  }
}

// Every row merged, rows spread over the workers.
void merge_blocks(const kernels::AttentionRows& job, const kernels::Partials& parts, size_t rows) {
  // A row merges up to parts.blocks partial rows of head_dim values.
  const size_t min_rows =
      std::max<size_t>(1, kMinMergeValues / std::max<size_t>(1, parts.blocks * job.head_dim));
  workers::parallel_for(rows, min_rows, 1,
                        [&](size_t begin, size_t end) { merge_rows(job, parts, begin, end); });
}

// The rows of row groups [first, last) merged, the groups' rows being consecutive (the
// kernel's grouping: up to kRowGroup rows of one batch and key/value head at a time).
void merge_groups(const kernels::AttentionRows& job, const kernels::Partials& parts, size_t first,
                  size_t last) {
  const size_t rows_per_head = kernels::group_rows(job);
  const size_t per_head = (rows_per_head + kernels::kRowGroup - 1) / kernels::kRowGroup;
  // A group's first row; for the group past a head's last, that next head's first row.
  auto row_of = [&](size_t group) {
    return group / per_head * rows_per_head + group % per_head * kernels::kRowGroup;
  };
  merge_rows(job, parts, row_of(first), row_of(last));
}

base::Result<Tensor> attention_direct(const Tensor& q, const Tensor& k, const Tensor& v,
                                      const AttentionConfig& config) {
  const tensor::Shape& qs = q.sizes();
  const size_t batch = qs[0], heads = qs[1], q_len = qs[2], head_dim = qs[3];
  const size_t kv_len = k.sizes()[2];
  const size_t rows = batch * heads * q_len;
  TRY_ASSIGN(auto storage, tensor::Storage::allocate(tensor::DType::kF32, rows * head_dim, false));
  const kernels::AttentionRows job =
      layout_of(q, k, v, config, static_cast<float*>(storage->data()));
  const size_t blocks = (kv_len + kernels::kBlock - 1) / kernels::kBlock;
  // The partial results in a tensor buffer, which the next layer's call takes again from the
  // library's pool (no fresh memory per layer); every slot is written before it is read.
  const size_t slots = rows * blocks;
  TRY_ASSIGN(auto partials,
             tensor::Storage::allocate(tensor::DType::kF32, slots * (head_dim + 2), false));
  float* const buffer = static_cast<float*>(partials->data());
  const kernels::Partials parts{
      .max = buffer, .sum = buffer + slots, .acc = buffer + 2 * slots, .blocks = blocks};
  const kernels::AttendItems attend = kernels::active_set().attend;
  // Scores and weighted sums: about 2 * positions * head_dim multiply-adds per row.
  const size_t per_item = 2 * std::min(kernels::kRowGroup, kernels::group_rows(job)) *
                          std::min(kernels::kBlock, kv_len) * head_dim;
  const size_t min_items = std::max<size_t>(1, kMinWorkPerChunk / std::max<size_t>(1, per_item));
  const size_t groups = kernels::row_groups(job);
  // Whole row groups per chunk, each merged where it was computed, unless cutting the groups
  // into their blocks would keep more threads busy (few groups over many positions).
  const size_t group_grain = (min_items + blocks - 1) / blocks;
  const size_t threads = static_cast<size_t>(workers::thread_count());
  if (groups / group_grain >= std::min(threads, groups * blocks / min_items)) {
    workers::parallel_for(groups * blocks, group_grain * blocks, blocks,
                          [&](size_t begin, size_t end) {
                            attend(job, parts, begin, end);
                            merge_groups(job, parts, begin / blocks, end / blocks);
                          });
  } else {
    workers::parallel_for(groups * blocks, min_items, 1,
                          [&](size_t begin, size_t end) { attend(job, parts, begin, end); });
    merge_blocks(job, parts, rows);
  }
  return Tensor::from_storage(std::move(storage), {batch, heads, q_len, head_dim});
}

// Many queries: (batch, key/value head, query tile) items spread over the workers, each
// writing its own output rows.
base::Result<Tensor> attention_tiled(const Tensor& q, const Tensor& k, const Tensor& v,
                                     const AttentionConfig& config) {
  const tensor::Shape& qs = q.sizes();
  const size_t batch = qs[0], heads = qs[1], q_len = qs[2], head_dim = qs[3];
  const size_t kv_heads = k.sizes()[1];
  TRY_ASSIGN(auto storage, tensor::Storage::allocate(tensor::DType::kF32,
                                                     batch * heads * q_len * head_dim, false));
  const kernels::AttentionTiles job{
      layout_of(q, k, v, config, static_cast<float*>(storage->data())),
      kernels::tile_queries_for(heads, kv_heads)};
  const kernels::AttendTiles attend = kernels::active_set().attend_tiles;
  workers::parallel_for(kernels::tile_items(job), 1, 1,
                        [&](size_t begin, size_t end) { attend(job, begin, end); });
  return Tensor::from_storage(std::move(storage), {batch, heads, q_len, head_dim});
}

}  // namespace

base::Result<Tensor> turbo_attention(const Tensor& q, const Tensor& k, const Tensor& v,
                                     const AttentionConfig& config) {
  if (!kernel_fits(q, k, v, config.causal)) return turbo_attention_products(q, k, v, config);
  if (q.sizes()[2] <= kDirectMaxQueries) return attention_direct(q, k, v, config);
  return attention_tiled(q, k, v, config);
}

base::Result<Tensor> turbo_attention_products(const Tensor& q, const Tensor& k, const Tensor& v,
                                              const AttentionConfig& config) {
  TRY_ASSIGN(auto qdims, q.dims4());
  const auto [batch, heads, q_len, head_dim] = qdims;
  TRY_ASSIGN(size_t kv_heads, k.dim(1));

  if (kv_heads == 0 && heads != 0) {
    return base::fail_message("The attention keys have no heads to serve " + std::to_string(heads) +
                              " query heads");
  }
  TRY_ASSIGN(Tensor keys, share_heads(k, batch, heads, head_dim, kv_heads));
  TRY_ASSIGN(Tensor values, share_heads(v, batch, heads, head_dim, kv_heads));

  const float scale = scale_of(config, head_dim);

  TRY_ASSIGN(Tensor kt_view, keys.t());
  TRY_ASSIGN(Tensor kt, kt_view.contiguous());
  TRY_ASSIGN(Tensor qc, q.contiguous());
  TRY_ASSIGN(Tensor products, qc.matmul(kt));
  TRY_ASSIGN(Tensor scores, products.affine(static_cast<double>(scale), 0.0));

  if (config.causal && q_len >= 2) {
    TRY_ASSIGN(Tensor mask, causal_mask(q_len));
    TRY_ASSIGN(Tensor spread, mask.broadcast_as(scores.sizes()));
    TRY_ASSIGN(scores, scores.add(spread));
  }

  TRY_ASSIGN(Tensor weights, scores.softmax_last());
  TRY_ASSIGN(Tensor wc, weights.contiguous());
  TRY_ASSIGN(Tensor vc, values.contiguous());
  return wc.matmul(vc);
}

}  // namespace turbo
