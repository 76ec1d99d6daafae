// Configuration values that cannot give numbers are refused, naming the field and its value;
// the nearest usable values pass.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/llama_config.h"
#include "config/usable_values.h"

namespace {

// NaN and infinity are given in both widths, since rms_norm_eps is a double and rope_theta a
// float.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr float kNanF = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfF = std::numeric_limits<float>::infinity();

// A small consistent model: 2 layers, hidden 64, 4 heads (head width 16).
config::ModelConfig usable() {
  // Fields not set here keep ModelConfig's defaults. The cases change only eps, theta, hidden
  // size, heads and layers.
  config::ModelConfig c;
  c.hidden_size = 64;
  c.intermediate_size = 128;
  c.vocab_size = 100;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.rms_norm_eps = 1e-5;
  c.rope_theta = 10000.0f;
  c.max_position_embeddings = 512;
  return c;
}

// Each set optional replaces one field of usable(), and unset ones keep the usable value. error
// holds the full expected message.
struct Case {
  std::string name;
  std::optional<double> eps;
  std::optional<float> theta;
  std::optional<uint64_t> hidden;
  std::optional<uint64_t> heads;
  std::optional<uint64_t> layers;
  std::string error;  // empty: accepted
};

// Values appear in shortest form, as the cases show: -1 rather than -1.000000, -5e-324 for the
// smallest negative subnormal, and nan and inf.
std::string eps_error(const std::string& value) {
  return "The model configuration's rms_norm_eps is " + value +
         ": the RMS norms need a finite epsilon of at least 0";
}
std::string theta_error(const std::string& value) {
  return "The model configuration's rope_theta is " + value +
         ": the rotary embedding needs a finite base above 0";
}
// width is hidden / heads, so 6 / 2 gives 3, which is refused as odd, and 2 / 2 gives 1, which is
// refused as below 2.
std::string width_error(uint64_t hidden, uint64_t heads, uint64_t width) {
  return "The model configuration's head width (hidden_size " + std::to_string(hidden) +
         " / num_attention_heads " + std::to_string(heads) + ") is " + std::to_string(width) +
         ": the rotary embedding needs an even head width of at least 2";
}

TEST(UsableValues, RefusedValuesAndTheNearestAcceptedOnes) {
  const float tiny_theta = std::numeric_limits<float>::denorm_min();
  // eps must be finite and not below 0, so 0 and -0 pass. theta must be finite and above 0, so -0
  // fails but the smallest subnormal passes. The head width must be even and at least 2, and it is
  // checked only when the heads divide the hidden size exactly. With zero layers, theta and the
  // width go unchecked, but eps is still checked.
  const std::vector<Case> cases = {
      {"usable", {}, {}, {}, {}, {}, ""},
      // rms_norm_eps: at least 0 and finite.
      {"eps -1", -1.0, {}, {}, {}, {}, eps_error("-1")},
      {"eps just below 0",
       -std::numeric_limits<double>::denorm_min(),
       {},
       {},
       {},
       {},
       eps_error("-5e-324")},
      {"eps 0", 0.0, {}, {}, {}, {}, ""},
      {"eps -0", -0.0, {}, {}, {}, {}, ""},
      {"eps largest", std::numeric_limits<double>::max(), {}, {}, {}, {}, ""},
      {"eps NaN", kNan, {}, {}, {}, {}, eps_error("nan")},
      {"eps infinite", kInf, {}, {}, {}, {}, eps_error("inf")},
      {"eps -1 without layers", -1.0, {}, {}, {}, 0, eps_error("-1")},
      // rope_theta: above 0 and finite.
      {"theta 0", {}, 0.0f, {}, {}, {}, theta_error("0")},
      {"theta -0", {}, -0.0f, {}, {}, {}, theta_error("-0")},
      {"theta -10000", {}, -10000.0f, {}, {}, {}, theta_error("-10000")},
      {"theta tiny", {}, tiny_theta, {}, {}, {}, ""},
      {"theta largest", {}, std::numeric_limits<float>::max(), {}, {}, {}, ""},
      {"theta NaN", {}, kNanF, {}, {}, {}, theta_error("nan")},
      {"theta infinite", {}, kInfF, {}, {}, {}, theta_error("inf")},
      {"theta 0 without layers", {}, 0.0f, {}, {}, 0, ""},  // no rotation runs
      // Head width, when the heads split the hidden size exactly.
      {"hidden 6, 2 heads", {}, {}, 6, 2, {}, width_error(6, 2, 3)},
      {"hidden 4, 2 heads", {}, {}, 4, 2, {}, ""},
      {"hidden 2, 2 heads", {}, {}, 2, 2, {}, width_error(2, 2, 1)},
      {"hidden 0, 2 heads", {}, {}, 0, 2, {}, width_error(0, 2, 0)},
      {"hidden 4096, 32 heads", {}, {}, 4096, 32, {}, ""},
      {"hidden 6, 2 heads without layers", {}, {}, 6, 2, 0, ""},
      // Left to the head split's shape error and to the no-heads error.
      {"hidden 100, 3 heads", {}, {}, 100, 3, {}, ""},
      {"hidden 1, 2 heads", {}, {}, 1, 2, {}, ""},
      {"no heads", {}, {}, {}, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::ModelConfig m = usable();
    if (c.eps) m.rms_norm_eps = *c.eps;
    if (c.theta) m.rope_theta = *c.theta;
    if (c.hidden) m.hidden_size = *c.hidden;
    if (c.heads) m.num_attention_heads = *c.heads;
    if (c.layers) m.num_hidden_layers = *c.layers;
    base::Status status = config::check_usable_values(m);
    // A passing Status tests true; a refusal carries the kind kMessage and the exact text.
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), base::ErrorKind::kMessage);
      EXPECT_EQ(status.error().message(), c.error);
    }
  }
}

// The checks run eps, then theta, then head width, and stop at the first refusal, so setting eps
// to 0 brings up theta's error while the bad width stays unreported.
TEST(UsableValues, FirstRefusedFieldIsNamed) {
  config::ModelConfig m = usable();
  m.rms_norm_eps = -1.0;
  m.rope_theta = 0.0f;
  m.hidden_size = 6;
  m.num_attention_heads = 2;
  EXPECT_EQ(config::check_usable_values(m).error().message(), eps_error("-1"));
  m.rms_norm_eps = 0.0;
  EXPECT_EQ(config::check_usable_values(m).error().message(), theta_error("0"));
}

}  // namespace
