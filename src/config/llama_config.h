// The model configuration: LlamaConfig as read from config.json, and ModelConfig as the
// engine keeps it (filled from a preset or converted from a LlamaConfig).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace config {

// End-of-sequence ids: none, one, or an ordered (possibly empty) list.
struct EosNone {
  bool operator==(const EosNone&) const = default;
};
using EosTokenIds = std::variant<EosNone, uint32_t, std::vector<uint32_t>>;

struct ModelConfig {
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;  // always set
  double rms_norm_eps = 0.0;
  float rope_theta = 10000.0f;
  std::optional<uint32_t> bos_token_id;
  EosTokenIds eos_token_ids;
  uint64_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;
};

// Members are named exactly like the JSON keys, in the file's member order.
struct LlamaConfig {
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t vocab_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  std::optional<uint64_t> num_key_value_heads;
  double rms_norm_eps = 0.0;
  float rope_theta = 10000.0f;
  std::optional<uint32_t> bos_token_id;
  std::optional<nlohmann::json> eos_token_id;  // held as read
  uint64_t max_position_embeddings = 0;
  bool tie_word_embeddings = false;

  // Reads a whole config.json text strictly (object or positional array form). Errors are
  // kJson errors that carry the line and column where the reader stopped.
  static base::Result<LlamaConfig> from_json(std::string_view text);
  // Converts, taking the record over: kv heads default to the attention heads, and
  // eos_token_id becomes EosTokenIds. Cannot fail.
  ModelConfig to_model_config() &&;
  // A member-wise deep copy. Cannot fail.
  LlamaConfig copy() const;
};

}  // namespace config
