// The scalar reference decoder against values worked out by hand.
#include "support/reference_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using ::testing::FloatNear;
using ::testing::Pointwise;

TEST(ReferenceModel, RmsNormNormalisesEachRow) {
  // Row [3, 4]: mean of squares 12.5; row [0, 0] stays zero.
  const std::vector<float> y =
      reference::rms_norm(std::vector<float>{3, 4, 0, 0}, std::vector<float>{1, 2}, 1e-12);
  const float r = std::sqrt(12.5f);
  EXPECT_THAT(y, Pointwise(FloatNear(1e-6f), std::vector<float>{3 / r, 8 / r, 0, 0}));
}

TEST(ReferenceModel, LinearWithAndWithoutBias) {
  // Each of the three weight rows gives one output per input row: [1, 2] maps to 1, 2 and 1 + 2 =
  // 3, and [-1, 4] maps to -1, 4 and 3.
  const std::vector<float> w = {1, 0, 0, 1, 1, 1};  // [3][2]
  const std::vector<float> x = {1, 2, -1, 4};       // two rows
  EXPECT_EQ(reference::linear(x, 2, w, 3), (std::vector<float>{1, 2, 3, -1, 4, 3}));
  // The bias adds 0.5, 0 and -1 to the three outputs of each row.
  EXPECT_EQ(reference::linear(x, 2, w, 3, std::vector<float>{0.5f, 0, -1}),
            (std::vector<float>{1.5f, 2, 2, -0.5f, 4, 2}));
}

TEST(ReferenceModel, RotatePairsHalvesByPosition) {
  // head_dim 4, theta 100: frequencies 1 and 1/10. Position 2 (offset 2, one row).
  std::vector<float> x = {1, 1, 0, 0};
  // Element i pairs with i + 2. Here x0 becomes 1·cos 2 − 0·sin 2 = cos 2 and x2 becomes 1·sin 2 +
  // 0·cos 2 = sin 2; the second pair turns by 0.2.
  reference::rotate(x, 1, 4, 100.0, 2);
  EXPECT_THAT(x, Pointwise(FloatNear(1e-6f), std::vector<float>{std::cos(2.0f), std::cos(0.2f),
                                                                std::sin(2.0f), std::sin(0.2f)}));
  // Position 0 leaves the vector alone.
  std::vector<float> y = {1, 2, 3, 4};
  // With no offset the position is 0, every angle is 0, and the vector stays as it was.
  reference::rotate(y, 1, 4, 100.0);
  EXPECT_EQ(y, (std::vector<float>{1, 2, 3, 4}));
}

TEST(ReferenceModel, AttentionCausalAndGrouped) {
  // Two heads sharing one key/value head, head_dim 1, two positions.
  const std::vector<float> q = {0, 1, 0, 1};  // [pos][head]
  const std::vector<float> k = {0, std::log(3.0f)};
  const std::vector<float> v = {10, 20};
  // Head 0 has q = 0, so its scores are equal and its weights are 1/2 each, giving 15. Head 1's
  // scores are 0 and ln 3, giving weights 1/4 and 3/4, so 2.5 + 15 = 17.5.
  const std::vector<float> causal = reference::attention(q, k, v, 2, 1, 1, 1.0, true);
  // Row 0 sees only key 0; row 1: head 0 has equal scores, head 1 weighs key 1 three times.
  EXPECT_THAT(causal, Pointwise(FloatNear(1e-4f), std::vector<float>{10, 10, 15, 17.5f}));
  const std::vector<float> open = reference::attention(q, k, v, 2, 1, 1, 1.0, false);
  EXPECT_THAT(open, Pointwise(FloatNear(1e-4f), std::vector<float>{15, 17.5f, 15, 17.5f}));
  // One query over two cached keys sees both, causal or not.
  const std::vector<float> decode =
      reference::attention(std::vector<float>{0, 1}, k, v, 2, 1, 1, 1.0, true);
  EXPECT_THAT(decode, Pointwise(FloatNear(1e-4f), std::vector<float>{15, 17.5f}));
}

