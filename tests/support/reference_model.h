// A plain scalar forward pass of the decoder (Llama/Qwen layout) for checking the engine:
// straight loops over std::vector<float>, accumulating in double, independent of the
// engine and the tensor library.
//
// Layouts: activations are row-major, one row per position; within a row the heads are
// laid out one after the other ([position][head][head_dim]). Weights are [out][in].
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace reference {

struct Sizes {
  size_t hidden = 0;
  size_t intermediate = 0;
  size_t vocab = 0;
  size_t layers = 0;
  size_t heads = 0;
  size_t kv_heads = 0;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000.0;
  size_t head_dim() const { return heads == 0 ? 0 : hidden / heads; }
};

// Tensor name -> values in row-major order. Per layer i: model.layers.<i>.self_attn.
// {q,k,v,o}_proj.weight, optional {q,k,v}_proj.bias, model.layers.<i>.mlp.{gate,up,down}_
// proj.weight, model.layers.<i>.{input,post_attention}_layernorm.weight; and
// model.embed_tokens.weight, model.norm.weight, lm_head.weight.
using Weights = std::map<std::string, std::vector<float>>;

// Logits, one row of `vocab` values per position.
using Logits = std::vector<std::vector<float>>;

// Each row of n values divided by sqrt(mean of squares + eps), times w.
std::vector<float> rms_norm(std::span<const float> x, std::span<const float> w, double eps);

// x rows of `in` values times w [out][in] transposed, plus bias [out] when not empty.
std::vector<float> linear(std::span<const float> x, size_t in, std::span<const float> w, size_t out,
                          std::span<const float> bias = {});

// Rotate-half rotary embedding in place: x holds `seq` rows of `heads` vectors of head_dim;
// row p is position offset + p; element i pairs with i + head_dim / 2 at angle
// position / theta^(2i / head_dim).
void rotate(std::vector<float>& x, size_t heads, size_t head_dim, double theta, size_t offset = 0);

// Grouped-query attention: q has q_len rows of heads x head_dim, k and v kv_len rows of
// kv_heads x head_dim; query head h uses key/value head h / (heads / kv_heads). With
// `causal`, query row i (absolute position kv_len - q_len + i) sees keys 0..that position.
// Returns q_len rows of heads x head_dim.
std::vector<float> attention(std::span<const float> q, std::span<const float> k,
                             std::span<const float> v, size_t heads, size_t kv_heads,
                             size_t head_dim, double scale, bool causal);

// down(silu(gate x) * up x) on rows of `hidden` values.
std::vector<float> swiglu(std::span<const float> x, size_t hidden, size_t intermediate,
                          std::span<const float> gate, std::span<const float> up,
                          std::span<const float> down);

// Logits for every position of `ids`. Errors (a sentence): a missing or wrongly sized
// weight, an id past the vocabulary, heads not divisible by kv_heads.
std::expected<Logits, std::string> forward(const Sizes& sizes, const Weights& weights,
                                           std::span<const uint32_t> ids);

// Random weights in [-scale, scale] (norm weights around 1) for every name forward reads,
// with the three projection biases of every layer when `biases`. Deterministic per seed.
Weights random_weights(const Sizes& sizes, uint32_t seed, bool biases, float scale = 0.5f);

}  // namespace reference
