// Typed storing of scalar values into LlamaConfig members.
#include "config/config_members.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace config {
namespace {

using Fail = std::unexpected<std::string>;

// Used when the JSON kind itself is wrong (null, bool, string, float or integer in the wrong
// place). The message joins describe() of the value with the member's type name.
Fail type_error(const Scalar& value, MemberType type) {
  return Fail(invalid_type(describe(value), expected_text(type)));
}

// A non-negative JSON integer. A negative one is an invalid value; anything else a type error.
// "-0" is the integer zero.
std::expected<uint64_t, std::string> read_unsigned(const Scalar& value, MemberType type) {
  if (value.type == Scalar::Type::kUnsigned) return value.unsigned_value;
  if (value.type == Scalar::Type::kSigned) {
    if (value.signed_value >= 0) return static_cast<uint64_t>(value.signed_value);
    return Fail(invalid_value(describe(value), expected_text(type)));
  }
  // Floats are refused even when whole, so 1.0 for an integer member is a type error.
  return type_error(value, type);
}

std::expected<double, std::string> read_f64(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::kUnsigned:
      // Integers above 2^53 round to the nearest double.
      return static_cast<double>(value.unsigned_value);
    case Scalar::Type::kSigned:
      return static_cast<double>(value.signed_value);
    case Scalar::Type::kFloat:
      return value.float_value;
    default:
      return type_error(value, MemberType::kF64);
  }
}

// The nearest 32-bit float to the number as written; a number beyond the float range
// (which would become infinity) is refused.
std::expected<float, std::string> read_f32(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::kUnsigned:
      // Even the largest 64-bit integer (about 1.8e19) lies inside the float range; it only
      // rounds.
      return static_cast<float>(value.unsigned_value);
    case Scalar::Type::kSigned:
      return static_cast<float>(value.signed_value);
    case Scalar::Type::kFloat: {
      float f = 0.0f;
      // Parsing the written text rather than narrowing `float_value` rounds once, straight to the
      // nearest float.
      auto [end, status] =
          std::from_chars(value.text.data(), value.text.data() + value.text.size(), f);
      if (status == std::errc::result_out_of_range) {
        // Out of range means overflow or underflow. A magnitude above 1 tells them apart: "1e39"
        // is refused, while "1e-50" is narrowed from the double to zero or a subnormal.
        if (std::fabs(value.float_value) > 1.0) {
          return Fail(invalid_value(describe(value), "f32"));
        }
        return static_cast<float>(value.float_value);  // underflow: zero or a subnormal
      }
      if (status != std::errc() || std::isinf(f))
        return Fail(invalid_value(describe(value), "f32"));
      return f;
    }
    default:
      return type_error(value, MemberType::kF32);
  }
}

std::expected<uint32_t, std::string> read_u32(const Scalar& value) {
  auto v = read_unsigned(value, MemberType::kOptionalU32);
  if (!v) return Fail(v.error());
  // Values above 4294967295 become invalid-value errors; wrong kinds keep the "u32" type error
  // from read_unsigned.
  if (*v > std::numeric_limits<uint32_t>::max()) {
    return Fail(invalid_value(describe(value), expected_text(MemberType::kOptionalU32)));
  }
  return static_cast<uint32_t>(*v);
}

std::expected<bool, std::string> read_bool(const Scalar& value) {
  // Only JSON true and false are accepted; 0 and 1 are type errors.
  if (value.type != Scalar::Type::kBool) return type_error(value, MemberType::kBool);
  return value.boolean;
}

template <class Slot, class V>
std::expected<void, std::string> store(Slot& slot, std::expected<V, std::string> v) {
  // On an error the slot keeps its previous value. The slot may be a plain member or a
  // std::optional.
  if (!v) return Fail(std::move(v).error());
  slot = *v;
  return {};
}

template <class T>
std::expected<void, std::string> clear(std::optional<T>& slot) {
  // Returns success, so a JSON null on an optional member means the same as leaving it absent.
  slot = std::nullopt;
  return {};
}

}  // namespace

nlohmann::json to_json(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::kNull:
      return nullptr;
    case Scalar::Type::kBool:
      return value.boolean;
    case Scalar::Type::kSigned:
      return value.signed_value;
    case Scalar::Type::kUnsigned:
      return value.unsigned_value;
    case Scalar::Type::kFloat:
      return value.float_value;
    case Scalar::Type::kString:
      // Builds an owned string from the scalar's text.
      return std::string(value.text);
  }
  // Reached only for an enum value outside the listed types.
  return nullptr;
}

std::optional<size_t> find_member(std::string_view key) {
  for (size_t i = 0; i < kMembers.size(); ++i) {
    // Exact, case-sensitive comparison over the twelve names; the first match wins.
    if (kMembers[i].name == key) return i;
  }
  return std::nullopt;
}

std::string_view expected_text(MemberType type) {
  switch (type) {
    case MemberType::kU64:
    case MemberType::kOptionalU64:
      return "u64";
    case MemberType::kF64:
      return "f64";
    case MemberType::kF32:
      return "f32";
    case MemberType::kOptionalU32:
      return "u32";
    case MemberType::kFreeJson:
      return "any valid JSON value";
    case MemberType::kBool:
      return "a boolean";
  }
  return "value";
}

std::expected<void, std::string> assign_scalar(LlamaConfig& out, size_t index,
                                               const Scalar& value) {
  // `index` must be below kMemberCount, because kMembers is indexed before the switch.
  const MemberType type = kMembers[index].type;
  const bool is_null = value.type == Scalar::Type::kNull;
  // The case numbers follow the order of kMembers, so reordering that table means reordering these
  // cases.
  switch (index) {
    case 0:
      return store(out.hidden_size, read_unsigned(value, type));
    case 1:
      return store(out.intermediate_size, read_unsigned(value, type));
    case 2:
      return store(out.vocab_size, read_unsigned(value, type));
    case 3:
      return store(out.num_hidden_layers, read_unsigned(value, type));
    case 4:
      return store(out.num_attention_heads, read_unsigned(value, type));
    case 5:
      // Null is cleared only for members 5, 8 and 9. Elsewhere it reaches a reader and becomes a
      // type error.
      if (is_null) return clear(out.num_key_value_heads);
      return store(out.num_key_value_heads, read_unsigned(value, type));
    case 6:
      return store(out.rms_norm_eps, read_f64(value));
    case 7:
      return store(out.rope_theta, read_f32(value));
    case 8:
      if (is_null) return clear(out.bos_token_id);
      return store(out.bos_token_id, read_u32(value));
    case 9:
      if (is_null) return clear(out.eos_token_id);
      // No type check here: any scalar, including a string or a negative number, becomes the
      // member's JSON value.
      out.eos_token_id = to_json(value);
      return {};
    case 10:
      return store(out.max_position_embeddings, read_unsigned(value, type));
    case 11:
      return store(out.tie_word_embeddings, read_bool(value));
  }
  // An index past the last case stores nothing and reports success.
  return {};
}

}  // namespace config
