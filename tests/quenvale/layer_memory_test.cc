// The layer memory guard against what building layers really costs: the estimate bounds the
// bytes a few built layers hold, and a configuration just past the allowance is refused
// before anything is built.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quenvale/layers.h"
#include "quenvale/model_fixture.h"
#include "support/held_bytes.h"


namespace {

using quenvale::build_layer_weights;
using quenvale::layer_record_bytes;

using test_support::held_bytes;

config::LlamaConfig layer_config(uint64_t layers, uint64_t head_dim) {
  config::LlamaConfig c;
  c.hidden_size = 2 * head_dim;
  c.intermediate_size = 4 * head_dim;
  c.vocab_size = 10;
  c.num_hidden_layers = layers;
  c.num_attention_heads = 2;
  c.num_key_value_heads = 2;
  c.rms_norm_eps = 1e-6;
  c.bos_token_id = 1;
  c.max_position_embeddings = 2048;
  return c;
}

// A model holding every bias, so that each layer has all twelve handles.
quant::SharedModel model_with_biases(uint64_t layers, const std::string& stem) {
  reference::Weights w;
  for (uint64_t i = 0; i < layers; ++i) {
    for (const char* which : {"q_proj", "k_proj", "v_proj"})
      w[fmt::format("model.layers.{}.self_attn.{}.bias", i, which)] = {0.5f, 0.25f};
  }
  return quenvale_test::write_and_open(w, stem);
}

nlohmann::json long_eos_list() {
  nlohmann::json ids = nlohmann::json::array();
  for (uint32_t i = 0; i < 2000; ++i) ids.push_back(i);
  ids.push_back({{"a key longer than fifteen bytes", "and a value longer than fifteen bytes"}});
  return ids;
}

// Holes between the tables build up over some hundreds of layers; the sanitizer's count of
// live bytes has no holes, so fewer layers show as much there.
#ifdef QV_TEST_ASAN
constexpr uint64_t kManyLayers = 64;
#else
constexpr uint64_t kManyLayers = 500;
#endif

struct MemoryCase {
  uint64_t head_dim;
  uint64_t layers;
  bool eos_list;
};

TEST(LayerMemory, EstimateBoundsWhatBuiltLayersHold) {
  const MemoryCase cases[] = {
      {2, 128, false}, {8, kManyLayers, false}, {8, 64, true},
      {64, 32, false}, {128, 16, false},        {300, 8, false},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "head width " << c.head_dim << ", eos list " << c.eos_list);
    config::LlamaConfig config = layer_config(c.layers, c.head_dim);
    if (c.eos_list) config.eos_token_id = long_eos_list();
    auto model = model_with_biases(c.layers, fmt::format("memory_{}_{}", c.head_dim, c.eos_list));
    ASSERT_NE(model, nullptr);
    {  // One layer first starts the worker threads, so that their stacks are not counted.
      config::LlamaConfig one = config.copy();
      one.num_hidden_layers = 1;
      auto warm = build_layer_weights(one, model);
      ASSERT_TRUE(warm.has_value()) << warm.error().message();
    }
    malloc_trim(0);  // what earlier cases freed goes back, so it cannot hide this case's cost
    const uint64_t before = held_bytes();
    auto layers = build_layer_weights(config, model);
    const uint64_t after = held_bytes();
    ASSERT_TRUE(layers.has_value()) << layers.error().message();
    ASSERT_TRUE((*layers)[0].q_proj.bias.has_value());
    const uint64_t held = after > before ? after - before : 0;
    EXPECT_GE(layer_record_bytes(config) * c.layers, held)
        << "estimate per layer " << layer_record_bytes(config) << ", held per layer "
        << held / c.layers;
  }
}

TEST(LayerMemory, JustPastTheAllowanceIsRefusedBeforeBuilding) {
  auto model = quenvale_test::write_and_open({}, "memory_refused");
  ASSERT_NE(model, nullptr);
  for (bool eos_list : {false, true}) {
    config::LlamaConfig config = layer_config(1, 8);
    if (eos_list) config.eos_token_id = long_eos_list();
    const uint64_t fits = quenvale::kMaxLayerBytes / layer_record_bytes(config);
    config.num_hidden_layers = fits + 1;
    malloc_trim(0);  // what earlier cases freed goes back, so it cannot hide this case's cost
    const uint64_t before = held_bytes();
    auto layers = build_layer_weights(config, model);
    const uint64_t after = held_bytes();
    ASSERT_FALSE(layers.has_value());
    EXPECT_EQ(layers.error().message(),
              fmt::format("The model configuration ({} layers, head width 8) needs more memory "
                          "for its rotary tables than the 8 GiB allowed",
                          fits + 1));
    EXPECT_LT(after, before + (uint64_t{1} << 20));  // nothing was built
  }
  // The 60,000 layers of head width 8 that once passed the guard and took 11 GB.
  auto many = build_layer_weights(layer_config(60000, 8), model);
  ASSERT_FALSE(many.has_value());
}

}  // namespace
