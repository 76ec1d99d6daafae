// Grouped-query attention against the scalar reference (on every kernel set this processor
// runs), and its mask, scale and errors.
#include "quenvale_turbo/attention.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "support/kernel_sets.h"
#include "support/reference_model.h"

namespace {

using tensor::Tensor;
using turbo::AttentionConfig;
using turbo::turbo_attention;

// The fixed seed gives the same values on every run, uniform in [-1, 1).
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (float& f : out) f = dist(rng);
  return out;
}

// [pos][head][dim] values as a (1, heads, len, dim) tensor, and back.
Tensor to_tensor(const std::vector<float>& pos_major, size_t heads, size_t len, size_t dim) {
  // Element (p, h, d) moves from (p*heads+h)*dim+d to (h*len+p)*dim+d. For example, with heads 2,
  // len 3 and dim 1, position 1 of head 1 moves from index 3 to index 4.
  std::vector<float> out(pos_major.size());
  for (size_t p = 0; p < len; ++p)
    for (size_t h = 0; h < heads; ++h)
      for (size_t d = 0; d < dim; ++d)
        out[(h * len + p) * dim + d] = pos_major[(p * heads + h) * dim + d];
  return Tensor::from_f32(std::move(out), {1, heads, len, dim}).value();
}

// This is the inverse of to_tensor, with dimensions read from the tensor itself, and it expects a
// batch of 1.
std::vector<float> to_pos_major(const Tensor& t) {
  const auto [b, heads, len, dim] = t.dims4().value();
  EXPECT_EQ(b, 1u);
  const std::vector<float> values = t.to_vec_f32().value();
  std::vector<float> out(values.size());
  for (size_t p = 0; p < len; ++p)
    for (size_t h = 0; h < heads; ++h)
      for (size_t d = 0; d < dim; ++d)
        out[(p * heads + h) * dim + d] = values[(h * len + p) * dim + d];
  return out;
}

// One attention problem. When scale is empty, turbo_attention gets no scale and the reference gets
// 1/sqrt(head_dim).
struct Case {
  size_t heads, kv_heads, q_len, kv_len, head_dim;
  bool causal;
  std::optional<float> scale;
};

class AttentionMatchesReference : public ::testing::TestWithParam<Case> {};
class AttentionOnEachSet
    : public ::testing::TestWithParam<std::tuple<const kernels::KernelSet*, Case>> {};

// Seeds 1, 2 and 3 give q, k and v distinct values. Passing c.scale through unchanged checks that
// turbo's default matches 1/sqrt(head_dim): for head_dim 8 that is about 0.3536.
void expect_matches_reference(const Case& c) {
  const auto q = random_values(c.q_len * c.heads * c.head_dim, 1);
  const auto k = random_values(c.kv_len * c.kv_heads * c.head_dim, 2);
  const auto v = random_values(c.kv_len * c.kv_heads * c.head_dim, 3);
  const double scale = c.scale ? *c.scale : 1.0 / std::sqrt(double(c.head_dim));
  const auto expected =
      reference::attention(q, k, v, c.heads, c.kv_heads, c.head_dim, scale, c.causal);

  auto out = turbo_attention(to_tensor(q, c.heads, c.q_len, c.head_dim),
                             to_tensor(k, c.kv_heads, c.kv_len, c.head_dim),
                             to_tensor(v, c.kv_heads, c.kv_len, c.head_dim),
                             AttentionConfig{.scale = c.scale, .causal = c.causal});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The output keeps the query's shape: one row of head_dim values for each query head and
  // position.
  EXPECT_EQ(out->sizes(), (tensor::Shape{1, c.heads, c.q_len, c.head_dim}));
  // Each element must be within 1e-5 of the reference, compared in position-major order.
  EXPECT_THAT(to_pos_major(*out), ::testing::Pointwise(::testing::FloatNear(1e-5f), expected));
}

const Case kCases[] = {
    {4, 4, 5, 5, 8, true, {}},     // multi-head, causal
    {6, 2, 4, 4, 16, true, {}},    // grouped, causal
    {8, 2, 1, 7, 16, true, {}},    // decode step: no mask
    {4, 1, 3, 3, 8, false, {}},    // not causal
    {4, 2, 3, 5, 8, false, {}},    // more keys than queries
    {2, 2, 3, 3, 128, true, 0.5f}  // explicit scale
};

