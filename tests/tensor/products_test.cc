// Matrix products against a plain triple loop, and the embedding lookup.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

#include "platform/workers/workers.h"
#include "tensor_testing.h"

namespace {

using namespace tensor_testing;
using ::testing::HasSubstr;

std::vector<float> random_values(size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// out[b, i, j] = sum_k a[b, i, k] * b[b, k, j] in double, on row-major values.
std::vector<double> reference(const std::vector<float>& a, const std::vector<float>& b,
                              size_t batch, size_t m, size_t k, size_t n) {
  std::vector<double> out(batch * m * n, 0.0);
  for (size_t e = 0; e < batch; ++e)
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) {
        double s = 0;
        for (size_t q = 0; q < k; ++q)
          s += double(a[(e * m + i) * k + q]) * double(b[(e * k + q) * n + j]);
        out[(e * m + i) * n + j] = s;
      }
  return out;
}

// A tensor with the given logical values (batch, rows, cols), stored transposed when
// `transposed` (a view whose last two strides are swapped).
Tensor operand(const std::vector<float>& logical, size_t batch, size_t rows, size_t cols,
               bool transposed) {
  if (!transposed) return f32(logical, {batch, rows, cols});
  std::vector<float> stored(logical.size());
  for (size_t e = 0; e < batch; ++e)
    for (size_t r = 0; r < rows; ++r)
      for (size_t c = 0; c < cols; ++c)
        stored[(e * cols + c) * rows + r] = logical[(e * rows + r) * cols + c];
  return ok(f32(stored, {batch, cols, rows}).transpose(1, 2));
}

TEST(TensorProductsTest, MatmulMatchesTripleLoopOverLayouts) {
  std::mt19937 rng(11);
  struct Case {
    size_t batch, m, k, n;
  };
  const Case cases[] = {
      {1, 1, 64, 33},
      {1, 17, 64, 1},
      {3, 5, 7, 9},
      {2, 1, 300, 40},
      {4, 33, 1, 12},
      {1, 1, 1, 1},
      {2, 40, 50, 1},
      {8, 16, 8, 16},
      // Large enough to be split into slabs over the threads: by columns, by rows, with a
      // last slab of one column or one row, and matrix-vector products split both ways.
      {1, 64, 256, 300},
      {1, 300, 256, 33},
      {1, 20, 4096, 33},
      {1, 33, 4096, 20},
      {1, 20, 1000, 401},
      {1, 401, 1000, 20},
      {1, 1, 4096, 600},
      {1, 600, 4096, 1}};
  for (const Case& c : cases) {
    std::vector<float> a = random_values(c.batch * c.m * c.k, rng),
                       b = random_values(c.batch * c.k * c.n, rng);
    std::vector<double> want = reference(a, b, c.batch, c.m, c.k, c.n);
    for (int layout = 0; layout < 4; ++layout) {
      const bool ta = layout & 1, tb = layout & 2;
      Tensor out = ok(operand(a, c.batch, c.m, c.k, ta).matmul(operand(b, c.batch, c.k, c.n, tb)));
      ASSERT_EQ(out.sizes(), (Shape{c.batch, c.m, c.n}));
      std::vector<float> got = values(out);
      for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], 1e-4) << c.batch << "x" << c.m << "x" << c.k << "x" << c.n
                                           << " layout " << layout << " at " << i;
    }
  }
}

// Products cut into slabs give the same bits at every thread count: many rows, few rows of
// many columns, matrix-vector products, transposed operands, and batches with fewer and
// more entries than threads, in odd sizes.
TEST(TensorProductsTest, MatmulIsBitIdenticalAtEveryThreadCount) {
  std::mt19937 rng(23);
  struct Case {
    size_t batch, m, k, n;
    int layout;  // bit 0: lhs stored transposed, bit 1: rhs stored transposed
  };
  const Case cases[] = {
      {1, 1003, 256, 37, 0}, {1, 1003, 256, 37, 1}, {1, 7, 512, 1001, 2},  {1, 147, 300, 515, 2},
      {1, 147, 300, 515, 3}, {1, 1, 1000, 3001, 2}, {1, 1, 1000, 3001, 0}, {1, 2001, 1500, 1, 1},
      {3, 301, 64, 299, 0},  {3, 301, 64, 299, 2},  {5, 333, 96, 17, 1},   {2, 513, 64, 515, 0},
      {12, 128, 64, 129, 2}, {40, 65, 33, 97, 0},   {1, 401, 1000, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.batch << "x" << c.m << "x" << c.k << "x" << c.n << " layout " << c.layout);
    const std::vector<float> a = random_values(c.batch * c.m * c.k, rng),
                             b = random_values(c.batch * c.k * c.n, rng);
    const Tensor lhs = operand(a, c.batch, c.m, c.k, c.layout & 1),
                 rhs = operand(b, c.batch, c.k, c.n, c.layout & 2);
    workers::set_thread_count(1);
    const std::vector<float> want = values(ok(lhs.matmul(rhs)));
    for (int threads : {2, 3, 5, 8}) {
      workers::set_thread_count(threads);
      const std::vector<float> got = values(ok(lhs.matmul(rhs)));
      ASSERT_EQ(got.size(), want.size());
      size_t differ = 0;
      for (size_t i = 0; i < got.size(); ++i)
        differ += std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i]);
      EXPECT_EQ(differ, 0u) << "of " << got.size() << " values at " << threads << " threads";
    }
  }
  workers::set_thread_count(0);
}

