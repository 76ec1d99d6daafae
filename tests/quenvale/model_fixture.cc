// Model files for the layer tests: named raw f32 tensors written with the shared .qvl
// builder into one temporary directory per test program.
#include "quenvale/model_fixture.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/qvl_writer.h"

namespace quenvale_test {

quant::SharedModel write_and_open(const reference::Weights& weights, const std::string& stem) {
  // The directory is static, so every call in one test program writes into it. Distinct stems keep
  // the files from sharing a path.
  static qvl_testing::TempDir dir;
  qvl_testing::QvlBuilder builder;
  // Each value vector becomes one raw-coded tensor, under its map key as its name.
  for (const auto& [name, values] : weights) builder.tensor(name, qvl::Coding::kRaw, values);
  const std::string path = dir.file(stem + ".qvl");
  // ADD_FAILURE marks the test failed but lets it carry on. Callers then stop on the nullptr with
  // ASSERT_NE.
  if (auto written = builder.write(path); !written) {
    ADD_FAILURE() << "cannot write " << path << ": " << written.error().message();
    return nullptr;
  }
  auto model = quant::QuantModel::open(path);
  if (!model) {
    ADD_FAILURE() << "cannot open " << path << ": " << model.error().message();
    return nullptr;
  }
  // The opened model is moved into one shared const object, which every handle built from it
  // points to.
  return std::make_shared<const quant::QuantModel>(std::move(*model));
}

// Only the sizes, eps and theta are copied, and theta is narrowed to float. Token ids and the
// position limit stay at their defaults.
config::LlamaConfig llama_config(const reference::Sizes& sizes) {
  config::LlamaConfig c;
  c.hidden_size = sizes.hidden;
  c.intermediate_size = sizes.intermediate;
  c.vocab_size = sizes.vocab;
  c.num_hidden_layers = sizes.layers;
  c.num_attention_heads = sizes.heads;
  c.num_key_value_heads = sizes.kv_heads;
  c.rms_norm_eps = sizes.rms_norm_eps;
  c.rope_theta = static_cast<float>(sizes.rope_theta);
  return c;
}

}  // namespace quenvale_test
