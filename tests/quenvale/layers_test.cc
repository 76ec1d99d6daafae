// Layer records, their names and optional biases, and the turbo settings.
#include "quenvale/layers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenvale/model_fixture.h"
#include "support/qvl_writer.h"

namespace {

using quenvale::build_layer_weights;
using quenvale::handle_config_from;
using quenvale::select_turbo_config;

// Only the sizes vary between tests. Every other field is fixed, so later checks can compare
// against literal values: for example, hidden 64 gives intermediate 128, and the eos list holds
// the single id 2.
config::ModelConfig model_config(uint64_t layers, uint64_t hidden, uint64_t heads,
                                 uint64_t kv_heads) {
  config::ModelConfig c;
  c.hidden_size = hidden;
  c.intermediate_size = 2 * hidden;
  c.vocab_size = 10;
  c.num_hidden_layers = layers;
  c.num_attention_heads = heads;
  c.num_key_value_heads = kv_heads;
  c.rms_norm_eps = 1e-6;
  c.rope_theta = 10000.0f;
  c.bos_token_id = 1;
  c.eos_token_ids = uint32_t{2};
  c.max_position_embeddings = 2048;
  return c;
}

// Every named tensor gets the same two floats. The tests here only care whether a name is present,
// because a bias handle exists exactly when its tensor name is in the file.
quant::SharedModel model_with(const std::vector<std::string>& names, const std::string& stem) {
  reference::Weights w;
  for (const std::string& name : names) w[name] = {0.5f, 0.25f};
  return quenvale_test::write_and_open(w, stem);
}

// handle_config_from copies every size and flag across, but not the eos ids: the model config
// carries id 2, yet the handle config's eos_token_id comes out empty.
TEST(HandleConfig, CarriesTheModelConfigWithoutEosIds) {
  config::ModelConfig m = model_config(3, 64, 4, 2);
  m.tie_word_embeddings = true;
  const config::LlamaConfig c = handle_config_from(m);
  EXPECT_EQ(c.hidden_size, 64u);
  EXPECT_EQ(c.intermediate_size, 128u);
  EXPECT_EQ(c.vocab_size, 10u);
  EXPECT_EQ(c.num_hidden_layers, 3u);
  EXPECT_EQ(c.num_attention_heads, 4u);
  // num_key_value_heads and bos_token_id are optionals in the handle config, so they are compared
  // against optionals.
  EXPECT_EQ(c.num_key_value_heads, std::optional<uint64_t>(2));
  EXPECT_EQ(c.rms_norm_eps, 1e-6);
  EXPECT_EQ(c.rope_theta, 10000.0f);
  EXPECT_EQ(c.bos_token_id, std::optional<uint32_t>(1));
  EXPECT_FALSE(c.eos_token_id.has_value());
  EXPECT_EQ(c.max_position_embeddings, 2048u);
  EXPECT_TRUE(c.tie_word_embeddings);
}

TEST(LayerWeights, NamesBiasesAndHeadLayout) {
  // Only layer 0's key bias (and, to show it is looked up per layer, layer 10's value bias).
  auto model =
      model_with({"model.layers.0.self_attn.k_proj.bias", "model.layers.10.self_attn.v_proj.bias"},
                 "layers_names");
  ASSERT_NE(model, nullptr);
  // Hidden 32 over 4 heads gives head_dim 8. The rotary tables then have 4096 rows and 8 / 2 = 4
  // columns, as checked below.
  auto layers = build_layer_weights(handle_config_from(model_config(11, 32, 4, 2)), model);
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  ASSERT_EQ(layers->size(), 11u);
  const quenvale::LayerWeights& first = (*layers)[0];
  // Layer 0 has only its key bias. The missing query and value biases are empty optionals, and the
  // build still succeeds.
  EXPECT_FALSE(first.q_proj.bias.has_value());
  EXPECT_TRUE(first.k_proj.bias.has_value());
  EXPECT_FALSE(first.v_proj.bias.has_value());
  const quenvale::LayerWeights& tenth = (*layers)[10];
  // Layer 10 has no key bias even though layer 0 has one, so biases are looked up under each
  // layer's own name, model.layers.{i}.
  EXPECT_FALSE(tenth.k_proj.bias.has_value());
  ASSERT_TRUE(tenth.v_proj.bias.has_value());
  EXPECT_EQ(tenth.v_proj.bias->tensor_name(), "model.layers.10.self_attn.v_proj.bias");
  EXPECT_EQ(tenth.q_proj.weight.tensor_name(), "model.layers.10.self_attn.q_proj.weight");
  EXPECT_EQ(tenth.o_proj.tensor_name(), "model.layers.10.self_attn.o_proj.weight");
  EXPECT_EQ(tenth.mlp.gate_proj.tensor_name(), "model.layers.10.mlp.gate_proj.weight");
  EXPECT_EQ(tenth.mlp.up_proj.tensor_name(), "model.layers.10.mlp.up_proj.weight");
  EXPECT_EQ(tenth.mlp.down_proj.tensor_name(), "model.layers.10.mlp.down_proj.weight");
  EXPECT_EQ(tenth.input_layernorm.weight.tensor_name(), "model.layers.10.input_layernorm.weight");
  EXPECT_EQ(tenth.post_attention_layernorm.weight.tensor_name(),
            "model.layers.10.post_attention_layernorm.weight");
  // The layer norm's eps is taken from rms_norm_eps in the config.
  EXPECT_EQ(tenth.input_layernorm.eps, 1e-6);
  EXPECT_EQ(tenth.layer_index, 10u);
  EXPECT_EQ(tenth.num_heads, 4u);
  EXPECT_EQ(tenth.num_kv_heads, 2u);
  EXPECT_EQ(tenth.head_dim, 8u);
  EXPECT_EQ(tenth.rope_sin.sizes(), (tensor::Shape{4096, 4}));
  EXPECT_EQ(tenth.rope_cos.sizes(), (tensor::Shape{4096, 4}));
  // Every handle shares the one model file.
  EXPECT_EQ(tenth.q_proj.weight.model(), model);
}

// The file holds only the embedding. Building still succeeds because handles only record names;
// the absence shows up when load runs, as "Tensor not found".
TEST(LayerWeights, MissingWeightsShowOnlyWhenLoaded) {
  auto model = model_with({"model.embed_tokens.weight"}, "layers_missing");
  ASSERT_NE(model, nullptr);
  auto layers = build_layer_weights(handle_config_from(model_config(2, 16, 2, 2)), model);
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  auto load = (*layers)[1].mlp.down_proj.load();
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().message(), "Tensor not found");
}

