// LlamaConfig: reading, conversion to the engine's ModelConfig, and copying.
#include "config/llama_config.h"

#include "config/config_reader.h"

namespace config {
namespace {

// A JSON number that is a non-negative integer, cut to its low 32 bits.
std::optional<uint32_t> token_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return static_cast<uint32_t>(value.get<uint64_t>());
  if (value.is_number_integer() && value.get<int64_t>() >= 0) {  // "-0"
    return static_cast<uint32_t>(value.get<int64_t>());
  }
  return std::nullopt;
}

EosTokenIds eos_ids(const std::optional<nlohmann::json>& value) {
  if (!value) return EosNone{};
  if (value->is_array()) {
    std::vector<uint32_t> ids;
    for (const nlohmann::json& element : *value) {
      if (std::optional<uint32_t> id = token_id(element)) ids.push_back(*id);
    }
    return ids;
  }
  if (std::optional<uint32_t> id = token_id(*value)) return *id;
  return EosNone{};
}

}  // namespace

base::Result<LlamaConfig> LlamaConfig::from_json(std::string_view text) {
  return read_llama_config(text);
}

ModelConfig LlamaConfig::to_model_config() && {
  ModelConfig out;
  out.hidden_size = hidden_size;
  out.intermediate_size = intermediate_size;
  out.vocab_size = vocab_size;
  out.num_hidden_layers = num_hidden_layers;
  out.num_attention_heads = num_attention_heads;
  out.num_key_value_heads = num_key_value_heads.value_or(num_attention_heads);
  out.rms_norm_eps = rms_norm_eps;
  out.rope_theta = rope_theta;
  out.bos_token_id = bos_token_id;
  out.eos_token_ids = eos_ids(eos_token_id);
  out.max_position_embeddings = max_position_embeddings;
  out.tie_word_embeddings = tie_word_embeddings;
  eos_token_id.reset();  // the record is taken over: its value goes now
  return out;
}

LlamaConfig LlamaConfig::copy() const {
  return *this;  // nlohmann::json copies are deep: strings, arrays and objects included
}

}  // namespace config
