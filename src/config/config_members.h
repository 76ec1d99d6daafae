// The twelve members of config.json: names, types, defaults, and how one scalar value is
// stored into a LlamaConfig member.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/json_text.h"
#include "config/llama_config.h"

namespace config {

enum class MemberType { kU64, kOptionalU64, kF64, kF32, kOptionalU32, kFreeJson, kBool };

struct MemberSpec {
  std::string_view name;
  MemberType type;
  bool required;  // absent => error; otherwise absent => default
};

inline constexpr size_t kMemberCount = 12;
// In the record's member order, which is also the positional order of the array form.
inline constexpr std::array<MemberSpec, kMemberCount> kMembers = {{
    {"hidden_size", MemberType::kU64, true},
    {"intermediate_size", MemberType::kU64, true},
    {"vocab_size", MemberType::kU64, true},
    {"num_hidden_layers", MemberType::kU64, true},
    {"num_attention_heads", MemberType::kU64, true},
    {"num_key_value_heads", MemberType::kOptionalU64, false},
    {"rms_norm_eps", MemberType::kF64, true},
    {"rope_theta", MemberType::kF32, false},
    {"bos_token_id", MemberType::kOptionalU32, false},
    {"eos_token_id", MemberType::kFreeJson, false},
    {"max_position_embeddings", MemberType::kU64, true},
    {"tie_word_embeddings", MemberType::kBool, false},
}};
inline constexpr size_t kEosMember = 9;

// The index of the member named exactly `key`, if any.
std::optional<size_t> find_member(std::string_view key);

// The type name used in type errors: "u64", "f32", "a boolean", ...
std::string_view expected_text(MemberType type);

// The scalar as a free JSON value.
nlohmann::json to_json(const Scalar& value);

// Stores `value` into member `index` of `out`, or returns the error text (without a
// position): a type error, or an invalid-value error for an integer out of range.
std::expected<void, std::string> assign_scalar(LlamaConfig& out, size_t index, const Scalar& value);

}  // namespace config
