// The layer blocks, rotary embedding, attention and key/value caches composed into a whole
// decoder, once recomputing every position from the tables and once position by position
// through the caches, against the scalar reference's logits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "quenvale/blocks.h"
#include "quenvale/layers.h"
#include "quenvale/model_fixture.h"
#include "quenvale/rotary.h"
#include "quenvale_turbo/attention.h"
#include "quenvale_turbo/turbo_state.h"
#include "support/reference_model.h"

namespace {

using quenvale::LayerWeights;
using tensor::Tensor;

// (1, s, heads * head_dim) -> (1, heads, s, head_dim), contiguous.
base::Result<Tensor> split_heads(const Tensor& t, size_t heads, size_t head_dim) {
  // The reshape splits the last dimension into heads and head_dim, and the transpose moves heads
  // ahead of the sequence. Contiguous then makes a packed copy.
  TRY_ASSIGN(auto dims, t.dims3());
  TRY_ASSIGN(Tensor r, t.reshape({dims[0], dims[1], heads, head_dim}));
  TRY_ASSIGN(Tensor swapped, r.transpose(1, 2));
  return swapped.contiguous();
}

// (1, heads, s, head_dim) -> (1, s, heads * head_dim).
base::Result<Tensor> merge_heads(const Tensor& a) {
  // This is the inverse of split_heads: heads move back behind the sequence and fold into one
  // width of heads * head_dim.
  TRY_ASSIGN(auto dims, a.dims4());
  TRY_ASSIGN(Tensor swapped, a.transpose(1, 2));
  return swapped.reshape({dims[0], dims[2], dims[1] * dims[3]});
}

// One layer; `cache` absent: the whole sequence from the tables; present: the new positions
// at the cache's offset, attending over everything cached.
base::Result<Tensor> layer_pass(const LayerWeights& layer, const Tensor& x, float theta,
                                turbo::KvCache* cache) {
  // The layer normalizes before each sublayer. Attention reads the normalized input and its output
  // is added back onto the unnormalized x; the feed-forward then does the same on x1.
  TRY_ASSIGN(Tensor h, layer.input_layernorm.forward(x));
  TRY_ASSIGN(Tensor q, layer.q_proj.forward(h));
  TRY_ASSIGN(Tensor k, layer.k_proj.forward(h));
  TRY_ASSIGN(Tensor v, layer.v_proj.forward(h));
  TRY_ASSIGN(Tensor qh, split_heads(q, layer.num_heads, layer.head_dim));
  TRY_ASSIGN(Tensor kh, split_heads(k, layer.num_kv_heads, layer.head_dim));
  TRY_ASSIGN(Tensor vh, split_heads(v, layer.num_kv_heads, layer.head_dim));
  std::optional<Tensor> a;
  // Without a cache, the precomputed sine and cosine tables rotate positions counted from 0, so
  // the whole sequence must be passed at once.
  if (cache == nullptr) {
    TRY_ASSIGN(Tensor qr, quenvale::apply_rotary_emb(qh, layer.rope_sin, layer.rope_cos));
    TRY_ASSIGN(Tensor kr, quenvale::apply_rotary_emb(kh, layer.rope_sin, layer.rope_cos));
    TRY_ASSIGN(a, turbo::turbo_attention(qr, kr, vh, {.causal = true}));
  } else {
    // Positions are rotated starting at the number already cached, using theta; only queries and
    // keys are rotated.
    TRY_ASSIGN(auto rotated, quenvale::apply_rotary_at_offset(qh, kh, cache->seq_len, theta));
    // Appending before attention lets the new positions attend to themselves as well as to every
    // earlier cached position. Values go in unrotated.
    TRY(cache->append(rotated.second, vh));
    TRY_ASSIGN(a, turbo::turbo_attention(rotated.first, *cache->k, *cache->v, {.causal = true}));
  }
  TRY_ASSIGN(Tensor merged, merge_heads(*a));
  TRY_ASSIGN(Tensor o, quenvale::linear_forward(layer.o_proj, merged));
  TRY_ASSIGN(Tensor x1, o.add(x));
  TRY_ASSIGN(Tensor h2, layer.post_attention_layernorm.forward(x1));
  TRY_ASSIGN(Tensor m, layer.mlp.forward(h2));
  return m.add(x1);
}

struct Decoder {
  config::LlamaConfig config;
  quant::SharedModel model;
  std::vector<LayerWeights> layers;

