// The configuration values a model can compute with: refused up front when they could only
// give numbers that are not numbers.
#pragma once

#include "config/llama_config.h"
#include "platform/base/error.h"

namespace config {

// Refuses, naming the field and its value:
// - rms_norm_eps below 0 or not finite (the norms take the square root of mean + eps);
// - with decoder layers, rope_theta not above 0 or not finite (the rotary frequencies are
//   powers of it);
// - with decoder layers, a head width (hidden_size / num_attention_heads) that is odd or 0,
//   when the heads split the hidden size exactly (the rotation pairs element i with
//   i + head_width / 2).
// Left to the places that use them, with their own errors: num_attention_heads 0, and head
// counts that do not split the hidden size (the head split's shape error).
base::Status check_usable_values(const ModelConfig& config);

}  // namespace config