TEST(ReferenceModel, SwigluOfOneFeature) {
  // gate 2x, up 3x, down 0.5: silu(2) * 3 * 0.5 for x = 1.
  const std::vector<float> y = reference::swiglu(std::vector<float>{1}, 1, 1, std::vector<float>{2},
                                                 std::vector<float>{3}, std::vector<float>{0.5f});
  // silu(2) is 2 times the sigmoid of 2. The up factor of 3 times the down factor of 0.5 makes
  // 1.5.
  const double silu2 = 2.0 / (1.0 + std::exp(-2.0));
  EXPECT_NEAR(y[0], silu2 * 1.5, 1e-6);
}

TEST(ReferenceModel, ForwardWithoutLayersIsNormThenHead) {
  reference::Sizes sizes{.hidden = 2,
                         .intermediate = 1,
                         .vocab = 3,
                         .layers = 0,
                         .heads = 1,
                         .kv_heads = 1,
                         .rms_norm_eps = 0.0};
  reference::Weights w;
  w["model.embed_tokens.weight"] = {3, 4, 1, 0, 0, 0};
  w["model.norm.weight"] = {1, 1};
  w["lm_head.weight"] = {1, 0, 0, 1, 1, 1};
  const std::vector<uint32_t> ids = {0, 1};
  // Token 0's embedding is [3, 4], with mean square 12.5. The head rows [1,0], [0,1] and [1,1]
  // give 3/r, 4/r and 7/r. Token 1's embedding is [1, 0], with mean square 0.5.
  auto logits = reference::forward(sizes, w, ids);
  ASSERT_TRUE(logits.has_value()) << logits.error();
  const float r = std::sqrt(12.5f);
  EXPECT_THAT((*logits)[0], Pointwise(FloatNear(1e-6f), std::vector<float>{3 / r, 4 / r, 7 / r}));
  const float r1 = std::sqrt(0.5f);
  EXPECT_THAT((*logits)[1], Pointwise(FloatNear(1e-6f), std::vector<float>{1 / r1, 0, 1 / r1}));
}

TEST(ReferenceModel, ForwardReportsBadInput) {
  reference::Sizes sizes{
      .hidden = 4, .intermediate = 3, .vocab = 5, .layers = 2, .heads = 2, .kv_heads = 1};
  reference::Weights w = reference::random_weights(sizes, 7, true);
  const std::vector<uint32_t> ids = {1, 4, 2};
  auto ok = reference::forward(sizes, w, ids);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // One logits row comes back per input token.
  EXPECT_EQ(ok->size(), 3u);
  const std::vector<uint32_t> bad = {5};
  // With vocab 5 the valid ids are 0 to 4, so id 5 is refused.
  EXPECT_EQ(reference::forward(sizes, w, bad).error(), "token id 5 past vocab");
  // After one weight is erased, forward names the first weight it finds missing rather than
  // failing some other way.
  w.erase("model.layers.1.mlp.down_proj.weight");
  EXPECT_EQ(reference::forward(sizes, w, ids).error(),
            "missing weight model.layers.1.mlp.down_proj.weight");
}

TEST(ReferenceModel, LaterTokensDoNotChangeEarlierLogits) {
  reference::Sizes sizes{
      .hidden = 8, .intermediate = 6, .vocab = 7, .layers = 2, .heads = 4, .kv_heads = 2};
  const reference::Weights w = reference::random_weights(sizes, 3, false);
  const std::vector<uint32_t> short_ids = {1, 2};
  const std::vector<uint32_t> long_ids = {1, 2, 6, 0};
  auto a = reference::forward(sizes, w, short_ids);
  auto b = reference::forward(sizes, w, long_ids);
  ASSERT_TRUE(a && b);
  // Position 1 has the same logits whether two or four tokens follow, so later tokens cannot reach
  // earlier positions.
  EXPECT_THAT((*b)[1], Pointwise(FloatNear(1e-6f), (*a)[1]));
}

}  // namespace
