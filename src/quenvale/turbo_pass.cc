// The turbo path: one pass over the prompt, then one token per pass against the caches.
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/base/console.h"
#include "quenvale/engine.h"
#include "quenvale/fused_steps.h"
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

// The query, key and value products, each present bias broadcast-added. The bias is added
// inside the products' loop when all three weights are read in place and every bias is a
// plain row of its product's width; otherwise after the products (the same first failure as
// adding each right after its own product: a bias always has its product's width).
base::Result<std::vector<Tensor>> project_qkv(std::span<const quant::WeightView* const> weights,
                                              std::span<const std::optional<Tensor>* const> biases,
                                              const Tensor& x2) {
  bool fused = true;
  OutputAdds adds;
  for (size_t i = 0; i < weights.size(); ++i) {
    fused = fused && weights[i]->takes_in_place(x2);
    const std::optional<Tensor>& bias = *biases[i];
    if (bias.has_value()) fused = fused && adds_in_place(*bias, {weights[i]->rows()});
    adds.rows.push_back(fused && bias.has_value() ? f32_values(*bias) : nullptr);
  }
  if (fused) return multiply_then_add(weights, x2, adds);
  TRY_ASSIGN(std::vector<Tensor> qkv, quant::WeightView::multiply_t_all(weights, x2));
  for (size_t i = 0; i < qkv.size(); ++i) {
    if (!biases[i]->has_value()) continue;
    TRY_ASSIGN(qkv[i], qkv[i].broadcast_add(**biases[i]));
  }
  return qkv;
}

// True when the products of b*s rows have exactly the turbo settings' head widths (even),
// so that the head split and rotation cannot fail and run in one pass.
bool splits_in_one_pass(const std::vector<Tensor>& qkv, size_t rows,
                        const turbo::TurboConfig& cfg) {
  const uint64_t d = cfg.head_dim;
  if (d == 0 || d % 2 != 0 || qkv.size() != 3) return false;
  const tensor::Shape q = {rows, cfg.num_heads * d}, kv = {rows, cfg.num_kv_heads * d};
  return qkv[0].sizes() == q && qkv[1].sizes() == kv && qkv[2].sizes() == kv &&
         qkv[0].is_contiguous() && qkv[1].is_contiguous() && qkv[2].is_contiguous() &&
         qkv[0].dtype() == tensor::DType::kF32 && qkv[1].dtype() == tensor::DType::kF32 &&
         qkv[2].dtype() == tensor::DType::kF32;
}

// The layer's cache, or the error for a layer index past the caches.
base::Result<turbo::KvCache*> layer_cache(const LayerWeights& layer, turbo::TurboState& state) {
  if (layer.layer_index >= state.caches.size()) {
    return base::fail_message(fmt::format("no key/value cache for layer {} ({} caches)",
                                          layer.layer_index, state.caches.size()));
  }
  return &state.caches[layer.layer_index];
}

// The queries of the projections rotated at the layer cache's offset, once the rotated keys
// and the values are appended to that cache. When the products have the settings' head widths,
// the head split and the rotation run in one pass that cannot fail (after the cache lookup, as
// in the step by step path). The rotation base is the model's own, so that both paths agree for
// every model.
base::Result<Tensor> rotate_into_cache(std::vector<Tensor> qkv, const LayerWeights& layer,
                                       turbo::TurboState& state, size_t b, size_t s, float theta,
                                       RotaryAnglesCache& rotary) {
  const turbo::TurboConfig& cfg = state.config;
  if (splits_in_one_pass(qkv, b * s, cfg)) {
    TRY_ASSIGN(turbo::KvCache * cache, layer_cache(layer, state));
    const RotaryAngles& angles = rotary.angles(s, cfg.head_dim, cache->seq_len, theta);
    TRY_ASSIGN(SplitHeads split, split_and_rotate(qkv[0], qkv[1], qkv[2], b, s, cfg.num_heads,
                                                  cfg.num_kv_heads, angles));
    qkv.clear();
    TRY(cache->append(split.k, split.v));
    return std::move(split.q);
  }
  std::optional<Tensor> qh, kh, vh;
  {
    TRY_ASSIGN(Tensor q3, qkv[0].reshape({b, s, qkv[0].sizes().back()}));
    TRY_ASSIGN(Tensor k3, qkv[1].reshape({b, s, qkv[1].sizes().back()}));
    TRY_ASSIGN(Tensor v3, qkv[2].reshape({b, s, qkv[2].sizes().back()}));
    qkv.clear();
    TRY_ASSIGN(qh, split_heads(q3, b, s, cfg.num_heads, cfg.head_dim));
    TRY_ASSIGN(kh, split_heads(k3, b, s, cfg.num_kv_heads, cfg.head_dim));
    TRY_ASSIGN(vh, split_heads(v3, b, s, cfg.num_kv_heads, cfg.head_dim));
  }
  TRY_ASSIGN(turbo::KvCache * cache, layer_cache(layer, state));
  TRY_ASSIGN(auto rotated, apply_rotary_at_offset(*qh, *kh, cache->seq_len, theta));
  qh.reset();
  kh.reset();
  TRY(cache->append(rotated.second, *vh));
  return std::move(rotated.first);
}

