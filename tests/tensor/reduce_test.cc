// Sums, maxima, means, argmax and softmax.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tensor_testing.h"

namespace {

using namespace tensor_testing;
using ::testing::HasSubstr;

TEST(TensorReduceTest, ReductionsKeepTheReducedDimension) {
  Tensor t = iota({2, 3, 2});
  struct Case {
    int64_t dim;
    Shape shape;
    std::vector<float> sum, max, mean;
  };
  // t is iota [2, 3, 2]. Over dim 0, element j is paired with j + 6 (0+6 = 6); over dim 1, [0, 2,
  // 4] sums to 6; over dim -1, the mean of 0 and 1 is 0.5.
  for (const Case& c : std::vector<Case>{
           {0, {1, 3, 2}, {6, 8, 10, 12, 14, 16}, {6, 7, 8, 9, 10, 11}, {3, 4, 5, 6, 7, 8}},
           {1, {2, 1, 2}, {6, 9, 24, 27}, {4, 5, 10, 11}, {2, 3, 8, 9}},
           {-1,
            {2, 3, 1},
            {1, 5, 9, 13, 17, 21},
            {1, 3, 5, 7, 9, 11},
            {0.5f, 2.5f, 4.5f, 6.5f, 8.5f, 10.5f}},
       }) {
    Tensor s = ok(t.sum_keepdim(c.dim));
    EXPECT_EQ(s.sizes(), c.shape) << c.dim;
    EXPECT_EQ(values(s), c.sum) << c.dim;
    EXPECT_EQ(values(ok(t.max_keepdim(c.dim))), c.max) << c.dim;
    EXPECT_EQ(values(ok(t.mean_keepdim(c.dim))), c.mean) << c.dim;
    // A transposed view reduces in its logical order.
    EXPECT_EQ(values(ok(ok(ok(t.transpose(0, 2))
                               .sum_keepdim(c.dim == 0   ? 2
                                            : c.dim == 1 ? 1
                                                         : 0))
                            .transpose(0, 2))),
              c.sum);
  }
  EXPECT_THAT(err(t.sum_keepdim(3)), HasSubstr("sum_keepdim: dimension 3 out of range"));
  // A rank-0 tensor has no dimensions, so even -1 is out of range.
  EXPECT_THAT(err(f32({1}, {}).sum_keepdim(-1)), HasSubstr("out of range for shape []"));
  // The maximum of an empty dimension has no value, so it is an error, whereas the sum of an empty
  // dimension is 0.
  EXPECT_THAT(err(iota({2, 0}).max_keepdim(1)),
              HasSubstr("max_keepdim: dimension 1 of shape [2, 0] is empty"));
  EXPECT_EQ(values(ok(iota({2, 0}).sum_keepdim(1))), (std::vector<float>{0, 0}));
}

TEST(TensorReduceTest, SumAccumulatesSequentiallyInF32) {
  // 1e8 + 1 + 1 ... in f32 order loses every 1; a wider or reordered sum would not.
  std::vector<float> v(1000, 1.0f);
  // Floats near 1e8 are spaced 8 apart, so each added 1 falls below half a spacing and rounds
  // away.
  v[0] = 1e8f;
  float expected = 0.0f;
  for (float x : v) expected += x;
  EXPECT_EQ(ok(ok(f32(v, {1, 1000}).sum_keepdim(1)).to_scalar_f32()), expected);
  EXPECT_EQ(expected, 1e8f);
}

TEST(TensorReduceTest, ArgmaxTakesTheLowestIndexAmongEqualMaxima) {
  Tensor t = f32({1, 5, 5, 2,  //
                  7, 7, 7, 7,  //
                  -1, -3, -1, -2},
                 {3, 4});
  // Row maxima are 5 (first at index 1), 7 (index 0) and -1 (index 0, ahead of index 2).
  Tensor a = ok(t.argmax_last());
  EXPECT_EQ(a.dtype(), tensor::DType::kU32);
  EXPECT_EQ(a.sizes(), (Shape{3}));
  EXPECT_EQ(ok(a.to_vec_u32()), (std::vector<uint32_t>{1, 0, 0}));
  // A long row split over threads still gives the first of two equal maxima.
  std::vector<float> logits(152064, 0.0f);
  logits[100000] = 3.0f;
  logits[150000] = 3.0f;
  EXPECT_EQ(ok(ok(f32(logits, {1, 152064}).argmax_last()).to_vec_u32()),
            (std::vector<uint32_t>{100000}));
  // A 1-D input reduces to a rank-0 result holding one index.
  EXPECT_EQ(ok(ok(f32({4, 9}, {2}).argmax_last()).to_scalar_u32()), 1u);
  EXPECT_THAT(err(f32({1}, {}).argmax_last()), HasSubstr("argmax_last"));
  EXPECT_THAT(err(iota({2, 0}).argmax_last()), HasSubstr("[2, 0]"));
}

TEST(TensorReduceTest, SoftmaxRowsSumToOneEvenWithLargeValues) {
  Tensor t = f32({1000, 1001, 1002,  //
                  -1e30f, 0, 1e30f,  //
                  5, 5, 5},
                 {3, 3});
  std::vector<float> s = values(ok(t.softmax_last()));
  for (size_t r = 0; r < 3; ++r) {
    float sum = 0;
    for (size_t c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(s[r * 3 + c]));
      sum += s[r * 3 + c];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << r;
  }
  // Subtracting the row maximum 1002 leaves exponents 0, -1 and -2, so no exp overflows.
  EXPECT_NEAR(s[2], 1.0f / (1.0f + std::exp(-1.0f) + std::exp(-2.0f)), 1e-6f);
  // With the maximum 1e30 subtracted, the other entries' exponents underflow to 0, leaving exactly
  // 1.
  EXPECT_EQ(s[5], 1.0f);
  EXPECT_FLOAT_EQ(s[6], 1.0f / 3.0f);
  // The causal mask's -1e9 entries vanish.
  std::vector<float> masked = values(ok(f32({0.5f, -1e9f, 0.25f, 0.75f}, {2, 2}).softmax_last()));
  // exp(-1e9 - 0.5) underflows to 0, so the masked entry gets exactly 0 and the other exactly 1.
  EXPECT_EQ(masked[0], 1.0f);
  EXPECT_EQ(masked[1], 0.0f);
}

TEST(TensorReduceTest, SoftmaxOfManyRowsMatchesTheFormula) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 10.0f);
  const size_t rows = 512, n = 257;
  std::vector<float> v(rows * n);
  for (float& x : v) x = dist(rng);
  Tensor t = ok(f32(v, {rows, n}).t());  // strided input: softmax over the logical rows
  std::vector<float> s = values(ok(ok(t.t()).softmax_last()));
  for (size_t r = 0; r < rows; ++r) {
    const float* x = &v[r * n];
    float m = x[0];
    for (size_t k = 1; k < n; ++k) m = std::max(m, x[k]);
    float sum = 0;
    for (size_t k = 0; k < n; ++k) sum += std::exp(x[k] - m);
    for (size_t k = 0; k < n; ++k)
      ASSERT_EQ(s[r * n + k], std::exp(x[k] - m) / sum) << r << "," << k;
  }
}

}  // namespace