TEST(LayerWeights, ConstructionReadsNoTensorData) {
  // The query weight's raw floats run past the end of the file: only a load notices.
  qvl_testing::TempDir dir;
  const std::string path = dir.file("truncated.qvl");
  const std::vector<uint8_t> one_float(4, 0);
  // The record is followed by a data block of four zero bytes, a single float.
  ASSERT_TRUE(qvl_testing::QvlBuilder()
                  .record("model.layers.0.self_attn.q_proj.weight", 0, 1, 256)
                  .block(0.0f, 0.0f, one_float)
                  .write(path)
                  .has_value());
  auto opened = quant::QuantModel::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  // The opened model is moved into a shared const pointer, the form build_layer_weights takes.
  auto model = std::make_shared<const quant::QuantModel>(std::move(*opened));
  auto layers = build_layer_weights(handle_config_from(model_config(1, 16, 2, 2)), model);
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  // Opening and building both pass. Only load fails, and not with "Tensor not found", so the
  // record is found and the failure lies in reading its data.
  auto load = (*layers)[0].q_proj.weight.load();
  ASSERT_FALSE(load.has_value());
  EXPECT_NE(load.error().message(), "Tensor not found");
}

TEST(LayerWeights, HeadWidthDropsTheRemainder) {
  auto model = model_with({}, "layers_odd");
  ASSERT_NE(model, nullptr);
  // Hidden 100 over 3 heads is 33 with remainder 1, which is dropped. The rotary tables then get
  // 33 / 2 = 16 columns.
  auto layers = build_layer_weights(handle_config_from(model_config(1, 100, 3, 3)), model);
  ASSERT_TRUE(layers.has_value()) << layers.error().message();
  EXPECT_EQ((*layers)[0].head_dim, 33u);
  EXPECT_EQ((*layers)[0].rope_sin.sizes(), (tensor::Shape{4096, 16}));
  // The layer records keep the file's own head counts even for the 32B shape.
  auto big = build_layer_weights(handle_config_from(model_config(1, 5120, 32, 32)), model);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ((*big)[0].num_heads, 32u);
  EXPECT_EQ((*big)[0].num_kv_heads, 32u);
  EXPECT_EQ((*big)[0].head_dim, 160u);
}

