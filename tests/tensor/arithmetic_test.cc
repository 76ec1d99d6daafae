// Element-wise and broadcast arithmetic, scalar affine and type conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tensor_testing.h"

namespace {

using namespace tensor_testing;
using tensor::DType;
using ::testing::HasSubstr;

TEST(TensorArithmeticTest, EqualShapeOpsComputeEachValue) {
  Tensor a = f32({1, 2, 3, 4}, {2, 2});
  Tensor b = f32({5, 6, 7, 8}, {2, 2});
  EXPECT_EQ(values(ok(a.add(b))), (std::vector<float>{6, 8, 10, 12}));
  EXPECT_EQ(values(ok(a.sub(b))), (std::vector<float>{-4, -4, -4, -4}));
  EXPECT_EQ(values(ok(a.mul(b))), (std::vector<float>{5, 12, 21, 32}));
  EXPECT_EQ(values(ok(b.div(a))), (std::vector<float>{5, 3, 7.0f / 3.0f, 2}));
  // A transposed operand is combined in its logical order.
  EXPECT_EQ(values(ok(a.add(ok(b.t())))), (std::vector<float>{6, 9, 9, 12}));
  EXPECT_EQ(values(ok(a.neg())), (std::vector<float>{-1, -2, -3, -4}));
  EXPECT_EQ(values(ok(a.sqr())), (std::vector<float>{1, 4, 9, 16}));
  EXPECT_EQ(values(ok(f32({4, 9}, {2}).sqrt())), (std::vector<float>{2, 3}));
  EXPECT_EQ(values(ok(f32({0}, {1}).exp())), (std::vector<float>{1}));
  EXPECT_EQ(values(ok(f32({0, 2}, {2}).sigmoid())),
            (std::vector<float>{0.5f, 1.0f / (1.0f + std::exp(-2.0f))}));
  EXPECT_EQ(values(ok(f32({1.5f}, {1}).sin())), (std::vector<float>{std::sin(1.5f)}));
  EXPECT_EQ(values(ok(f32({1.5f}, {1}).cos())), (std::vector<float>{std::cos(1.5f)}));
}

// Messages name the op and, for shapes, both operands in [d0, d1] form; a u32 operand, or u32
// input to exp, is refused rather than converted.
TEST(TensorArithmeticTest, EqualShapeOpsRejectOtherShapesAndTypes) {
  Tensor a = iota({2, 3});
  EXPECT_THAT(err(a.add(iota({3}))), HasSubstr("add: shape mismatch, lhs [2, 3], rhs [3]"));
  EXPECT_THAT(err(a.mul(iota({3, 2}))), HasSubstr("mul: shape mismatch"));
  EXPECT_THAT(err(a.add(ok(Tensor::zeros({2, 3}, DType::kU32)))),
              HasSubstr("add: expected an f32 tensor, got u32"));
  EXPECT_THAT(err(ok(Tensor::zeros({2}, DType::kU32)).exp()), HasSubstr("exp"));
}

// Shapes align from the right and each pair of sizes must match or one be 1. Example {2, 1, 3}
// with {4, 1}: the second reads as {1, 4, 1}, giving {2, 4, 3}. A rank-0 shape broadcasts to
// anything, and a 0 meeting a 1 gives 0.
TEST(TensorArithmeticTest, BroadcastingIsRightAlignedWithSizeOne) {
  struct Case {
    Shape a, b, out;
  };
  for (const Case& c : std::vector<Case>{
           {{2, 3}, {3}, {2, 3}},
           {{2, 3}, {2, 1}, {2, 3}},
           {{1, 1, 4, 2}, {3, 2, 4, 2}, {3, 2, 4, 2}},
           {{2, 1, 3}, {4, 1}, {2, 4, 3}},
           {{}, {2, 2}, {2, 2}},
           {{0, 3}, {1, 3}, {0, 3}},
       }) {
    Tensor x = iota(c.a), y = iota(c.b);
    Tensor sum = ok(x.broadcast_add(y));
    ASSERT_EQ(sum.sizes(), c.out) << shape_string(c.a) << " + " << shape_string(c.b);
    // Against the explicit broadcast views added element by element.
    EXPECT_EQ(values(sum), values(ok(ok(x.broadcast_as(c.out)).add(ok(y.broadcast_as(c.out))))));
  }
  // Each pair holds a right-aligned size pair with neither being 1: 3 against 2, 2 against 3, and
  // 0 against 2.
  for (const auto& [a, b] :
       std::vector<std::pair<Shape, Shape>>{{{2, 3}, {2}}, {{2, 3}, {3, 3}}, {{0}, {2}}}) {
    EXPECT_THAT(err(iota(a).broadcast_mul(iota(b))),
                HasSubstr("broadcast_mul: cannot broadcast shapes " + shape_string(a) + " and " +
                          shape_string(b)));
  }
}

TEST(TensorArithmeticTest, BroadcastOpsCombineRowsAndColumns) {
  // Subtracting {1, 2, 3} shifts each column; dividing by the {2, 1} column halves the second row,
  // so 4, 5, 6 become 2, 2.5, 3; the {1} operand on the left scales every value.
  Tensor x = f32({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(values(ok(x.broadcast_sub(f32({1, 2, 3}, {3})))),
            (std::vector<float>{0, 0, 0, 3, 3, 3}));
  EXPECT_EQ(values(ok(x.broadcast_div(f32({1, 2}, {2, 1})))),
            (std::vector<float>{1, 2, 3, 2, 2.5f, 3}));
  EXPECT_EQ(values(ok(f32({10}, {1}).broadcast_mul(x))),
            (std::vector<float>{10, 20, 30, 40, 50, 60}));
}

TEST(TensorArithmeticTest, LargeTensorsMatchTheScalarFormula) {
  // Big enough to be split over threads; with broadcast and strided operands.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  const size_t rows = 300, cols = 1031;
  std::vector<float> a(rows * cols), row(cols);
  for (float& v : a) v = dist(rng);
  for (float& v : row) v = dist(rng);
  Tensor ta = f32(a, {rows, cols}), tr = f32(row, {cols});
  std::vector<float> sum = values(ok(ta.broadcast_add(tr)));
  std::vector<float> prod = values(ok(ta.mul(ta)));
  std::vector<float> aff = values(ok(ta.affine(0.1, 0.3)));
  std::vector<float> transposed = values(ok(ok(ok(ta.t()).contiguous()).t()));
  // 300 × 1031 = 309,300 values, each required to equal the scalar f32 expression bit for bit;
  // t(), contiguous(), t() must read back in the original order.
  for (size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(sum[i], a[i] + row[i % cols]) << i;
    ASSERT_EQ(prod[i], a[i] * a[i]) << i;
    ASSERT_EQ(aff[i], a[i] * 0.1f + 0.3f) << i;
    ASSERT_EQ(transposed[i], a[i]) << i;
  }
}

TEST(TensorArithmeticTest, AffineRoundsFactorAndAddendToF32AndTwice) {
  // 1/3 in double differs from 1/3 in f32; the library multiplies by the f32 value.
  const double third = 1.0 / 3.0;
  const float v = 3.0f;
  Tensor t = f32({v}, {1});
  // volatile forces the product into an f32 variable, so it is neither fused with the add nor kept
  // at higher precision.
  volatile float product = v * static_cast<float>(third);     // rounded once ...
  const float expected = product + static_cast<float>(1e-8);  // ... and again after the add
  EXPECT_EQ(ok(ok(t.affine(third, 1e-8)).to_scalar_f32()), expected);
  // On u32 input the result stays u32: 2 * 3 + 1 = 7 and 5 * 3 + 1 = 16.
  EXPECT_EQ(ok(ok(ok(Tensor::from_u32({2, 5}, {2})).affine(3.0, 1.0)).to_vec_u32()),
            (std::vector<uint32_t>{7, 16}));
}

// Converting to the dtype it already has must return a tensor sharing the same storage.
TEST(TensorArithmeticTest, DtypeConversion) {
  Tensor t = f32({1.9f, -3.0f, std::nanf(""), 5e9f, 0.0f}, {5});
  EXPECT_EQ(ok(t.to_dtype(DType::kF32)).storage(), t.storage());
  // Truncates toward zero (1.9 → 1), sends -3 and NaN to 0 and saturates 5e9 at 4294967295.
  Tensor u = ok(t.to_dtype(DType::kU32));
  EXPECT_EQ(ok(u.to_vec_u32()),
            (std::vector<uint32_t>{1, 0, 0, std::numeric_limits<uint32_t>::max(), 0}));
  // 4294967295 has no f32 form; the nearest f32 is 4294967296.
  EXPECT_EQ(values(ok(u.to_dtype(DType::kF32))), (std::vector<float>{1, 0, 0, 4294967296.0f, 0}));
}

}  // namespace
