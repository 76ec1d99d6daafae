// The up-front refusal of configuration values that cannot give numbers.
#include "config/usable_values.h"

#include <cmath>

#include <fmt/format.h>

namespace config {
namespace {

base::Status check_norm_eps(double eps) {
  // NaN and infinities fail isfinite, and -0.0 passes because it compares equal to 0.
  if (std::isfinite(eps) && eps >= 0.0) return {};
  return base::fail_message(
      fmt::format("The model configuration's rms_norm_eps is {}: the RMS norms need a finite "
                  "epsilon of at least 0",
                  eps));
}

base::Status check_rope_theta(float theta) {
  if (std::isfinite(theta) && theta > 0.0f) return {};
  return base::fail_message(
      fmt::format("The model configuration's rope_theta is {}: the rotary embedding needs a "
                  "finite base above 0",
                  theta));
}

base::Status check_head_width(uint64_t hidden, uint64_t heads) {
  // Zero heads are left to the code that splits the heads, so no division by zero happens here.
  if (heads == 0) return {};
  const uint64_t width = hidden / heads;
  // Hidden sizes the heads do not split exactly are left to the head split's shape error.
  if (width * heads != hidden) return {};
  // hidden 12 with 4 heads gives width 3 (odd), and hidden 0 with 4 heads gives width 0; both are
  // refused.
  if (width != 0 && width % 2 == 0) return {};
  return base::fail_message(
      fmt::format("The model configuration's head width (hidden_size {} / num_attention_heads {}) "
                  "is {}: the rotary embedding needs an even head width of at least 2",
                  hidden, heads, width));
}

}  // namespace

base::Status check_usable_values(const ModelConfig& config) {
  TRY(check_norm_eps(config.rms_norm_eps));
  // The epsilon is always checked, but without decoder layers rope_theta and the head width are
  // never used, so they are not checked.
  if (config.num_hidden_layers == 0) return {};
  TRY(check_rope_theta(config.rope_theta));
  return check_head_width(config.hidden_size, config.num_attention_heads);
}

}  // namespace config
