// The shape of a tensor from its name and the model configuration: first matching rule wins.
#include <fmt/format.h>

#include <limits>

#include "quant/lazy_weight.h"

namespace quant {
namespace {

bool contains(std::string_view name, std::string_view text) {
  return name.find(text) != std::string_view::npos;
}

// (hidden / heads) * kv heads, the kv heads defaulting to the attention heads.
base::Result<size_t> kv_dim(std::string_view name, const config::LlamaConfig& config) {
  // A configuration with zero heads is refused here because the division that follows would
  // otherwise divide by zero.
  const uint64_t heads = config.num_attention_heads;
  if (heads == 0) {
    return base::fail_message(fmt::format(
        "Cannot derive the shape of tensor {}: the configuration has no attention heads "
        "(num_attention_heads is 0)",
        name));
  }
  // Integer division drops any remainder; with hidden_size 2048 and 32 heads, head_dim is 64.
  const uint64_t head_dim = config.hidden_size / heads;
  // Continuing that example, 4 key/value heads give 64 * 4 = 256, while a missing value gives 64 *
  // 32 = 2048.
  const uint64_t kv = config.num_key_value_heads.value_or(heads);
  // Zero kv heads skips the check, since the product is then 0 and cannot overflow.
  if (kv != 0 && head_dim > std::numeric_limits<uint64_t>::max() / kv) {
    return base::fail_message(
        fmt::format("Cannot derive the shape of tensor {}: {} key/value heads of size {} overflow",
                    name, kv, head_dim));
  }
  return head_dim * kv;
}

}  // namespace

base::Result<tensor::Shape> tensor_shape_for_name(std::string_view name,
                                                  const config::LlamaConfig& config) {
  const size_t hidden = config.hidden_size;
  const size_t intermediate = config.intermediate_size;
  const size_t vocab = config.vocab_size;
  // These are substring tests, so a projection name matches wherever it appears in the tensor
  // name.
  const bool q_or_o = contains(name, "q_proj") || contains(name, "o_proj");
  const bool k_or_v = contains(name, "k_proj") || contains(name, "v_proj");
  const bool bias = name.ends_with(".bias");

  // The rules are tried top to bottom and the first match returns, so moving one can change the
  // shape that a name gets.
  if (contains(name, "embed_tokens") || contains(name, "lm_head"))
    return tensor::Shape{vocab, hidden};
  if (contains(name, "input_layernorm") || contains(name, "post_attention_layernorm") ||
      name == "model.norm.weight") {
    return tensor::Shape{hidden};
  }
  // Bias rules come before the weight rules so that "q_proj.bias" gets [hidden] instead of
  // [hidden, hidden].
  if (bias && q_or_o) return tensor::Shape{hidden};
  if (bias && k_or_v) {
    TRY_ASSIGN(size_t kv, kv_dim(name, config));
    return tensor::Shape{kv};
  }
  if (k_or_v) {
    TRY_ASSIGN(size_t kv, kv_dim(name, config));
    return tensor::Shape{kv, hidden};
  }
  if (q_or_o) return tensor::Shape{hidden, hidden};
  if (contains(name, "gate_proj") || contains(name, "up_proj")) {
    return tensor::Shape{intermediate, hidden};
  }
  if (contains(name, "down_proj")) return tensor::Shape{hidden, intermediate};
  // A name that matches no rule gets the one-element shape {0}, not an error.
  return tensor::Shape{0};
}

}  // namespace quant
