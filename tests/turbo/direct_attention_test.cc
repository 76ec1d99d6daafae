// The direct attention kernel (few queries) against the scalar reference and the products
// path, the build of every kernel set this processor runs against the reference, on cache
// views, with results that do not depend on the thread count or on the other queries of a
// call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <vector>

#include "kernels/kernel_testing.h"
#include "platform/workers/workers.h"
#include "quenvale_turbo/attention.h"
#include "quenvale_turbo/turbo_state.h"
#include "support/kernel_sets.h"
#include "support/qvl_writer.h"
#include "support/reference_model.h"
#include "turbo/attention_layouts.h"

namespace {

using tensor::Tensor;
using turbo::AttentionConfig;

using qvl_testing::random_values;  // uniform in [-1, 1) from a fixed seed

using attention_testing::head_major;
using attention_testing::pos_major;

struct Shape {
  size_t heads, kv_heads, q_len, kv_len, head_dim;
  bool causal;
};

class DirectAttention : public ::testing::TestWithParam<Shape> {};

// The direct kernel of every kernel set this processor runs, on every shape.
class DirectKernels
    : public ::testing::TestWithParam<std::tuple<const kernels::KernelSet*, Shape>> {};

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

const Shape kShapes[] = {
    {4, 4, 1, 9, 8, true},        // as many key/value heads as heads
    {8, 4, 1, 33, 64, true},      // grouped 8:4, a decode step
    {32, 4, 1, 70, 64, true},     // grouped 32:4
    {32, 4, 1, 300, 64, true},    // enough work to spread over threads
    {8, 4, 5, 5, 16, true},       // causal mask
    {32, 4, 3, 3, 64, true},      // causal mask, grouped 32:4
    {8, 8, 64, 64, 5, true},      // many queries, causal
    {32, 4, 150, 150, 64, true},  // a prompt pass, causal, grouped 32:4
    {4, 2, 512, 512, 8, true},    // the most queries taken directly
    {4, 2, 1, 1, 8, true},        // one cached position
    {8, 4, 1, 12, 1, true},       // head_dim 1
    {8, 4, 4, 4, 13, true},       // odd head_dim, causal
    {6, 3, 3, 7, 11, false},      // more keys than queries, no mask
    {2, 1, 2, 2, 9, false},       // two queries, no mask
    {32, 4, 1, 2048, 64, true},   // a long cache: sixteen whole blocks
    {32, 4, 1, 2047, 64, true},   // a long cache ending in a partial block
    {32, 4, 1, 129, 64, true},    // one position past a block
    {8, 8, 1, 128, 8, true},      // exactly one block; the small model's heads
    {12, 4, 1, 1000, 32, true},   // a group of three rows, head_dim 32
    {16, 4, 1, 257, 16, true},    // head_dim 16 past two blocks
    {8, 2, 5, 300, 20, false},    // several queries over blocks, head_dim with a tail
};

INSTANTIATE_TEST_SUITE_P(Shapes, DirectAttention, ::testing::ValuesIn(kShapes));

TEST_P(DirectKernels, MatchTheReference) {
  const auto [set, c] = GetParam();
  const kernels::testing::ScopedKernelSet use(*set);
  const auto q = random_values(c.heads * c.q_len * c.head_dim, 21);
  const auto k = random_values(c.kv_heads * c.kv_len * c.head_dim, 22);
  const auto v = random_values(c.kv_heads * c.kv_len * c.head_dim, 23);
  const AttentionConfig config{.causal = c.causal};
  auto out = turbo::turbo_attention(head_major(q, c.heads, c.q_len, c.head_dim),
                                    head_major(k, c.kv_heads, c.kv_len, c.head_dim),
                                    head_major(v, c.kv_heads, c.kv_len, c.head_dim), config);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const double scale = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(c.head_dim)));
  const auto expected = reference::attention(pos_major(q, c.heads, c.q_len, c.head_dim),
                                             pos_major(k, c.kv_heads, c.kv_len, c.head_dim),
                                             pos_major(v, c.kv_heads, c.kv_len, c.head_dim),
                                             c.heads, c.kv_heads, c.head_dim, scale, c.causal);
  EXPECT_THAT(pos_major(out->to_vec_f32().value(), c.heads, c.q_len, c.head_dim),
              ::testing::Pointwise(::testing::FloatNear(1e-5f), expected));
}

INSTANTIATE_TEST_SUITE_P(Builds, DirectKernels,
                         ::testing::Combine(kernel_sets::runnable(), ::testing::ValuesIn(kShapes)));