TEST_P(AttentionMatchesReference, OnRandomInputs) {
  expect_matches_reference(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Shapes, AttentionMatchesReference, ::testing::ValuesIn(kCases));

TEST_P(AttentionOnEachSet, MatchesTheReference) {
  const auto [set, c] = GetParam();
  // The chosen kernel set applies while `use` is in scope, which covers the whole comparison.
  const kernels::testing::ScopedKernelSet use(*set);
  expect_matches_reference(c);
}

// Combine runs every case on every kernel set that kernel_sets::runnable yields.
INSTANTIATE_TEST_SUITE_P(KernelSets, AttentionOnEachSet,
                         ::testing::Combine(kernel_sets::runnable(), ::testing::ValuesIn(kCases)));

// 40 heads over 8 means each key/value head serves 5 consecutive query heads, so query head h
// reads head h/5. Every value of head j is j, so any weighting outputs j: head 12 must give 2.
TEST(Attention, QueryHeadsShareConsecutiveKeyValueHeads) {
  // 40 query heads over 8 key/value heads; every value of key/value head j is j.
  const size_t len = 3, dim = 4;
  std::vector<float> v(8 * len * dim);
  for (size_t j = 0; j < 8; ++j)
    for (size_t i = 0; i < len * dim; ++i) v[j * len * dim + i] = float(j);
  const Tensor q = Tensor::from_f32(random_values(40 * len * dim, 5), {1, 40, len, dim}).value();
  const Tensor k = Tensor::from_f32(random_values(8 * len * dim, 6), {1, 8, len, dim}).value();
  auto out = turbo_attention(q, k, Tensor::from_f32(v, {1, 8, len, dim}).value(),
                             AttentionConfig{.causal = true});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::vector<float> values = out->to_vec_f32().value();
  // values[h * len * dim] is the first output element of query head h, at position 0.
  for (size_t h = 0; h < 40; ++h) {
    EXPECT_NEAR(values[h * len * dim], float(h / 5), 1e-5) << "query head " << h;
  }
}

// With 3x3 identity values, output row i holds query i's weights. Under the mask, row 0 sees only
// key 0 (weight 1), indices 1, 2 and 5 are masked keys, and row 2 sees all three keys.
TEST(Attention, CausalMaskZeroesLaterKeys) {
  // Values are the identity, so each output row is that row's weights.
  const size_t n = 3;
  const Tensor q = Tensor::from_f32(random_values(n * n, 7), {1, 1, n, n}).value();
  const Tensor k = Tensor::from_f32(random_values(n * n, 8), {1, 1, n, n}).value();
  const Tensor v = Tensor::eye(n).value().reshape({1, 1, n, n}).value();
  const auto masked = turbo_attention(q, k, v, {.causal = true}).value().to_vec_f32().value();
  EXPECT_EQ(masked[1], 0.0f);
  EXPECT_EQ(masked[2], 0.0f);
  EXPECT_EQ(masked[5], 0.0f);
  EXPECT_GT(masked[6] * masked[7] * masked[8], 0.0f);
  EXPECT_NEAR(masked[0], 1.0f, 1e-6);
  // Without the mask, each weight is a softmax of finite scores and must be positive.
  const auto open = turbo_attention(q, k, v, {.causal = false}).value().to_vec_f32().value();
  for (float w : open) EXPECT_GT(w, 0.0f);
}

// With values of all ones, every output equals the sum of a query's weights, so each must be 1.
// Here there is one query over 7 keys and 40 heads over 8.
TEST(Attention, DecodeWeightsSumToOne) {
  const Tensor q = Tensor::from_f32(random_values(40 * 128, 9), {1, 40, 1, 128}).value();
  const Tensor k = Tensor::from_f32(random_values(8 * 7 * 128, 10), {1, 8, 7, 128}).value();
  const Tensor v = Tensor::ones({1, 8, 7, 128}).value();
  auto out = turbo_attention(q, k, v, {.causal = true});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->sizes(), (tensor::Shape{1, 40, 1, 128}));
  const std::vector<float> values = out->to_vec_f32().value();
  for (float f : values) ASSERT_NEAR(f, 1.0f, 1e-5);
}

// Each shape fault must come back as a tensor-kind error, not as a result.
TEST(Attention, ShapeErrors) {
  auto t = [](size_t heads, size_t len) { return Tensor::zeros({1, heads, len, 4}).value(); };
  // Causal with more keys than queries: the square mask does not fit.
  auto wide = turbo_attention(t(2, 3), t(2, 5), t(2, 5), {.causal = true});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), base::ErrorKind::kTensor);
  // 10 query heads cannot share 4 key/value heads.
  auto uneven = turbo_attention(t(10, 2), t(4, 2), t(4, 2), {.causal = true});
  ASSERT_FALSE(uneven.has_value());
  EXPECT_EQ(uneven.error().kind(), base::ErrorKind::kTensor);
  // A query that is not four-dimensional.
  auto flat = turbo_attention(Tensor::zeros({2, 4}).value(), t(2, 2), t(2, 2), {});
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().kind(), base::ErrorKind::kTensor);
}

// Zero key/value heads is reported as a message-kind error with a full sentence, unlike the
// tensor-kind shape errors above.
TEST(Attention, KeysWithoutHeadsAreASentence) {
  auto out =
      turbo_attention(Tensor::zeros({1, 8, 2, 4}).value(), Tensor::zeros({1, 0, 2, 4}).value(),
                      Tensor::zeros({1, 0, 2, 4}).value(), {.causal = true});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), base::ErrorKind::kMessage);
  EXPECT_EQ(out.error().message(), "The attention keys have no heads to serve 8 query heads");
}

}  // namespace
