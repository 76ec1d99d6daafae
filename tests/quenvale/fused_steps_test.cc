// The fused layer steps against the tensor-library operations they stand for, bit for bit,
// at 1 and 4 threads: the RMS norm, silu(gate) * up inside the gate/up products, and
// residual and bias adds inside a product.
#include "quenvale/fused_steps.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/workers/workers.h"
#include "quant/lazy_weight.h"
#include "quant/weight_view.h"
#include "quenvale/blocks.h"
#include "support/qvl_writer.h"

namespace {

using quenvale::rms_norm_rows;
using qvl_testing::Coding;
using tensor::Tensor;

// EXPECT is used rather than ASSERT because this helper returns a value. A failed result records
// the failure and gives an empty vector, which then mismatches the other side.
std::vector<uint32_t> bits_of(const base::Result<Tensor>& t) {
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return {};
  std::vector<uint32_t> out;
  const std::vector<float> values = t->to_vec_f32().value();
  for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  return out;
}

Tensor f32(const std::vector<float>& v, tensor::Shape shape) {
  return Tensor::from_f32(v, std::move(shape)).value();
}

// The norm as the tensor library composes it.
base::Result<Tensor> library_norm(const Tensor& x, const Tensor& w, double eps) {
  TRY_ASSIGN(size_t n, x.dim(-1));
  TRY_ASSIGN(Tensor sq, x.sqr());
  TRY_ASSIGN(Tensor sum, sq.sum_keepdim(-1));
  TRY_ASSIGN(Tensor mean, sum.affine(1.0 / static_cast<double>(n), 0.0));
  TRY_ASSIGN(Tensor shifted, mean.affine(1.0, eps));
  TRY_ASSIGN(Tensor den, shifted.sqrt());
  TRY_ASSIGN(Tensor normed, x.broadcast_div(den));
  return normed.broadcast_mul(w);
}

class ThreadCounts : public ::testing::Test {
 protected:
  // Tests change the worker count inside their loops; setting it to 0 after each test keeps that
  // change from reaching later tests.
  void TearDown() override { workers::set_thread_count(0); }
};

using FusedNormTest = ThreadCounts;

TEST_F(FusedNormTest, EqualsTheLibraryNormBitForBit) {
  struct Case {
    tensor::Shape shape;
    double eps;
    float scale;
  };
  // One row; rows of odd width; many rows (spread over threads); values whose squares
  // overflow or underflow.
  const Case cases[] = {{{1, 1, 64}, 1e-5, 1.0f},    {{2, 3, 33}, 1e-6, 3.0f},
                        {{1, 200, 512}, 1e-5, 0.5f}, {{5, 7}, 1e-5, 1e20f},
                        {{4, 16}, 1e-5, 1e-25f},     {{3, 1}, 0.0, 1.0f}};
  // Scale 1e20 makes the squares overflow to infinity, and 1e-25 makes them underflow to zero so
  // the denominator is sqrt(eps). In both cases the fused result must still match the library
  // bits.
  for (const Case& c : cases) {
    size_t numel = 1;
    for (size_t s : c.shape) numel *= s;
    std::vector<float> xs = qvl_testing::random_values(numel, 7, -c.scale, c.scale);
    // When there are more than two rows, the first row is zeroed to cover a sum of squares of
    // zero. In the {3, 1} case with eps 0 that row becomes 0 / sqrt(0), a NaN, and its bits must
    // match too.
    for (size_t k = 0; k < c.shape.back() && numel > 2 * c.shape.back(); ++k) xs[k] = 0.0f;
    const Tensor x = f32(xs, c.shape);
    const Tensor w =
        f32(qvl_testing::random_values(c.shape.back(), 8, -2.0f, 2.0f), {c.shape.back()});
    // The library result is computed once, before the thread loop, and each thread count must
    // reproduce it.
    const std::vector<uint32_t> expected = bits_of(library_norm(x, w, c.eps));
    for (int threads : {1, 4}) {
      workers::set_thread_count(threads);
      auto fused = rms_norm_rows(x, w, c.eps);
      ASSERT_TRUE(fused.has_value());
      EXPECT_EQ(bits_of(*fused), expected)
          << tensor::shape_string(c.shape) << " at " << threads << " threads";
    }
  }
}

// Each of these calls returns no value: a weight of the wrong length, a two-dimensional weight,
// rows of width zero, and an integer input.
TEST_F(FusedNormTest, LeavesOtherShapesToTheLibrary) {
  const Tensor x = f32({1, 2, 3, 4}, {2, 2});
  EXPECT_FALSE(rms_norm_rows(x, f32({1, 2, 3}, {3}), 1e-5).has_value());
  EXPECT_FALSE(rms_norm_rows(x, f32({1, 2, 3, 4}, {2, 2}), 1e-5).has_value());
  EXPECT_FALSE(rms_norm_rows(Tensor::zeros({2, 0}).value(), f32({}, {0}), 1e-5).has_value());
  EXPECT_FALSE(
      rms_norm_rows(Tensor::from_u32({1, 2}, {1, 2}).value(), f32({1, 2}, {2}), 1e-5).has_value());
}

using FusedRotaryTest = ThreadCounts;

// The library path reshapes to heads and rotates with apply_rotary_at_offset. The fused step takes
// the flat (rows, width) projections and angles precomputed for s positions from the offset. It
// must give the same bits for queries and keys, and for values just the split.
TEST_F(FusedRotaryTest, SplitAndRotationEqualTheLibrarySteps) {
  struct Case {
    size_t b, s, heads, kv_heads, head_dim;
    uint64_t offset;
  };
  // The cases include single steps at offsets 0 and 151, a 150-position prompt, a batch of two at
  // offset 4000, and equal query and key/value head counts.
  const Case cases[] = {{1, 1, 4, 2, 8, 0},
                        {1, 1, 32, 4, 64, 151},
                        {1, 150, 8, 2, 64, 0},
                        {2, 5, 2, 1, 2, 4000},
                        {1, 7, 3, 3, 16, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "s=" << c.s << " heads=" << c.heads << " d=" << c.head_dim);
    const size_t rows = c.b * c.s, q_width = c.heads * c.head_dim;
    const size_t kv_width = c.kv_heads * c.head_dim;
    const Tensor q =
        f32(qvl_testing::random_values(rows * q_width, 1, -3.0f, 3.0f), {rows, q_width});
    const Tensor k = f32(qvl_testing::random_values(rows * kv_width, 2), {rows, kv_width});
    const Tensor v = f32(qvl_testing::random_values(rows * kv_width, 3), {rows, kv_width});
    // The order is batch, sequence, heads, head_dim, then heads ahead of the sequence as a packed
    // copy, which is the layout apply_rotary_at_offset is given.
    auto split = [&](const Tensor& t, size_t heads) {
      return t.reshape({c.b, c.s, heads, c.head_dim})
          .value()
          .transpose(1, 2)
          .value()
          .contiguous()
          .value();
    };
    auto rotated = quenvale::apply_rotary_at_offset(split(q, c.heads), split(k, c.kv_heads),
                                                    c.offset, 10000.0f);
    ASSERT_TRUE(rotated);
    const auto angles = quenvale::rotary_angles(c.s, c.head_dim, c.offset, 10000.0f);
    for (int threads : {1, 4}) {
      workers::set_thread_count(threads);
      auto fused = quenvale::split_and_rotate(q, k, v, c.b, c.s, c.heads, c.kv_heads, angles);
      ASSERT_TRUE(fused);
      EXPECT_EQ(fused->q.sizes(), rotated->first.sizes());
      EXPECT_EQ(bits_of(fused->q), bits_of(rotated->first)) << threads << " threads";
      EXPECT_EQ(bits_of(fused->k), bits_of(rotated->second)) << threads << " threads";
      EXPECT_EQ(bits_of(fused->v), bits_of(split(v, c.kv_heads))) << threads << " threads";
    }
  }
}

// A feed-forward of one coding and shape: gate and up [inter, hidden], down [hidden, inter],
// and m input rows (1..4 go through the dot kernels, more through panels).
struct ProductCase {
  size_t hidden, inter, m;
  Coding coding;
  float x_scale;
};

// The cases cover both sides of the input-row split: m from 1 to 4, then m of 5 and 40, across all
// four codings.
constexpr ProductCase kProductCases[] = {
    {64, 128, 1, Coding::k4Bit, 1.0f},  {64, 96, 3, Coding::k8Bit, 1.0f},
    {128, 64, 4, Coding::k2Bit, 1.0f},  {96, 40, 2, Coding::kRaw, 1.0f},
    {256, 320, 5, Coding::k4Bit, 1.0f}, {64, 128, 40, Coding::k4Bit, 1.0f},
    {64, 64, 2, Coding::k4Bit, 40.0f},  // gate values far out on both tails of the sigmoid
};

class FusedProductTest : public ThreadCounts {
 protected:
  // Each call writes a new file under its own name from files_, so cases within one test never
  // reuse a path. It then replaces model_ with the freshly opened model.
  void open(const ProductCase& c) {
    config_.hidden_size = c.hidden;
    config_.intermediate_size = c.inter;
    config_.vocab_size = 8;
    config_.num_hidden_layers = 1;
    config_.num_attention_heads = 1;
    config_.num_key_value_heads = 1;
    qvl_testing::QvlBuilder b;
    b.tensor(kGate, c.coding, qvl_testing::random_values(c.inter * c.hidden, 1));
    b.tensor(kUp, c.coding, qvl_testing::random_values(c.inter * c.hidden, 2));
    b.tensor(kDown, c.coding, qvl_testing::random_values(c.hidden * c.inter, 3));
    const std::string path = dir_.file("ffn" + std::to_string(files_++) + ".qvl");
    ASSERT_TRUE(b.write(path));
    testing::internal::CaptureStdout();  // the metadata lines
    auto model = quant::QuantModel::open(path);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(model) << model.error().message();
    model_ = std::make_shared<const quant::QuantModel>(std::move(*model));
  }
  quant::LazyWeight weight(const char* name) const {
    return quant::LazyWeight(name, model_, config_.copy(), tensor::Device::cpu());
  }