TEST(TensorProductsTest, MatmulTakesViewsOfWeightsAndStridedBatches) {
  std::mt19937 rng(5);
  // x (m, in) times w.t() for w (out, in): the projection of a layer.
  std::vector<float> x = random_values(3 * 8, rng), w = random_values(5 * 8, rng);
  Tensor tw = f32(w, {5, 8});
  Tensor y = ok(f32(x, {3, 8}).matmul(ok(tw.t())));
  std::vector<float> wt(8 * 5);
  for (size_t o = 0; o < 5; ++o)
    for (size_t i = 0; i < 8; ++i) wt[i * 5 + o] = w[o * 8 + i];
  std::vector<double> want = reference(x, wt, 1, 3, 8, 5);
  std::vector<float> got = values(y);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5);
  // Operands narrowed from larger tensors, with heads as a transposed batch dimension.
  Tensor q = ok(ok(iota({1, 4, 2, 6}).transpose(1, 2)).narrow(3, 1, 3));  // (1, 2, 4, 3)
  Tensor k = ok(iota({1, 2, 3, 4}).narrow(3, 0, 2));                      // (1, 2, 3, 2)
  Tensor got2 = ok(q.matmul(k));
  Tensor want2 = ok(ok(q.contiguous()).matmul(ok(k.contiguous())));
  EXPECT_EQ(values(got2), values(want2));
  // Broadcast operands (stride 0) are copied before BLAS sees them.
  Tensor ones = ok(f32({1}, {1, 1, 1}).broadcast_as({2, 3, 4}));
  EXPECT_EQ(values(ok(ones.matmul(iota({2, 4, 1})))), (std::vector<float>{6, 6, 6, 22, 22, 22}));
}

TEST(TensorProductsTest, MatmulShapeErrorsAndEmptyProducts) {
  struct Case {
    Shape a, b;
  };
  for (const Case& c : std::vector<Case>{{{3}, {3, 2}},
                                         {{2, 3}, {2, 3}},
                                         {{2, 2, 3}, {3, 3, 2}},
                                         {{1, 2, 3}, {3, 2}},
                                         {{1, 1, 2, 3}, {1, 3, 2}}}) {
    EXPECT_THAT(err(iota(c.a).matmul(iota(c.b))),
                HasSubstr("matmul: shape mismatch, lhs " + shape_string(c.a) + ", rhs " +
                          shape_string(c.b)));
  }
  EXPECT_EQ(values(ok(iota({2, 0}).matmul(iota({0, 3})))), std::vector<float>(6, 0.0f));
  EXPECT_EQ(ok(iota({0, 4}).matmul(iota({4, 3}))).sizes(), (Shape{0, 3}));
  EXPECT_THAT(err(iota({2, 2}).matmul(ok(Tensor::zeros({2, 2}, tensor::DType::kU32)))),
              HasSubstr("u32"));
}

TEST(TensorProductsTest, EmbeddingPicksRowsAndRejectsIdsPastTheEnd) {
  Tensor table = iota({4, 3});
  Tensor ids = ok(Tensor::from_u32({3, 0, 3}, {3}));
  Tensor rows = ok(table.embedding(ids));
  EXPECT_EQ(rows.sizes(), (Shape{3, 3}));
  EXPECT_EQ(values(rows), (std::vector<float>{9, 10, 11, 0, 1, 2, 9, 10, 11}));
  EXPECT_EQ(values(ok(ok(table.t()).embedding(ok(Tensor::from_u32({1}, {1}))))),
            (std::vector<float>{1, 4, 7, 10}));
  EXPECT_THAT(err(table.embedding(ok(Tensor::from_u32({1, 4}, {2})))),
              HasSubstr("embedding: id 4 at position 1 is out of range for a table of 4 rows"));
  EXPECT_THAT(err(table.embedding(f32({1}, {1}))), HasSubstr("1-D u32 ids"));
  EXPECT_THAT(err(iota({4}).embedding(ids)), HasSubstr("2-D table"));
  EXPECT_EQ(ok(table.embedding(ok(Tensor::from_u32({}, {0})))).sizes(), (Shape{0, 3}));
}

}  // namespace