// Sharp scores: one key far above the rest in a late block, and keys far below (their
// weights underflow) must leave the other blocks' weights exactly 0 and the output equal
// to that key's value.
TEST(DirectAttention, OneDominantKeyInALateBlockWins) {
  const size_t len = 700, dim = 16;
  std::vector<float> k(len * dim, 0.0f), v = random_values(len * dim, 5);
  for (size_t d = 0; d < dim; ++d) k[500 * dim + d] = 100.0f;
  for (size_t d = 0; d < dim; ++d) k[20 * dim + d] = -100.0f;
  const std::vector<float> q(dim, 1.0f);
  for (const kernels::KernelSet* set : kernels::testing::runnable_sets()) {
    const kernels::testing::ScopedKernelSet use(*set);
    const auto out = turbo::turbo_attention(head_major(q, 1, 1, dim), head_major(k, 1, len, dim),
                                            head_major(v, 1, len, dim), {.causal = true});
    const std::vector<float> want(v.begin() + 500 * dim, v.begin() + 501 * dim);
    EXPECT_EQ(out.value().to_vec_f32().value(), want);
  }
}

// A causal call's row i is the same, bit for bit, as query i asked alone against keys
// 0..i (the prompt pass and later steps agree).
TEST(DirectAttention, CausalRowsEqualSingleQueries) {
  const size_t heads = 8, kv_heads = 2, n = 40, dim = 64;
  const auto q = random_values(heads * n * dim, 31);
  const auto k = random_values(kv_heads * n * dim, 32);
  const auto v = random_values(kv_heads * n * dim, 33);
  const Tensor tk = head_major(k, kv_heads, n, dim), tv = head_major(v, kv_heads, n, dim);
  const std::vector<float> all =
      turbo::turbo_attention(head_major(q, heads, n, dim), tk, tv, {.causal = true})
          .value()
          .to_vec_f32()
          .value();
  for (const size_t i : {size_t{0}, size_t{7}, size_t{8}, size_t{39}}) {
    std::vector<float> qi;
    for (size_t h = 0; h < heads; ++h)
      qi.insert(qi.end(), q.begin() + (h * n + i) * dim, q.begin() + (h * n + i + 1) * dim);
    const Tensor ki = tk.narrow(2, 0, i + 1).value(), vi = tv.narrow(2, 0, i + 1).value();
    const std::vector<float> one =
        turbo::turbo_attention(head_major(qi, heads, 1, dim), ki, vi, {.causal = true})
            .value()
            .to_vec_f32()
            .value();
    for (size_t h = 0; h < heads; ++h)
      EXPECT_TRUE(std::equal(one.begin() + h * dim, one.begin() + (h + 1) * dim,
                             all.begin() + (h * n + i) * dim))
          << "head " << h << ", query " << i;
  }
}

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

class DirectAttentionOnEachSet : public kernel_sets::OnEachSet {};

TEST_P(DirectAttentionOnEachSet, ValuesDoNotDependOnTheThreadCount) {
  struct Case {
    size_t q_len, kv_len;
  };
  for (const Case c :
       {Case{1, 512}, Case{1, 2048}, Case{1, 1999}, Case{8, 8}, Case{3, 200}, Case{150, 150}}) {
    const Tensor q = head_major(random_values(32 * c.q_len * 64, 1), 32, c.q_len, 64);
    const Tensor k = head_major(random_values(4 * c.kv_len * 64, 2), 4, c.kv_len, 64);
    const Tensor v = head_major(random_values(4 * c.kv_len * 64, 3), 4, c.kv_len, 64);
    const AttentionConfig config{.causal = c.q_len == c.kv_len};
    workers::set_thread_count(1);
    const auto one = turbo::turbo_attention(q, k, v, config).value().to_vec_f32().value();
    workers::set_thread_count(4);
    const auto four = turbo::turbo_attention(q, k, v, config).value().to_vec_f32().value();
    // Eight threads cut a single query's few row groups into their blocks.
    workers::set_thread_count(8);
    const auto eight = turbo::turbo_attention(q, k, v, config).value().to_vec_f32().value();
    workers::set_thread_count(0);
    EXPECT_EQ(one, four) << "q_len " << c.q_len << ", kv_len " << c.kv_len;
    EXPECT_EQ(one, eight) << "q_len " << c.q_len << ", kv_len " << c.kv_len;
  }
}

QV_ON_EACH_KERNEL_SET(DirectAttentionOnEachSet);

}  // namespace
