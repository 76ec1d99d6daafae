// The direct attention kernel (few queries) against the scalar reference and the products
// path, on cache views, and with results that do not depend on the thread count.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "platform/workers/workers.h"
#include "quenvale_turbo/attention.h"
#include "quenvale_turbo/turbo_state.h"
#include "support/reference_model.h"

namespace {

using tensor::Tensor;
using turbo::AttentionConfig;

std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> out(n);
  for (float& f : out) f = dist(rng);
  return out;
}

// (1, heads, len, dim) tensors and the reference's position-major rows of the same values.
Tensor head_major(const std::vector<float>& values, size_t heads, size_t len, size_t dim) {
  return Tensor::from_f32(values, {1, heads, len, dim}).value();
}

std::vector<float> pos_major(const std::vector<float>& hm, size_t heads, size_t len, size_t dim) {
  std::vector<float> out(hm.size());
  for (size_t h = 0; h < heads; ++h)
    for (size_t p = 0; p < len; ++p)
      for (size_t d = 0; d < dim; ++d) out[(p * heads + h) * dim + d] = hm[(h * len + p) * dim + d];
  return out;
}

struct Shape {
  size_t heads, kv_heads, q_len, kv_len, head_dim;
  bool causal;
};

class DirectAttention : public ::testing::TestWithParam<Shape> {};

TEST_P(DirectAttention, MatchesTheReferenceAndTheProducts) {
  const Shape c = GetParam();
  const auto q = random_values(c.heads * c.q_len * c.head_dim, 11);
  const auto k = random_values(c.kv_heads * c.kv_len * c.head_dim, 12);
  const auto v = random_values(c.kv_heads * c.kv_len * c.head_dim, 13);
  const Tensor tq = head_major(q, c.heads, c.q_len, c.head_dim);
  const Tensor tk = head_major(k, c.kv_heads, c.kv_len, c.head_dim);
  const Tensor tv = head_major(v, c.kv_heads, c.kv_len, c.head_dim);
  const AttentionConfig config{.causal = c.causal};

  auto out = turbo::turbo_attention(tq, tk, tv, config);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->sizes(), (tensor::Shape{1, c.heads, c.q_len, c.head_dim}));
  const std::vector<float> got = out->to_vec_f32().value();

  const double scale = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(c.head_dim)));
  const auto expected = reference::attention(pos_major(q, c.heads, c.q_len, c.head_dim),
                                             pos_major(k, c.kv_heads, c.kv_len, c.head_dim),
                                             pos_major(v, c.kv_heads, c.kv_len, c.head_dim),
                                             c.heads, c.kv_heads, c.head_dim, scale, c.causal);
  EXPECT_THAT(pos_major(got, c.heads, c.q_len, c.head_dim),
              ::testing::Pointwise(::testing::FloatNear(1e-5f), expected));

  const auto products = turbo::turbo_attention_products(tq, tk, tv, config).value();
  EXPECT_THAT(got,
              ::testing::Pointwise(::testing::FloatNear(1e-5f), products.to_vec_f32().value()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DirectAttention,
    ::testing::Values(Shape{4, 4, 1, 9, 8, true},      // as many key/value heads as heads
                      Shape{8, 4, 1, 33, 64, true},    // grouped 8:4, a decode step
                      Shape{32, 4, 1, 70, 64, true},   // grouped 32:4
                      Shape{32, 4, 1, 300, 64, true},  // enough work to spread over threads
                      Shape{8, 4, 5, 5, 16, true},     // causal mask
                      Shape{32, 4, 3, 3, 64, true},    // causal mask, grouped 32:4
                      Shape{8, 8, 64, 64, 5, true},    // the most queries taken directly
                      Shape{4, 2, 1, 1, 8, true},      // one cached position
                      Shape{8, 4, 1, 12, 1, true},     // head_dim 1
                      Shape{8, 4, 4, 4, 13, true},     // odd head_dim, causal
                      Shape{6, 3, 3, 7, 11, false},    // more keys than queries, no mask
                      Shape{2, 1, 2, 2, 9, false}));   // two queries, no mask

// Cache views (narrowed buffers) read in place give the same values as contiguous copies.
TEST(DirectAttention, ReadsCacheViewsInPlace) {
  turbo::KvCache cache;
  for (size_t step = 0; step < 6; ++step) {
    const size_t len = step == 0 ? 5 : 1;
    ASSERT_TRUE(cache
                    .append(head_major(random_values(4 * len * 16, 20 + step), 4, len, 16),
                            head_major(random_values(4 * len * 16, 40 + step), 4, len, 16))
                    .has_value());
  }
  ASSERT_FALSE(cache.k->is_contiguous());
  const Tensor q = head_major(random_values(8 * 16, 7), 8, 1, 16);
  const Tensor kc = cache.k->contiguous().value(), vc = cache.v->contiguous().value();
  const auto in_place = turbo::turbo_attention(q, *cache.k, *cache.v, {.causal = true}).value();
  const auto copied = turbo::turbo_attention(q, kc, vc, {.causal = true}).value();
  EXPECT_EQ(in_place.to_vec_f32().value(), copied.to_vec_f32().value());
}

TEST(DirectAttention, ValuesDoNotDependOnTheThreadCount) {
  struct Case {
    size_t q_len, kv_len;
  };
  for (const Case c : {Case{1, 512}, Case{8, 8}, Case{3, 200}}) {
    const Tensor q = head_major(random_values(32 * c.q_len * 64, 1), 32, c.q_len, 64);
    const Tensor k = head_major(random_values(4 * c.kv_len * 64, 2), 4, c.kv_len, 64);
    const Tensor v = head_major(random_values(4 * c.kv_len * 64, 3), 4, c.kv_len, 64);
    const AttentionConfig config{.causal = c.q_len == c.kv_len};
    workers::set_thread_count(1);
    const auto one = turbo::turbo_attention(q, k, v, config).value().to_vec_f32().value();
    workers::set_thread_count(4);
    const auto four = turbo::turbo_attention(q, k, v, config).value().to_vec_f32().value();
    workers::set_thread_count(0);
    EXPECT_EQ(one, four) << "q_len " << c.q_len << ", kv_len " << c.kv_len;
  }
}

}  // namespace