  // Logits (1, n, vocab) of the ids; through the caches when `state` is given.
  base::Result<Tensor> forward(const std::vector<uint32_t>& ids, turbo::TurboState* state) const {
    // The full embedding matrix is loaded on every call, and rows are picked out by id.
    const quant::LazyWeight embed("model.embed_tokens.weight", model, config.copy(),
                                  tensor::Device::cpu());
    TRY_ASSIGN(Tensor matrix, embed.load());
    TRY_ASSIGN(Tensor id_tensor, Tensor::from_u32(ids, {ids.size()}));
    TRY_ASSIGN(Tensor rows, matrix.embedding(id_tensor));
    // This adds the batch dimension of 1 that the layers expect.
    TRY_ASSIGN(Tensor x, rows.unsqueeze(0));
    for (const LayerWeights& layer : layers) {
      // Each layer has its own cache, indexed by the layer's own index rather than by loop
      // position.
      turbo::KvCache* cache = state ? &state->caches[layer.layer_index] : nullptr;
      TRY_ASSIGN(x, layer_pass(layer, x, config.rope_theta, cache));
    }
    const quenvale::LazyRmsNorm norm{
        quant::LazyWeight("model.norm.weight", model, config.copy(), tensor::Device::cpu()),
        config.rms_norm_eps};
    TRY_ASSIGN(Tensor normed, norm.forward(x));
    return quenvale::linear_forward(
        quant::LazyWeight("lm_head.weight", model, config.copy(), tensor::Device::cpu()), normed);
  }
};

// Largest |a - b| / max(1, |b|) over all logits.
double worst_difference(const std::vector<float>& engine, const reference::Logits& expected,
                        size_t first_row) {
  // Dividing by at least 1 makes the check absolute for logits under 1 in size and relative above
  // that.
  double worst = 0.0;
  const size_t vocab = expected[0].size();
  // The row count comes from the engine output, and row r is compared with expected row first_row
  // + r. A single decode step at position 5 compares its one row with expected[5].
  for (size_t r = 0; r * vocab < engine.size(); ++r) {
    for (size_t i = 0; i < vocab; ++i) {
      const double want = expected[first_row + r][i];
      worst =
          std::max(worst, std::fabs(engine[r * vocab + i] - want) / std::max(1.0, std::fabs(want)));
    }
  }
  return worst;
}

struct Case {
  reference::Sizes sizes;
  bool biases;
};

class DecoderMatchesReference : public ::testing::TestWithParam<Case> {};

TEST_P(DecoderMatchesReference, FromTablesAndThroughCaches) {
  const Case c = GetParam();
  // Weights use seed 21 and a 0.3 scale argument, with biases only where the case asks for them.
  const reference::Weights weights = reference::random_weights(c.sizes, 21, c.biases, 0.3f);
  Decoder decoder{
      .config = quenvale_test::llama_config(c.sizes),
      .model = quenvale_test::write_and_open(weights, "decoder" + std::to_string(c.sizes.hidden)),
      .layers = {}};
  ASSERT_NE(decoder.model, nullptr);
  auto layers = quenvale::build_layer_weights(decoder.config, decoder.model);
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  decoder.layers = std::move(*layers);

  const std::vector<uint32_t> ids = {3, 1, 4, 1, 5, 9, 2, 6};
  const auto expected = reference::forward(c.sizes, weights, ids);
  ASSERT_TRUE(expected.has_value()) << expected.error();

  // With no state, all eight positions go through at once using the rotary tables.
  auto whole = decoder.forward(ids, nullptr);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->sizes(), (tensor::Shape{1, ids.size(), c.sizes.vocab}));
  EXPECT_LT(worst_difference(whole->to_vec_f32().value(), *expected, 0), 1e-4);

  // A prompt of five, then one position at a time.
  turbo::TurboState state = turbo::TurboState::create({.num_layers = c.sizes.layers,
                                                       .num_heads = c.sizes.heads,
                                                       .num_kv_heads = c.sizes.kv_heads,
                                                       .head_dim = c.sizes.head_dim()});
  // The first five ids fill the caches and must match the reference's first five rows.
  auto prompt = decoder.forward({ids.begin(), ids.begin() + 5}, &state);
  ASSERT_TRUE(prompt.has_value()) << prompt.error().message();
  EXPECT_LT(worst_difference(prompt->to_vec_f32().value(), *expected, 0), 1e-4);
  for (size_t p = 5; p < ids.size(); ++p) {
    // Each later id is fed alone, so its logits depend on the cached keys and values; they are
    // compared with reference row p.
    auto step = decoder.forward({ids[p]}, &state);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_LT(worst_difference(step->to_vec_f32().value(), *expected, p), 1e-4) << p;
  }
  // Five prompt positions plus three single steps leave eight positions cached.
  EXPECT_EQ(state.cached_positions(), ids.size());
}

reference::Sizes model(size_t hidden, size_t intermediate, size_t vocab, size_t layers,
                       size_t heads, size_t kv_heads, double eps, double theta) {
  return {.hidden = hidden,
          .intermediate = intermediate,
          .vocab = vocab,
          .layers = layers,
          .heads = heads,
          .kv_heads = kv_heads,
          .rms_norm_eps = eps,
          .rope_theta = theta};
}

// The three models differ in head layout. The first has two query heads per key/value head. The
// second has one shared key/value head, biases and a large theta. The third has as many key/value
// heads as query heads, in a single layer.
INSTANTIATE_TEST_SUITE_P(Models, DecoderMatchesReference,
                         ::testing::Values(Case{model(16, 24, 11, 2, 4, 2, 1e-5, 10000.0), false},
                                           Case{model(32, 20, 13, 3, 4, 1, 1e-6, 1e6), true},
                                           Case{model(24, 16, 10, 1, 3, 3, 1e-6, 5e5), true}));

}  // namespace
