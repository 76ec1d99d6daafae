// Shapes from tensor names: rule order, exact matches, kv_dim arithmetic.
#include <gtest/gtest.h>

#include "quant/lazy_weight.h"

namespace {

// Only the hidden size and the head counts vary between tests. Intermediate 5632 and vocab 32000
// are fixed and appear in the expected shapes.
config::LlamaConfig make_config(uint64_t hidden, uint64_t heads, std::optional<uint64_t> kv) {
  config::LlamaConfig c;
  c.hidden_size = hidden;
  c.intermediate_size = 5632;
  c.vocab_size = 32000;
  c.num_attention_heads = heads;
  c.num_key_value_heads = kv;
  return c;
}

TEST(TensorShapeTest, NamesToShapes) {
  // 2048 / 32 = 64 per head, times 4 key/value heads, gives 256.
  const config::LlamaConfig c = make_config(2048, 32, 4);  // kv_dim 256
  struct Case {
    std::string name;
    tensor::Shape shape;
  };
  // A name containing lm_head anywhere gets the vocab shape, but the final norm matches only the
  // exact name model.norm.weight. Near misses, a different letter case and the empty name all
  // succeed with shape {0} rather than failing.
  for (const Case& t : std::vector<Case>{
           {"model.embed_tokens.weight", {32000, 2048}},
           {"lm_head.weight", {32000, 2048}},
           {"xlm_headx", {32000, 2048}},
           {"model.layers.0.self_attn.embed_tokens.q_proj.weight", {32000, 2048}},  // rule 1 first
           {"model.layers.3.input_layernorm.weight", {2048}},
           {"model.layers.3.post_attention_layernorm.weight", {2048}},
           {"model.norm.weight", {2048}},
           {"model.norm.weightx", {0}},
           {"xmodel.norm.weight", {0}},
           {"model.norm.bias", {0}},
           {"model.layers.0.self_attn.q_proj.bias", {2048}},
           {"model.layers.0.self_attn.o_proj.bias", {2048}},
           {"model.layers.0.self_attn.k_proj.bias", {256}},
           {"model.layers.0.self_attn.v_proj.bias", {256}},
           {"q_proj.k_proj.bias", {2048}},                           // rule 3 before rule 4
           {"q_proj.k_proj.weight", {256, 2048}},                    // rule 5 before rule 6
           {"model.layers.0.self_attn.k_proj.bias.x", {256, 2048}},  // not a ".bias" ending
           {"model.layers.0.self_attn.k_proj.weight", {256, 2048}},
           {"model.layers.0.self_attn.v_proj.weight", {256, 2048}},
           {"model.layers.0.self_attn.q_proj.weight", {2048, 2048}},
           {"model.layers.0.self_attn.o_proj.weight", {2048, 2048}},
           {"model.layers.0.mlp.gate_proj.weight", {5632, 2048}},
           {"model.layers.0.mlp.up_proj.weight", {5632, 2048}},
           {"model.layers.0.mlp.up_proj.bias", {5632, 2048}},  // a bias of no attention projection
           {"model.layers.0.mlp.down_proj.weight", {2048, 5632}},
           {"model.layers.0.mlp.DOWN_PROJ.weight", {0}},  // case matters
           {"Model.Embed_Tokens.weight", {0}},
           {"", {0}},
       }) {
    auto got = quant::tensor_shape_for_name(t.name, c);
    ASSERT_TRUE(got) << t.name;
    EXPECT_EQ(*got, t.shape) << t.name;
  }
}

// kv_dim is hidden / heads, truncated, times the key/value head count, which is heads when absent.
// So 100 / 3 = 33 gives 99 for three heads rather than 100, and 2 / 4 = 0 gives 0 whatever the
// count.
TEST(TensorShapeTest, KvDimTruncatesBeforeMultiplying) {
  struct Case {
    uint64_t hidden, heads;
    std::optional<uint64_t> kv;
    size_t kv_dim;
  };
  for (const Case& t : std::vector<Case>{
           {2048, 32, 4, 256},
           {2048, 32, std::nullopt, 2048},
           {100, 3, 3, 99},
           {100, 3, 2, 66},
           {100, 3, std::nullopt, 99},
           {2, 4, 4, 0},
           {64, 8, 0, 0},
       }) {
    // Any name that reaches the key rule gets shape {kv_dim, hidden}.
    auto got = quant::tensor_shape_for_name("k_proj", make_config(t.hidden, t.heads, t.kv));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (tensor::Shape{t.kv_dim, t.hidden})) << t.hidden << "/" << t.heads;
  }
}

// Only the key and value rules divide by the head count, so only they fail when it is 0. The name
// k_proj_in_lm_head matches the lm_head rule first and never divides.
TEST(TensorShapeTest, NoHeadsFailsOnlyForKeyAndValueRules) {
  const config::LlamaConfig c = make_config(2048, 0, 4);
  for (const char* name : {"model.layers.0.self_attn.k_proj.weight", "v_proj.bias"}) {
    auto got = quant::tensor_shape_for_name(name, c);
    ASSERT_FALSE(got) << name;
    // The message names the tensor and the zero head count.
    EXPECT_EQ(got.error().message(), std::string("Cannot derive the shape of tensor ") + name +
                                         ": the configuration has no attention heads "
                                         "(num_attention_heads is 0)");
  }
  for (const char* name :
       {"q_proj.bias", "q_proj", "lm_head", "mlp.up_proj", "k_proj_in_lm_head"}) {
    EXPECT_TRUE(quant::tensor_shape_for_name(name, c)) << name;
  }
  // Absurd key/value head counts overflow instead of wrapping into a small shape.
  EXPECT_FALSE(quant::tensor_shape_for_name("k_proj", make_config(2048, 1, uint64_t{1} << 60)));
}

}  // namespace
