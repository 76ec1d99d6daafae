// Grouped-query scaled dot-product attention with an optional causal mask; both
// generation paths call it once per layer.
#pragma once

#include <optional>

#include "platform/base/error.h"
#include "platform/tensor/tensor.h"

namespace turbo {

// The settings of one attention call.
struct AttentionConfig {
  // Factor on the query-key products; absent means 1 / sqrt(head_dim) in f32.
  std::optional<float> scale;
  // Adds -1e9 above the diagonal of the scores when there are at least two queries.
  bool causal = false;
};

// q: (batch, heads, q_len, head_dim); k and v: (batch, kv_heads, kv_len, head_dim), where
// kv_heads divides heads and key/value head j / (heads / kv_heads) serves query head j.
// Returns (batch, heads, q_len, head_dim). The causal mask is q_len x q_len, so a causal
// call with q_len >= 2 needs kv_len == q_len. Errors: keys with zero heads (a message
// error), otherwise the tensor library's shape or dimension error. Inputs are not changed.
// Few queries (a turbo step) over f32 keys and values whose rows are contiguous (a cache
// view is fine) go through a direct kernel that reads each key/value head in place for its
// query heads, cuts the keys into fixed blocks of positions and spreads (head group, block)
// pairs over the worker pool when the work pays. Many queries (a prompt pass) over such
// rows go through a tiled kernel: tiles of query rows of one key/value head against the same
// blocks, merged per tile, so memory stays bounded by the tiles; (key/value head, tile)
// items are spread over the pool. Anything else goes through turbo_attention_products.
// Values agree with it to rounding, do not depend on the thread count, and a query's output
// row is the same whatever other queries the call has (a causal call's row i equals one
// query against keys 0..i). Both kernels are the active kernel set's.
base::Result<tensor::Tensor> turbo_attention(const tensor::Tensor& q, const tensor::Tensor& k,
                                             const tensor::Tensor& v,
                                             const AttentionConfig& config);

// The same attention through the tensor library: key/value heads repeated to the query
// heads, contiguous operands, one batched product for the scores and one for the output.
// Same contract and errors as turbo_attention.
base::Result<tensor::Tensor> turbo_attention_products(const tensor::Tensor& q,
                                                      const tensor::Tensor& k,
                                                      const tensor::Tensor& v,
                                                      const AttentionConfig& config);

}  // namespace turbo
