// The tiled attention kernel (more queries than the direct kernel takes): the build of every
// kernel set this processor runs against the scalar reference on a table of shapes, results
// that do not depend on the thread count, causal rows equal to single queries, and transposed
// views read in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/kernel_testing.h"
#include "platform/workers/workers.h"
#include "quenvale_turbo/attention.h"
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

// Lengths fall off the key blocks (128 positions) and the query tiles (64 rows).
const Shape kShapes[] = {
    {1, 1, 513, 513, 64, true},   // one query past the direct kernel
    {16, 2, 600, 600, 64, true},  // grouped 8:1, the TinyLlama head width
    {8, 4, 1000, 1000, 8, true},  // the shipped model's heads
    {2, 2, 5000, 5000, 3, true},  // a long pass, odd width below a vector
    {16, 2, 700, 700, 1, true},   // head_dim 1
    {6, 2, 777, 777, 33, true},   // grouped 3:1, odd width past two vectors
    {2, 1, 600, 600, 256, true},  // the widest head
    {3, 3, 520, 520, 17, true},   // odd width, one query head per key/value head
    {8, 1, 1030, 1030, 7, true},  // grouped 8:1, odd width
    {4, 2, 640, 640, 128, true},  // whole tiles and blocks
    {4, 2, 600, 900, 20, false},  // no mask, more keys than queries
    {4, 4, 530, 130, 16, false},  // no mask, fewer keys than queries
};

struct Inputs {
  std::vector<float> q, k, v;
  Tensor tq, tk, tv;
  explicit Inputs(const Shape& c, uint32_t seed)
      : q(random_values(c.heads * c.q_len * c.head_dim, seed)),
        k(random_values(c.kv_heads * c.kv_len * c.head_dim, seed + 1)),
        v(random_values(c.kv_heads * c.kv_len * c.head_dim, seed + 2)),
        tq(head_major(q, c.heads, c.q_len, c.head_dim)),
        tk(head_major(k, c.kv_heads, c.kv_len, c.head_dim)),
        tv(head_major(v, c.kv_heads, c.kv_len, c.head_dim)) {}
};

// The reference of each shape, computed once for all builds.
const std::vector<float>& reference_of(size_t index) {
  static std::map<size_t, std::vector<float>> done;
  auto [at, fresh] = done.try_emplace(index);
  if (fresh) {
    const Shape& c = kShapes[index];
    const Inputs in(c, 7);
    const double scale = 1.0 / std::sqrt(static_cast<double>(static_cast<float>(c.head_dim)));
    at->second = reference::attention(pos_major(in.q, c.heads, c.q_len, c.head_dim),
                                      pos_major(in.k, c.kv_heads, c.kv_len, c.head_dim),
                                      pos_major(in.v, c.kv_heads, c.kv_len, c.head_dim), c.heads,
                                      c.kv_heads, c.head_dim, scale, c.causal);
  }
  return at->second;
}

// The tiled kernel of every kernel set this processor runs, on every shape.
class TiledKernels
    : public ::testing::TestWithParam<std::tuple<const kernels::KernelSet*, size_t>> {};

TEST_P(TiledKernels, MatchTheReference) {
  const auto [set, index] = GetParam();
  const kernels::testing::ScopedKernelSet use(*set);
  const Shape& c = kShapes[index];
  const Inputs in(c, 7);
  auto out = turbo::turbo_attention(in.tq, in.tk, in.tv, {.causal = c.causal});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->sizes(), (tensor::Shape{1, c.heads, c.q_len, c.head_dim}));
  EXPECT_THAT(pos_major(out->to_vec_f32().value(), c.heads, c.q_len, c.head_dim),
              ::testing::Pointwise(::testing::FloatNear(1e-5f), reference_of(index)));
}

// Named set_shape, e.g. avx2_3.
struct SetAndShape {
  std::string operator()(const ::testing::TestParamInfo<TiledKernels::ParamType>& p) const {
    return std::string(std::get<0>(p.param)->name) + "_" + std::to_string(std::get<1>(p.param));
  }
};

INSTANTIATE_TEST_SUITE_P(Builds, TiledKernels,
                         ::testing::Combine(kernel_sets::runnable(),
                                            ::testing::Range(size_t{0}, std::size(kShapes))),
                         SetAndShape());

class TiledAttentionOnEachSet : public kernel_sets::OnEachSet {};

