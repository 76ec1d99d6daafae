// The turbo path: one pass over the prompt, then one token per pass against the caches.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/base/console.h"
#include "quenvale/engine.h"
#include "quenvale/rotary.h"
#include "quenvale_turbo/attention.h"

namespace quenvale {

using tensor::Tensor;

namespace {

// (b, s, width) reshaped to (b, s, heads, head_dim), swapped to (b, heads, s, head_dim),
// contiguous.
base::Result<Tensor> split_heads(const Tensor& t, size_t b, size_t s, size_t heads,
                                 size_t head_dim) {
  TRY_ASSIGN(Tensor r, t.reshape({b, s, heads, head_dim}));
  TRY_ASSIGN(Tensor swapped, r.transpose(1, 2));
  return swapped.contiguous();
}

// Rows of a long pass whose logits a generation's prompt pass computes (the last is used), and rows
// of the feed-forward half of a layer taken at a time: a chunk's intermediates (three rows
// of the intermediate width each) stay bounded, and every chunk has more rows than the
// dot-product kernels take, so each row's products are the same as in one pass.
constexpr size_t kLogitRows = 8;
constexpr size_t kMlpChunkRows = 256;

// The feed-forward half of a layer over (b, s, hidden): h + mlp(norm(h)), for chunks of
// positions when there are many (norm and products work row by row).
base::Result<Tensor> feed_forward(const LayerWeights& layer, const Tensor& h) {
  TRY_ASSIGN(auto dims, h.dims3());
  const size_t s = dims[1];
  if (dims[0] != 1 || s < 2 * kMlpChunkRows) {
    TRY_ASSIGN(Tensor h2, layer.post_attention_layernorm.forward(h));
    TRY_ASSIGN(Tensor m, layer.mlp.forward(h2));
    return m.add(h);
  }
  std::vector<Tensor> parts;
  for (size_t start = 0; start < s;) {
    // The last chunk takes the rest when fewer than a chunk would be left after it.
    const size_t len = s - start < 2 * kMlpChunkRows ? s - start : kMlpChunkRows;
    TRY_ASSIGN(Tensor rows, h.narrow(1, start, len));
    TRY_ASSIGN(Tensor chunk, rows.contiguous());
    TRY_ASSIGN(Tensor h2, layer.post_attention_layernorm.forward(chunk));
    TRY_ASSIGN(Tensor m, layer.mlp.forward(h2));
    TRY_ASSIGN(Tensor out, m.add(chunk));
    parts.push_back(std::move(out));
    start += len;
  }
  return Tensor::cat(parts, 1);
}

}  // namespace

base::Result<std::vector<uint32_t>> InferenceEngine::generate_turbo(
    const std::vector<uint32_t>& prompt_ids, uint64_t max_tokens) {
  turbo::TurboState& state = *turbo_;
  const size_t n = prompt_ids.size();
  base::out_line(fmt::format("🚀 TURBO Inference starting ({} prompt tokens)...", n));
  state.clear_caches();

  TRY_ASSIGN(Tensor ids, Tensor::from_u32(prompt_ids, {n}, device_));
  TRY_ASSIGN(Tensor batch, ids.unsqueeze(0));
  TRY_ASSIGN(Tensor logits, turbo_pass(batch, state, kLogitRows));
  // The prompt pass chooses the token of step 0, the pass of step s that of step s + 1.
  TRY_ASSIGN(uint32_t token, greedy_choice(logits, 0));

  std::vector<uint32_t> kept;
  for (uint64_t step = 0; step < max_tokens;) {
    if (is_stop_token(token)) {
      base::out_line(fmt::format("🛑 EOS token reached at step {}", step));
      break;
    }
    kept.push_back(token);
    if (step % 5 == 0) {
      base::out_line(fmt::format("🚀 Generated {} tokens (KV-cache: {} entries)...", step + 1,
                                 state.cached_positions()));
    }
    TRY_ASSIGN(Tensor one, Tensor::from_u32({token}, {1, 1}, device_));
    TRY_ASSIGN(Tensor next_logits, forward_turbo(one, state));
    TRY_ASSIGN(token, greedy_choice(next_logits, step + 1));
    ++step;
  }
  base::out_line(
      fmt::format("🚀 TURBO complete! {} tokens generated (prompt: {}, KV-cache: {} entries)",
                  kept.size(), n, state.cached_positions()));
  return kept;
}

base::Result<Tensor> InferenceEngine::forward_turbo(const Tensor& ids,
                                                    turbo::TurboState& state) const {
  return turbo_pass(ids, state, std::numeric_limits<size_t>::max());
}

base::Result<Tensor> InferenceEngine::turbo_pass(const Tensor& ids, turbo::TurboState& state,
                                                 size_t logit_rows) const {
  TRY_ASSIGN(Tensor x, embed(ids));
  const float scale = 1.0f / std::sqrt(static_cast<float>(state.config.head_dim));
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (i % 10 == 0) {
      base::out_line(fmt::format("🚀 Turbo layer {}/{} (KV-cache: {} tokens)...", i, layers_.size(),
                                 state.cached_positions()));
    }
    TRY_ASSIGN(x, turbo_layer(layers_[i], x, state, scale));
  }
  // Only the last rows' logits are made; a generation keeps a few more than it uses (more
  // than the dot-product kernels take) so their products run as the whole pass's would.
  TRY_ASSIGN(auto dims, x.dims3());
  if (dims[1] > logit_rows) {
    TRY_ASSIGN(Tensor last, x.narrow(1, dims[1] - logit_rows, logit_rows));
    TRY_ASSIGN(x, last.contiguous());
  }
  TRY_ASSIGN(Tensor normed, final_norm_.forward(x));
  return linear_forward(lm_head_, normed);
}

