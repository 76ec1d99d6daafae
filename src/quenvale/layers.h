// The decoder layers' weight handles and rotary tables, built once per engine without
// reading any tensor data, and the choice of turbo settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/llama_config.h"
#include "platform/base/error.h"
#include "platform/tensor/tensor.h"
#include "quant/lazy_weight.h"
#include "quant/quant_model.h"
#include "quenvale/blocks.h"
#include "quenvale_turbo/turbo_state.h"

namespace quenvale {

// One decoder layer: its weight handles, its own rotary tables (4096 x head_dim / 2) and
// its head layout. Never changed after construction.
struct LayerWeights {
  LazyLinear q_proj;
  LazyLinear k_proj;
  LazyLinear v_proj;
  quant::LazyWeight o_proj;  // never a bias
  tensor::Tensor rope_sin;
  tensor::Tensor rope_cos;
  uint64_t num_heads = 0;
  uint64_t num_kv_heads = 0;
  uint64_t head_dim = 0;  // hidden_size / num_attention_heads, remainder dropped
  uint64_t layer_index = 0;
  LazyMlp mlp;
  LazyRmsNorm input_layernorm;
  LazyRmsNorm post_attention_layernorm;
};

// The configuration every weight handle carries, rebuilt from the engine's: the key/value
// head count always present, no end-of-sequence ids.
config::LlamaConfig handle_config_from(const config::ModelConfig& model_config);

// "model.layers.<i>" with i in decimal.
std::string layer_prefix(uint64_t layer);

// The most memory build_layer_weights sets aside for the layers' rotary tables and handles
// (real models need a few hundred MiB); a configuration that needs more is refused.
inline constexpr uint64_t kMaxLayerBytes = uint64_t{8} << 30;

// An upper bound of the memory build_layer_weights spends per layer of `config`: the
// record, its handles' names and configuration copies (the eos_token_id value included),
// its two rotary tables with their allocator rounding, and the temporaries that building
// the tables can leave behind. 0 without attention heads.
uint64_t layer_record_bytes(const config::LlamaConfig& config);

// One record per decoder layer, in order, each with its own rotary tables built from
// rope_theta. Only the three bias names of each layer are looked up in the index; a missing
// weight is noticed at its first load. Errors: zero attention heads when there is a layer,
// a configuration whose layers would need more than kMaxLayerBytes (checked before
// anything is built), or a rotary table failure ("Failed to compute RoPE frequencies: " and
// the tensor library's error).
base::Result<std::vector<LayerWeights>> build_layer_weights(const config::LlamaConfig& config,
                                                            const quant::SharedModel& model);

// Turbo is on exactly when a GPU index was given. Prints the turbo line (disabled, the
// Qwen 32B settings for 64 layers of hidden size 5120, else the generic settings) and
// returns the settings when on. Error: zero attention heads in the generic row (printed
// nothing then).
base::Result<std::optional<turbo::TurboConfig>> select_turbo_config(
    const config::ModelConfig& model_config, bool gpu_index_present);

}  // namespace quenvale
