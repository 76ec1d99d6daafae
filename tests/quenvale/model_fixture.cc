// Writes raw f32 tensors in the .qvl layout: "QNVL", reserved u32, count u32, then per
// tensor {name_len u32, name, kind 0, num_blocks 1, numel u32} and one block
// {scale, min, payload_len, the floats}.
#include "quenvale/model_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

namespace quenvale_test {

namespace {

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_f32(std::string& out, float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, 4);
  put_u32(out, bits);
}

}  // namespace

quant::SharedModel write_and_open(const reference::Weights& weights, const std::string& stem) {
  std::string bytes = "QNVL";
  put_u32(bytes, 0);
  put_u32(bytes, static_cast<uint32_t>(weights.size()));
  for (const auto& [name, values] : weights) {
    put_u32(bytes, static_cast<uint32_t>(name.size()));
    bytes += name;
    bytes.push_back(0);  // raw f32
    put_u32(bytes, 1);
    put_u32(bytes, static_cast<uint32_t>(values.size()));
    put_f32(bytes, 0.0f);
    put_f32(bytes, 0.0f);
    put_u32(bytes, static_cast<uint32_t>(4 * values.size()));
    for (float f : values) put_f32(bytes, f);
  }
  const std::string path = ::testing::TempDir() + "/" + stem + ".qvl";
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      ADD_FAILURE() << "cannot write " << path;
      return nullptr;
    }
  }
  auto model = quant::QuantModel::open(path);
  if (!model) {
    ADD_FAILURE() << "cannot open " << path << ": " << model.error().message();
    return nullptr;
  }
  return std::make_shared<const quant::QuantModel>(std::move(*model));
}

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