base::Result<Tensor> InferenceEngine::turbo_layer(const LayerWeights& layer, const Tensor& x,
                                                  turbo::TurboState& state, float scale) const {
  std::optional<Tensor> h;  // each stage's inputs released once it is done
  {
    TRY_ASSIGN(Tensor normed, layer.input_layernorm.forward(x));
    TRY_ASSIGN(Tensor o, turbo_attention_block(layer, std::move(normed), state, scale));
    TRY_ASSIGN(h, o.add(x));
  }
  return feed_forward(layer, *h);
}

// Projections, head split, rotation at the cache's offset, cache append, attention over the
// whole cache and the output projection. The four projection weights and the present biases
// are made ready first (read in place from the model file, or decoded) and released when
// this returns.
base::Result<Tensor> InferenceEngine::turbo_attention_block(const LayerWeights& layer,
                                                            Tensor normed, turbo::TurboState& state,
                                                            float scale) const {
  const turbo::TurboConfig& cfg = state.config;
  TRY_ASSIGN(quant::WeightView wq, layer.q_proj.weight.view());
  TRY_ASSIGN(quant::WeightView wk, layer.k_proj.weight.view());
  TRY_ASSIGN(quant::WeightView wv, layer.v_proj.weight.view());
  TRY_ASSIGN(quant::WeightView wo, layer.o_proj.view());
  auto load_bias = [](const LazyLinear& projection) -> base::Result<std::optional<Tensor>> {
    if (!projection.bias) return std::optional<Tensor>();
    TRY_ASSIGN(Tensor bias, projection.bias->load());
    return std::optional<Tensor>(std::move(bias));
  };
  TRY_ASSIGN(std::optional<Tensor> bq, load_bias(layer.q_proj));
  TRY_ASSIGN(std::optional<Tensor> bk, load_bias(layer.k_proj));
  TRY_ASSIGN(std::optional<Tensor> bv, load_bias(layer.v_proj));

  TRY_ASSIGN(auto dims, normed.dims3());
  const size_t b = dims[0], s = dims[1], hidden = dims[2];
  // Each stage's tensors are released when the next has been made (scopes below), so a
  // long pass holds few activations of the whole prompt at once.
  std::optional<Tensor> qh, kh, vh;
  {
    const Tensor input = std::move(normed);
    TRY_ASSIGN(Tensor x2, input.reshape({b * s, hidden}));
    // The three products share one parallel loop. A bias always has its product's width
    // (both shapes come from the same configuration), so adding it after all three products
    // reports the same first failure as adding each right after its own product.
    const quant::WeightView* qkv_weights[] = {&wq, &wk, &wv};
    TRY_ASSIGN(std::vector<Tensor> qkv, quant::WeightView::multiply_t_all(qkv_weights, x2));
    const std::optional<Tensor>* biases[] = {&bq, &bk, &bv};
    for (size_t i = 0; i < 3; ++i) {
      if (!biases[i]->has_value()) continue;
      TRY_ASSIGN(qkv[i], qkv[i].broadcast_add(**biases[i]));
    }
    TRY_ASSIGN(Tensor q3, qkv[0].reshape({b, s, qkv[0].sizes().back()}));
    TRY_ASSIGN(Tensor k3, qkv[1].reshape({b, s, qkv[1].sizes().back()}));
    TRY_ASSIGN(Tensor v3, qkv[2].reshape({b, s, qkv[2].sizes().back()}));
    TRY_ASSIGN(qh, split_heads(q3, b, s, cfg.num_heads, cfg.head_dim));
    TRY_ASSIGN(kh, split_heads(k3, b, s, cfg.num_kv_heads, cfg.head_dim));
    TRY_ASSIGN(vh, split_heads(v3, b, s, cfg.num_kv_heads, cfg.head_dim));
  }

  if (layer.layer_index >= state.caches.size()) {
    return base::fail_message(fmt::format("no key/value cache for layer {} ({} caches)",
                                          layer.layer_index, state.caches.size()));
  }
  turbo::KvCache& cache = state.caches[layer.layer_index];
  std::optional<Tensor> a;
  {
    // The rotation base is the model's own, so that both paths agree for every model.
    TRY_ASSIGN(auto rotated, apply_rotary_at_offset(*qh, *kh, cache.seq_len, config_.rope_theta));
    qh.reset();
    kh.reset();
    TRY(cache.append(rotated.second, *vh));
    vh.reset();
    TRY_ASSIGN(a, turbo::turbo_attention(rotated.first, *cache.k, *cache.v,
                                         turbo::AttentionConfig{.scale = scale, .causal = true}));
  }
  std::optional<Tensor> a2;
  {
    TRY_ASSIGN(Tensor at, a->transpose(1, 2));
    TRY_ASSIGN(Tensor ac, at.contiguous());
    a.reset();
    TRY_ASSIGN(a2, ac.reshape({b * s, cfg.num_heads * cfg.head_dim}));
  }
  TRY_ASSIGN(Tensor o2, wo.multiply_t(*a2));
  return o2.reshape({b, s, o2.sizes().back()});
}

}  // namespace quenvale