  static constexpr const char* kGate = "model.layers.0.mlp.gate_proj.weight";
  static constexpr const char* kUp = "model.layers.0.mlp.up_proj.weight";
  static constexpr const char* kDown = "model.layers.0.mlp.down_proj.weight";
  qvl_testing::TempDir dir_;
  int files_ = 0;
  config::LlamaConfig config_;
  quant::SharedModel model_;
};

TEST_F(FusedProductTest, EqualsTheLibraryCompositionBitForBitAtEveryThreadCount) {
  for (const ProductCase& c : kProductCases) {
    SCOPED_TRACE(testing::Message() << c.hidden << "x" << c.inter << " m=" << c.m << " "
                                    << qvl::coding_name(c.coding));
    open(c);
    const quant::LazyWeight gate_w = weight(kGate), up_w = weight(kUp), down_w = weight(kDown);
    auto gate = gate_w.view(), up = up_w.view(), down = down_w.view();
    ASSERT_TRUE(gate && up && down);
    const Tensor x = f32(qvl_testing::random_values(c.m * c.hidden, 4, -c.x_scale, c.x_scale),
                         {1, c.m, c.hidden});
    const Tensor residual = f32(qvl_testing::random_values(c.m * c.hidden, 5), {1, c.m, c.hidden});
    const Tensor bias = f32(qvl_testing::random_values(c.inter, 6), {c.inter});
    // The fused steps are compared only for weights that accept this input in place.
    ASSERT_TRUE(gate->takes_in_place(x) && up->takes_in_place(x));

    // The unfused steps, as the layer composed them.
    const quant::WeightView* both[] = {&*gate, &*up};
    // The gate and up products are computed together, giving the two [1, m, inter] results the
    // fused steps are measured against.
    auto gu = quant::WeightView::multiply_t_all(both, x);
    ASSERT_TRUE(gu);
    // This is silu(g) * u, written as g * sigmoid(g) * u in exactly this order of multiplications;
    // the fused step must reproduce this rounding.
    const Tensor p = (*gu)[0].mul((*gu)[0].sigmoid().value()).value().mul((*gu)[1]).value();
    const std::vector<uint32_t> swiglu = bits_of(p);
    // This is the down product of p plus the residual, which forward_add must equal; the plain
    // down product below is what forward must equal.
    const std::vector<uint32_t> down_added = bits_of(down->multiply_t(p).value().add(residual));
    const std::vector<uint32_t> gate_biased = bits_of((*gu)[0].broadcast_add(bias));
    const std::vector<uint32_t> up_plain = bits_of((*gu)[1]);
    const std::vector<uint32_t> down_plain = bits_of(down->multiply_t(p));

    for (int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      workers::set_thread_count(threads);
      EXPECT_EQ(bits_of(quenvale::multiply_swiglu(*gate, *up, x)), swiglu);
      const quant::WeightView* one[] = {&*down};
      // OutputAdds.values carries a whole tensor added onto the product output, here the residual.
      auto added = quenvale::multiply_then_add(
          one, p, quenvale::OutputAdds{.values = {quenvale::f32_values(residual)}});
      ASSERT_TRUE(added);
      EXPECT_EQ(bits_of(added->front()), down_added);
      // OutputAdds.rows holds one optional row per weight, added to each of the m rows. The gate
      // gets the bias, and nullptr leaves the up product unchanged.
      auto biased = quenvale::multiply_then_add(
          both, x, quenvale::OutputAdds{.rows = {quenvale::f32_values(bias), nullptr}});
      ASSERT_TRUE(biased);
      EXPECT_EQ(bits_of((*biased)[0]), gate_biased);
      EXPECT_EQ(bits_of((*biased)[1]), up_plain);
      // The block is rebuilt for each thread count from new weights, and both of its forward paths
      // must land on the unfused bits.
      const quenvale::LazyMlp block{weight(kGate), weight(kUp), weight(kDown)};
      EXPECT_EQ(bits_of(block.forward(x)), down_plain);
      EXPECT_EQ(bits_of(block.forward_add(x, residual)), down_added);
    }
  }
}

TEST_F(FusedProductTest, RefusesWhatItCannotFuse) {
  open({64, 128, 1, Coding::k4Bit, 1.0f});
  const quant::LazyWeight gate_w = weight(kGate), down_w = weight(kDown);
  auto gate = gate_w.view(), down = down_w.view();
  ASSERT_TRUE(gate && down);
  // Unequal rows side by side, and an input of the wrong width.
  EXPECT_FALSE(quenvale::multiply_swiglu(*gate, *down, f32(std::vector<float>(64, 1.0f), {1, 64})));
  const quant::WeightView* one[] = {&*gate};
  // The single gate weight is 64 wide, so a 32-wide input fails even with no adds.
  EXPECT_FALSE(quenvale::multiply_then_add(one, f32(std::vector<float>(32, 1.0f), {1, 32}), {}));
  // A residual of another shape is left to the library's add and its error.
  const Tensor wrong = f32(std::vector<float>(32, 1.0f), {1, 1, 32});
  // The feed-forward itself succeeds here; the mismatch comes from the library add, whose message
  // is checked.
  auto mlp = quenvale::LazyMlp{weight(kGate), weight(kUp), weight(kDown)}.forward_add(
      f32(std::vector<float>(64, 1.0f), {1, 1, 64}), wrong);
  ASSERT_FALSE(mlp);
  EXPECT_NE(mlp.error().message().find("add: shape mismatch"), std::string::npos)
      << mlp.error().message();
}

}  // namespace