// Sharp scores: one key far above the rest in a late block wins exactly, for every query
// that sees it; the blocks of keys far below contribute exactly 0.
TEST_P(TiledAttentionOnEachSet, OneDominantKeyInALateBlockWins) {
  const size_t len = 700, dim = 16;
  std::vector<float> k(len * dim, 0.0f), v = random_values(len * dim, 5);
  for (size_t d = 0; d < dim; ++d) k[500 * dim + d] = 100.0f;
  for (size_t d = 0; d < dim; ++d) k[20 * dim + d] = -100.0f;
  const std::vector<float> q(len * dim, 1.0f);
  const std::vector<float> out =
      turbo::turbo_attention(head_major(q, 1, len, dim), head_major(k, 1, len, dim),
                             head_major(v, 1, len, dim), {.causal = true})
          .value()
          .to_vec_f32()
          .value();
  for (const size_t i : {size_t{500}, size_t{501}, size_t{699}})
    EXPECT_TRUE(
        std::equal(out.begin() + i * dim, out.begin() + (i + 1) * dim, v.begin() + 500 * dim))
        << "query " << i;
}

// A causal call's row i is the same, bit for bit, as query i asked alone against keys
// 0..i (the direct kernel's answer): prompt passes of any length agree with later steps,
// also for head widths that end in a partial vector (the last case stays on the direct
// kernel, whose rows then depend on no other row either).
TEST_P(TiledAttentionOnEachSet, CausalRowsEqualSingleQueries) {
  struct Case {
    size_t heads, kv_heads, n, dim;
  };
  for (const Case c :
       {Case{8, 1, 1100, 64}, Case{8, 4, 600, 8}, Case{4, 2, 530, 13}, Case{8, 4, 300, 8}}) {
    const Inputs in({c.heads, c.kv_heads, c.n, c.n, c.dim, true}, 31);
    const std::vector<float> all =
        turbo::turbo_attention(in.tq, in.tk, in.tv, {.causal = true}).value().to_vec_f32().value();
    for (const size_t i : {size_t{0}, size_t{127}, size_t{128}, size_t{517}, c.n - 1}) {
      if (i >= c.n) continue;
      std::vector<float> qi;
      for (size_t h = 0; h < c.heads; ++h)
        qi.insert(qi.end(), in.q.begin() + (h * c.n + i) * c.dim,
                  in.q.begin() + (h * c.n + i + 1) * c.dim);
      const std::vector<float> one =
          turbo::turbo_attention(head_major(qi, c.heads, 1, c.dim),
                                 in.tk.narrow(2, 0, i + 1).value(),
                                 in.tv.narrow(2, 0, i + 1).value(), {.causal = true})
              .value()
              .to_vec_f32()
              .value();
      for (size_t h = 0; h < c.heads; ++h)
        EXPECT_TRUE(std::equal(one.begin() + h * c.dim, one.begin() + (h + 1) * c.dim,
                               all.begin() + (h * c.n + i) * c.dim))
            << "dim " << c.dim << ", head " << h << ", query " << i;
    }
  }
}

TEST_P(TiledAttentionOnEachSet, ValuesDoNotDependOnTheThreadCount) {
  for (const Shape c : {Shape{32, 4, 1030, 1030, 64, true}, Shape{8, 4, 700, 700, 8, true},
                        Shape{4, 2, 600, 300, 20, false}}) {
    const Inputs in(c, 3);
    const AttentionConfig config{.causal = c.causal};
    workers::set_thread_count(1);
    const auto one = turbo::turbo_attention(in.tq, in.tk, in.tv, config).value().to_vec_f32();
    workers::set_thread_count(5);
    const auto five = turbo::turbo_attention(in.tq, in.tk, in.tv, config).value().to_vec_f32();
    workers::set_thread_count(0);
    EXPECT_EQ(one.value(), five.value()) << "q_len " << c.q_len << ", dim " << c.head_dim;
  }
}

QV_ON_EACH_KERNEL_SET(TiledAttentionOnEachSet);

// The ghost path's operands: (b, s, heads, dim) buffers seen as (b, heads, s, dim), read in
// place with the same values as contiguous copies.
TEST(TiledAttention, ReadsTransposedViewsInPlace) {
  const size_t n = 600, heads = 8, kv_heads = 2, dim = 16;
  auto view = [&](size_t h, uint32_t seed) {
    return Tensor::from_f32(random_values(n * h * dim, seed), {1, n, h, dim})
        .value()
        .transpose(1, 2)
        .value();
  };
  const Tensor q = view(heads, 1), k = view(kv_heads, 2), v = view(kv_heads, 3);
  ASSERT_FALSE(q.is_contiguous());
  const auto in_place = turbo::turbo_attention(q, k, v, {.causal = true}).value();
  const auto copied = turbo::turbo_attention(q.contiguous().value(), k.contiguous().value(),
                                             v.contiguous().value(), {.causal = true})
                          .value();
  EXPECT_EQ(in_place.to_vec_f32().value(), copied.to_vec_f32().value());
}

}  // namespace