// The attention output a (b, heads, s, head_dim) merged back to rows (b * s, heads * head_dim).
base::Result<Tensor> merge_heads(const Tensor& a, size_t b, size_t s,
                                 const turbo::TurboConfig& cfg) {
  TRY_ASSIGN(Tensor at, a.transpose(1, 2));
  TRY_ASSIGN(Tensor ac, at.contiguous());
  return ac.reshape({b * s, cfg.num_heads * cfg.head_dim});
}

// The merged attention rows a2 times the output weight, plus the residual (inside the
// product's loop when the shapes allow).
base::Result<Tensor> output_projection(const quant::WeightView& wo, const Tensor& a2, size_t b,
                                       size_t s, const Tensor& residual) {
  if (wo.takes_in_place(a2) && adds_in_place(residual, {b, s, wo.rows()})) {
    const quant::WeightView* one[] = {&wo};
    TRY_ASSIGN(std::vector<Tensor> h,
               multiply_then_add(one, a2, OutputAdds{.values = {f32_values(residual)}}));
    return h.front().reshape({b, s, wo.rows()});
  }
  TRY_ASSIGN(Tensor o2, wo.multiply_t(a2));
  TRY_ASSIGN(Tensor o, o2.reshape({b, s, o2.sizes().back()}));
  return o.add(residual);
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
    return layer.mlp.forward_add(h2, h);
  }
  std::vector<Tensor> parts;
  for (size_t start = 0; start < s;) {
    // The last chunk takes the rest when fewer than a chunk would be left after it.
    const size_t len = s - start < 2 * kMlpChunkRows ? s - start : kMlpChunkRows;
    TRY_ASSIGN(Tensor rows, h.narrow(1, start, len));
    TRY_ASSIGN(Tensor chunk, rows.contiguous());
    TRY_ASSIGN(Tensor h2, layer.post_attention_layernorm.forward(chunk));
    TRY_ASSIGN(Tensor out, layer.mlp.forward_add(h2, chunk));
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
  RotaryAnglesCache rotary;  // every layer's cache holds as many positions
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (i % 10 == 0) {
      base::out_line(fmt::format("🚀 Turbo layer {}/{} (KV-cache: {} tokens)...", i, layers_.size(),
                                 state.cached_positions()));
    }
    TRY_ASSIGN(x, turbo_layer(layers_[i], x, state, scale, rotary));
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
                                                  turbo::TurboState& state, float scale,
                                                  RotaryAnglesCache& rotary) const {
  std::optional<Tensor> h;  // each stage's inputs released once it is done
  {
    TRY_ASSIGN(Tensor normed, layer.input_layernorm.forward(x));
    TRY_ASSIGN(h, turbo_attention_block(layer, std::move(normed), state, scale, x, rotary));
  }
  return feed_forward(layer, *h);
}

// Projections, head split, rotation at the cache's offset, cache append, attention over the
// whole cache, the output projection and the residual added to it. The four projection
// weights and the present biases are made ready first (read in place from the model file, or
// decoded) and released when this returns.
base::Result<Tensor> InferenceEngine::turbo_attention_block(const LayerWeights& layer,
                                                            Tensor normed, turbo::TurboState& state,
                                                            float scale, const Tensor& residual,
                                                            RotaryAnglesCache& rotary) const {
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
  std::vector<Tensor> qkv;
  {
    const Tensor input = std::move(normed);
    TRY_ASSIGN(Tensor x2, input.reshape({b * s, hidden}));
    // The three products share one parallel loop, with the biases.
    const quant::WeightView* qkv_weights[] = {&wq, &wk, &wv};
    const std::optional<Tensor>* biases[] = {&bq, &bk, &bv};
    TRY_ASSIGN(qkv, project_qkv(qkv_weights, biases, x2));
  }
  std::optional<Tensor> a2;
  {
    TRY_ASSIGN(Tensor q,
               rotate_into_cache(std::move(qkv), layer, state, b, s, config_.rope_theta, rotary));
    TRY_ASSIGN(turbo::KvCache * cache, layer_cache(layer, state));
    TRY_ASSIGN(Tensor a,
               turbo::turbo_attention(q, *cache->k, *cache->v,
                                      turbo::AttentionConfig{.scale = scale, .causal = true}));
    TRY_ASSIGN(a2, merge_heads(a, b, s, cfg));
  }
  return output_projection(wo, *a2, b, s, residual);
}
}  // namespace quenvale
