// Grouped-query attention: key/value heads repeated to the query heads, one full score
// matrix per head, softmax over the keys.
#include "quenvale_turbo/attention.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace turbo {

using tensor::Tensor;

namespace {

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

}  // namespace

base::Result<Tensor> turbo_attention(const Tensor& q, const Tensor& k, const Tensor& v,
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

  const float scale =
      config.scale.has_value() ? *config.scale : 1.0f / std::sqrt(static_cast<float>(head_dim));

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
