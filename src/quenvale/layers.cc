// Building the decoder layers' handles and tables, and choosing the turbo settings.
#include "quenvale/layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/base/console.h"
#include "quenvale/rotary.h"

namespace quenvale {

using quant::LazyWeight;

namespace {

LazyWeight handle(std::string name, const quant::SharedModel& model,
                  const config::LlamaConfig& config) {
  return LazyWeight(std::move(name), model, config.copy(), tensor::Device::cpu());
}

LazyRmsNorm norm(std::string name, const quant::SharedModel& model,
                 const config::LlamaConfig& config) {
  return LazyRmsNorm{.weight = handle(std::move(name), model, config), .eps = config.rms_norm_eps};
}

LazyLinear projection(const std::string& attention_prefix, const char* which,
                      const quant::SharedModel& model, const config::LlamaConfig& config) {
  const std::string base = attention_prefix + which;
  return LazyLinear::create(base + ".weight", base + ".bias", model, config.copy());
}

base::Error no_heads_error() {
  return base::Error::message(
      "The model configuration has no attention heads (num_attention_heads is 0)");
}

// Rough bytes of one layer record: its two rotary tables and its handles.
constexpr uint64_t kHandleBytesPerLayer = 4096;

// Refuses layer counts and head widths whose records would not fit in kMaxLayerBytes.
base::Status check_layer_memory(const config::LlamaConfig& config) {
  if (config.num_hidden_layers == 0 || config.num_attention_heads == 0) return {};
  const uint64_t head_dim = config.hidden_size / config.num_attention_heads;
  const uint64_t half = std::min<uint64_t>(head_dim / 2, kMaxLayerBytes);
  const uint64_t per_layer = 2 * kRopeTablePositions * half * sizeof(float) + kHandleBytesPerLayer;
  if (config.num_hidden_layers <= kMaxLayerBytes / per_layer) return {};
  return base::fail_message(
      fmt::format("The model configuration ({} layers, head width {}) needs more memory for its "
                  "rotary tables than the {} GiB allowed",
                  config.num_hidden_layers, head_dim, kMaxLayerBytes >> 30));
}

base::Result<LayerWeights> build_layer(uint64_t i, const config::LlamaConfig& config,
                                       const quant::SharedModel& model) {
  const std::string prefix = layer_prefix(i);
  const std::string attention = prefix + ".self_attn";
  if (config.num_attention_heads == 0) return base::fail(no_heads_error());
  const uint64_t head_dim = config.hidden_size / config.num_attention_heads;

  auto tables = build_rope_tables(head_dim, config.rope_theta);
  if (!tables) return base::fail(tables.error().with_context("Failed to compute RoPE frequencies"));

  LazyLinear q_proj = projection(attention, ".q_proj", model, config);
  LazyLinear k_proj = projection(attention, ".k_proj", model, config);
  LazyLinear v_proj = projection(attention, ".v_proj", model, config);
  LazyWeight o_proj = handle(attention + ".o_proj.weight", model, config);
  const std::string mlp = prefix + ".mlp";
  LazyMlp feed_forward{.gate_proj = handle(mlp + ".gate_proj.weight", model, config),
                       .up_proj = handle(mlp + ".up_proj.weight", model, config),
                       .down_proj = handle(mlp + ".down_proj.weight", model, config)};
  return LayerWeights{
      .q_proj = std::move(q_proj),
      .k_proj = std::move(k_proj),
      .v_proj = std::move(v_proj),
      .o_proj = std::move(o_proj),
      .rope_sin = std::move(tables->first),
      .rope_cos = std::move(tables->second),
      .num_heads = config.num_attention_heads,
      .num_kv_heads = config.num_key_value_heads.value_or(config.num_attention_heads),
      .head_dim = head_dim,
      .layer_index = i,
      .mlp = std::move(feed_forward),
      .input_layernorm = norm(prefix + ".input_layernorm.weight", model, config),
      .post_attention_layernorm = norm(prefix + ".post_attention_layernorm.weight", model, config),
  };
}

}  // namespace

config::LlamaConfig handle_config_from(const config::ModelConfig& model_config) {
  config::LlamaConfig c;
  c.hidden_size = model_config.hidden_size;
  c.intermediate_size = model_config.intermediate_size;
  c.vocab_size = model_config.vocab_size;
  c.num_hidden_layers = model_config.num_hidden_layers;
  c.num_attention_heads = model_config.num_attention_heads;
  c.num_key_value_heads = model_config.num_key_value_heads;
  c.rms_norm_eps = model_config.rms_norm_eps;
  c.rope_theta = model_config.rope_theta;
  c.bos_token_id = model_config.bos_token_id;
  c.eos_token_id = std::nullopt;
  c.max_position_embeddings = model_config.max_position_embeddings;
  c.tie_word_embeddings = model_config.tie_word_embeddings;
  return c;
}

std::string layer_prefix(uint64_t layer) {
  return fmt::format("model.layers.{}", layer);
}

base::Result<std::vector<LayerWeights>> build_layer_weights(const config::LlamaConfig& config,
                                                            const quant::SharedModel& model) {
  TRY(check_layer_memory(config));
  std::vector<LayerWeights> layers;
  for (uint64_t i = 0; i < config.num_hidden_layers; ++i) {
    TRY_ASSIGN(LayerWeights layer, build_layer(i, config, model));
    layers.push_back(std::move(layer));
  }
  return layers;
}

base::Result<std::optional<turbo::TurboConfig>> select_turbo_config(
    const config::ModelConfig& model_config, bool gpu_index_present) {
  if (!gpu_index_present) {
    base::out_line("⚠️ TURBO disabled (CPU mode) - KV-Cache requires GPU");
    return std::optional<turbo::TurboConfig>();
  }
  if (model_config.num_hidden_layers == 64 && model_config.hidden_size == 5120) {
    base::out_line("🚀 TURBO MODE: Qwen 32B config detected - enabling KV-Cache + Flash Attention!");
    return turbo::TurboConfig{
        .num_layers = 64, .num_heads = 40, .num_kv_heads = 8, .head_dim = 128};
  }
  if (model_config.num_attention_heads == 0) return base::fail(no_heads_error());
  base::out_line("🚀 TURBO MODE: Generic config - enabling KV-Cache + Flash Attention!");
  return turbo::TurboConfig{
      .num_layers = model_config.num_hidden_layers,
      .num_heads = model_config.num_attention_heads,
      .num_kv_heads = model_config.num_key_value_heads,
      .head_dim = model_config.hidden_size / model_config.num_attention_heads,
  };
}

}  // namespace quenvale