TEST(LayerWeights, ZeroAttentionHeads) {
  auto model = model_with({}, "layers_noheads");
  ASSERT_NE(model, nullptr);
  // Two layers with zero heads would need a head width of hidden / 0, so the build is refused with
  // a message.
  auto layers = build_layer_weights(handle_config_from(model_config(2, 16, 0, 0)), model);
  ASSERT_FALSE(layers.has_value());
  EXPECT_EQ(layers.error().message(),
            "The model configuration has no attention heads (num_attention_heads is 0)");
  // Without layers no head width is needed.
  auto none = build_layer_weights(handle_config_from(model_config(0, 16, 0, 0)), model);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(LayerWeights, RefusesConfigurationsTooLargeToBuild) {
  auto model = model_with({}, "layers_huge");
  ASSERT_NE(model, nullptr);
  // A million layers of ordinary width, and one layer of an absurd width: refused up front.
  auto many = build_layer_weights(handle_config_from(model_config(1000000, 4096, 32, 8)), model);
  ASSERT_FALSE(many.has_value());
  EXPECT_EQ(many.error().message(),
            "The model configuration (1000000 layers, head width 128) needs more memory for its "
            "rotary tables than the 8 GiB allowed");
  auto wide =
      build_layer_weights(handle_config_from(model_config(1, uint64_t{1} << 41, 1, 1)), model);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().message(),
            "The model configuration (1 layers, head width 2199023255552) needs more memory for "
            "its rotary tables than the 8 GiB allowed");
  // A width the tables refuse, within the memory allowance: the table error, wrapped.
  auto tables = build_layer_weights(handle_config_from(model_config(1, 65538, 1, 1)), model);
  ASSERT_FALSE(tables.has_value());
  EXPECT_EQ(tables.error().message(),
            "Failed to compute RoPE frequencies: head width 65538 is wider than the 65536 "
            "rotary tables allow");
}

// line is the exact stdout expected from one call. An empty expected value means turbo is off,
// while the call itself still succeeds.
struct TurboCase {
  config::ModelConfig config;
  bool gpu;
  std::string line;
  std::optional<turbo::TurboConfig> expected;
};

TEST(SelectTurboConfig, TwoRowsAndThreeLines) {
  // TurboConfig fields run as the generic row shows: 22 layers, 32 heads, 4 key/value heads, and
  // width 2048 / 32 = 64.
  const std::vector<TurboCase> cases = {
      {model_config(64, 5120, 32, 32), true,
       "🚀 TURBO MODE: Qwen 32B config detected - enabling KV-Cache + Flash Attention!\n",
       turbo::TurboConfig{64, 40, 8, 128}},
      {model_config(22, 2048, 32, 4), true,
       "🚀 TURBO MODE: Generic config - enabling KV-Cache + Flash Attention!\n",
       turbo::TurboConfig{22, 32, 4, 64}},
      {model_config(0, 2048, 32, 4), true,
       "🚀 TURBO MODE: Generic config - enabling KV-Cache + Flash Attention!\n",
       turbo::TurboConfig{0, 32, 4, 64}},
      {model_config(64, 5120, 40, 8), false,
       "⚠️ TURBO disabled (CPU mode) - KV-Cache requires GPU\n", std::nullopt},
  };
  // Stdout is captured around each call, so each case checks that exactly its one banner line was
  // printed.
  for (const TurboCase& c : cases) {
    ::testing::internal::CaptureStdout();
    auto chosen = select_turbo_config(c.config, c.gpu);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
    // chosen holds an optional config, so a CPU case compares nullopt and a GPU case compares the
    // full row.
    EXPECT_EQ(*chosen, c.expected) << c.line;
  }
  ::testing::internal::CaptureStdout();
  // A zero-layer generic row is still a config. value().value() unwraps the result and then the
  // optional, and the state built from it holds no caches.
  auto no_layers = select_turbo_config(model_config(0, 64, 4, 4), true);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(turbo::TurboState::create(no_layers.value().value()).caches.empty());
}

TEST(SelectTurboConfig, GenericRowNeedsAttentionHeads) {
  ::testing::internal::CaptureStdout();
  // With zero heads on the GPU, the generic row fails before printing anything, so the captured
  // output is empty.
  auto chosen = select_turbo_config(model_config(0, 64, 0, 0), true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message(),
            "The model configuration has no attention heads (num_attention_heads is 0)");
  // The 32B row takes fixed head counts and needs none; turbo off needs none either.
  ::testing::internal::CaptureStdout();
  // These two calls are captured only to keep their banners out of the test log. The 32B row and
  // turbo off both succeed with zero heads.
  EXPECT_TRUE(select_turbo_config(model_config(64, 5120, 0, 0), true).has_value());
  EXPECT_TRUE(select_turbo_config(model_config(3, 64, 0, 0), false).has_value());
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
