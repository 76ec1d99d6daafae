// Building the decoder layers' handles and tables, and choosing the turbo settings.
#include "quenvale/layers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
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

// What the allocators spend on one block of `bytes`: malloc's header and rounding, the
// slack of a 64-byte-aligned request, a page for the blocks malloc maps on their own, and
// the tensor library's size classes for the buffers it maps itself.
constexpr uint64_t kMallocSlack = 32;
constexpr uint64_t kAlignedSlack = 64 + 64 + 32;
constexpr uint64_t kPage = 4096;

uint64_t round_up(uint64_t n, uint64_t step) {
  return (n + step - 1) / step * step;
}

uint64_t heap_block(uint64_t bytes) {
  return bytes == 0 ? 0 : round_up(bytes, 16) + kMallocSlack;
}

uint64_t tensor_buffer(uint64_t bytes) {
  if (const uint64_t mapped = tensor::Storage::mapped_bytes(bytes); mapped != 0) return mapped;
  const uint64_t block = round_up(bytes, 64) + kAlignedSlack;
  return bytes < (uint64_t{64} << 10) ? block : round_up(block, kPage);
}

// A tensor beside its buffer: the storage record, its shared_ptr control block, and the
// shape and stride vectors of up to four dimensions.
constexpr uint64_t kTensorRecordBytes = 4 * (64 + kMallocSlack);

// The heap a deep copy of a JSON value holds (nlohmann::json keeps strings, arrays and
// objects behind a pointer; an object is a std::map of key and value nodes).
uint64_t json_heap_bytes(const nlohmann::json& value) {
  if (value.is_string()) {
    const size_t n = value.get_ref<const std::string&>().size();
    return heap_block(sizeof(std::string)) + (n > 15 ? heap_block(n + 1) : 0);
  }
  if (value.is_binary()) return heap_block(64) + heap_block(value.get_binary().size());
  uint64_t total = 0;
  if (value.is_array()) {
    total = heap_block(sizeof(nlohmann::json::array_t)) +
            heap_block(value.size() * sizeof(nlohmann::json));
    for (const nlohmann::json& item : value) total += json_heap_bytes(item);
  } else if (value.is_object()) {
    total = heap_block(sizeof(nlohmann::json::object_t));
    for (const auto& [key, item] : value.items()) {
      total += heap_block(32 + sizeof(std::string) + sizeof(nlohmann::json));
      if (key.size() > 15) total += heap_block(key.size() + 1);
      total += json_heap_bytes(item);
    }
  }
  return total;
}

// Weight handles a layer holds at most: three projections with biases, the output
// projection, three feed-forward weights and two norms.
constexpr uint64_t kHandlesPerLayer = 12;
// Small short-lived blocks of building one layer (names, views, shapes, storage records).
constexpr uint64_t kSmallBlocksPerLayer = 64;

// Refuses layer counts and head widths whose records would not fit in kMaxLayerBytes.
base::Status check_layer_memory(const config::LlamaConfig& config) {
  if (config.num_hidden_layers == 0 || config.num_attention_heads == 0) return {};
  const uint64_t head_dim = config.hidden_size / config.num_attention_heads;
  const uint64_t per_layer = layer_record_bytes(config);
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

uint64_t layer_record_bytes(const config::LlamaConfig& config) {
  if (config.num_attention_heads == 0) return 0;
  const uint64_t head_dim = config.hidden_size / config.num_attention_heads;
  // Wider than the limit is refused either way; the clamp keeps the sums below in range.
  const uint64_t half = std::min<uint64_t>(head_dim / 2, kMaxLayerBytes);
  const uint64_t table = tensor_buffer(kRopeTablePositions * half * sizeof(float));
  // The tables, and the temporaries that make them: the angle table, the frequencies and
  // the positions (each a vector and a tensor). A temporary on the heap can leave a hole
  // that the next layer does not fill, so each counts per layer; a mapped one is reused.
  const bool mapped =
      tensor::Storage::mapped_bytes(kRopeTablePositions * half * sizeof(float)) != 0;
  const uint64_t temporaries = (mapped ? 0 : table) + heap_block(half * sizeof(float)) +
                               tensor_buffer(half * sizeof(float)) +
                               heap_block(kRopeTablePositions * sizeof(float)) +
                               tensor_buffer(kRopeTablePositions * sizeof(float)) +
                               3 * kTensorRecordBytes + kSmallBlocksPerLayer * heap_block(64);
  // Each handle: its name (the longest, with a 20-digit layer index) and its own copy of
  // the configuration's heap part.
  const uint64_t longest_name =
      layer_prefix(UINT64_MAX).size() + std::strlen(".post_attention_layernorm.weight");
  const uint64_t eos = config.eos_token_id ? json_heap_bytes(*config.eos_token_id) : 0;
  const uint64_t handles = kHandlesPerLayer * (heap_block(longest_name + 1) + eos);
  return sizeof(LayerWeights) + handles + 2 * (table + kTensorRecordBytes) + temporaries;
}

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
  layers.reserve(config.num_hidden_layers);  // one block: no copies left behind by growth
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
