// The layer blocks on weights from a model file, against the scalar reference.
#include "quenvale/blocks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "quenvale/model_fixture.h"
#include "support/reference_model.h"

namespace {

using quant::LazyWeight;
using quenvale::LazyLinear;
using quenvale::LazyMlp;
using quenvale::LazyRmsNorm;
using quenvale::linear_forward;
using tensor::Tensor;
using ::testing::FloatNear;
using ::testing::Pointwise;

// The generator is seeded, so each seed yields the same values on every run, drawn uniformly from
// [-2, 2).
std::vector<float> random_values(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> out(n);
  for (float& f : out) f = dist(rng);
  return out;
}

class Blocks : public ::testing::Test {
 protected:
  // The random weights have no biases. Only the key projection's bias is added by hand before the
  // file is written, so the query, value and output projections have none in the file.
  void SetUp() override {
    weights_ = reference::random_weights(sizes_, 11, /*biases=*/false);
    weights_["model.layers.0.self_attn.k_proj.bias"] = random_values(kv_dim(), 12);
    model_ = quenvale_test::write_and_open(weights_, "blocks");
    ASSERT_NE(model_, nullptr);
  }

  // This key/value width is the key projection's output width and the length of its bias.
  size_t kv_dim() const { return sizes_.kv_heads * sizes_.head_dim(); }
  // Each call builds a new LazyWeight on the shared model, with a fresh config for the fixture
  // sizes.
  LazyWeight weight(const std::string& name) const {
    return LazyWeight(name, model_, quenvale_test::llama_config(sizes_), tensor::Device::cpu());
  }
  // Both names are passed for any projection; whether the bias is present depends on the file, as
  // BiasOnlyWhereTheFileHasOne checks.
  LazyLinear linear(const std::string& which) const {
    const std::string base = "model.layers.0.self_attn." + which;
    return LazyLinear::create(base + ".weight", base + ".bias", model_,
                              quenvale_test::llama_config(sizes_));
  }
  LazyMlp mlp() const {
    return LazyMlp{weight("model.layers.0.mlp.gate_proj.weight"),
                   weight("model.layers.0.mlp.up_proj.weight"),
                   weight("model.layers.0.mlp.down_proj.weight")};
  }
  const std::vector<float>& values(const std::string& name) const { return weights_.at(name); }

  // Two heads share one key/value head, so the key projection is narrower than the query
  // projection.
  reference::Sizes sizes_{.hidden = 8,
                          .intermediate = 6,
                          .vocab = 5,
                          .layers = 1,
                          .heads = 2,
                          .kv_heads = 1,
                          .rms_norm_eps = 1e-5};
  reference::Weights weights_;
  quant::SharedModel model_;
};

// Each of the three rows of width 8 is normalized on its own and must match the reference within
// 1e-5.
TEST_F(Blocks, RmsNormMatchesTheReferenceRowByRow) {
  const LazyRmsNorm norm{weight("model.norm.weight"), sizes_.rms_norm_eps};
  const std::vector<float> x = random_values(3 * 8, 1);
  auto y = norm.forward(Tensor::from_f32(x, {1, 3, 8}).value());
  ASSERT_TRUE(y.has_value()) << y.error().message();
  EXPECT_EQ(y->sizes(), (tensor::Shape{1, 3, 8}));
  EXPECT_EQ(y->dtype(), tensor::DType::kF32);
  EXPECT_THAT(y->to_vec_f32().value(),
              Pointwise(FloatNear(1e-5f),
                        reference::rms_norm(x, values("model.norm.weight"), sizes_.rms_norm_eps)));
}

// The first row is all zero and the second all 0.25. A zero row gives exactly 0, since 0 /
// sqrt(eps) is 0. The constant row has mean square 0.0625, so each output is 0.25 / sqrt(0.0625 +
// 1e-5) times the weight.
TEST_F(Blocks, RmsNormOfZeroAndConstantRows) {
  const LazyRmsNorm norm{weight("model.norm.weight"), 1e-5};
  std::vector<float> x(16, 0.0f);
  for (size_t i = 8; i < 16; ++i) x[i] = 0.25f;
  const std::vector<float> y =
      norm.forward(Tensor::from_f32(x, {2, 8}).value())->to_vec_f32().value();
  const std::vector<float>& w = values("model.norm.weight");
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(y[i], 0.0f);
    EXPECT_NEAR(y[8 + i], 0.25f / std::sqrt(0.0625f + 1e-5f) * w[i], 1e-5);
  }
  // A rank-0 tensor has no row to normalize, so it fails with a tensor error.
  auto scalar = norm.forward(Tensor::from_f32({1.0f}, {}).value());
  ASSERT_FALSE(scalar.has_value());
  EXPECT_EQ(scalar.error().kind(), base::ErrorKind::kTensor);
}

// The (2, 3, 8) input is treated as six rows. The output keeps the two leading dimensions and must
// equal the reference product over all six rows in order.
TEST_F(Blocks, LinearForwardKeepsBatchEntriesApart) {
  const std::string name = "model.layers.0.self_attn.k_proj.weight";
  const std::vector<float> x = random_values(2 * 3 * 8, 2);
  auto y = linear_forward(weight(name), Tensor::from_f32(x, {2, 3, 8}).value());
  ASSERT_TRUE(y.has_value()) << y.error().message();
  EXPECT_EQ(y->sizes(), (tensor::Shape{2, 3, kv_dim()}));
  EXPECT_THAT(y->to_vec_f32().value(),
              Pointwise(FloatNear(1e-5f), reference::linear(x, 8, values(name), kv_dim())));
  // A two-dimensional input is accepted too and keeps its row count.
  auto rows = linear_forward(weight(name), Tensor::from_f32(x, {6, 8}).value());
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(rows->sizes(), (tensor::Shape{6, kv_dim()}));
}

TEST_F(Blocks, LinearForwardErrors) {
  const LazyWeight w = weight("model.layers.0.self_attn.q_proj.weight");
  // Rank 1, rank 4, and a last dimension of 7 against a width of 8 are all rejected as tensor
  // errors.
  for (const tensor::Shape& shape :
       {tensor::Shape{8}, tensor::Shape{1, 1, 2, 8}, tensor::Shape{1, 2, 7}}) {
    auto y = linear_forward(w, Tensor::zeros(shape).value());
    ASSERT_FALSE(y.has_value()) << tensor::shape_string(shape);
    EXPECT_EQ(y.error().kind(), base::ErrorKind::kTensor);
  }
  // Layer 3 is not in the one-layer file. Building the weight raises no error; the failure comes
  // only from the product.
  auto missing = linear_forward(weight("model.layers.3.self_attn.q_proj.weight"),
                                Tensor::zeros({1, 2, 8}).value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Tensor not found");
}

TEST_F(Blocks, BiasOnlyWhereTheFileHasOne) {
  const LazyLinear q = linear("q_proj");
  const LazyLinear k = linear("k_proj");
  EXPECT_FALSE(q.bias.has_value());
  ASSERT_TRUE(k.bias.has_value());
  EXPECT_EQ(k.bias->tensor_name(), "model.layers.0.self_attn.k_proj.bias");
  EXPECT_EQ(k.weight.tensor_name(), "model.layers.0.self_attn.k_proj.weight");

  // Without a bias the result is linear_forward's; with one, a zero input gives the bias.
  const Tensor x = Tensor::from_f32(random_values(16, 3), {1, 2, 8}).value();
  // The results are compared exactly, so the bias-free path must do the same arithmetic as
  // linear_forward.
  EXPECT_EQ(q.forward(x)->to_vec_f32().value(), linear_forward(q.weight, x)->to_vec_f32().value());
  // Two zero rows through the key projection give the bias once per row, hence the bias vector
  // repeated twice.
  const std::vector<float> y = k.forward(Tensor::zeros({1, 2, 8}).value())->to_vec_f32().value();
  std::vector<float> twice = values("model.layers.0.self_attn.k_proj.bias");
  twice.insert(twice.end(), twice.begin(), twice.end());
  EXPECT_EQ(y, twice);
}

TEST_F(Blocks, MlpMatchesTheReference) {
  const std::vector<float> x = random_values(3 * 8, 4);
  auto y = mlp().forward(Tensor::from_f32(x, {1, 3, 8}).value());
  ASSERT_TRUE(y.has_value()) << y.error().message();
  EXPECT_EQ(y->sizes(), (tensor::Shape{1, 3, 8}));
  const auto expected = reference::swiglu(x, 8, 6, values("model.layers.0.mlp.gate_proj.weight"),
                                          values("model.layers.0.mlp.up_proj.weight"),
                                          values("model.layers.0.mlp.down_proj.weight"));
  EXPECT_THAT(y->to_vec_f32().value(), Pointwise(FloatNear(1e-5f), expected));
  // A zero input gives exactly zero: the gate and up products are both zero, and silu(0) times 0
  // is 0.
  const auto zero = mlp().forward(Tensor::zeros({2, 8}).value());
  EXPECT_EQ(zero->to_vec_f32().value(), std::vector<float>(16, 0.0f));
}

TEST_F(Blocks, MlpStopsAtAMissingWeight) {
  for (const char* name : {"gate_proj", "down_proj"}) {
    LazyMlp m = mlp();
    // The reference binds to a member of the copy m, so assigning through it replaces only that
    // copy's weight with one from a layer the file lacks.
    LazyWeight& target = std::string(name) == "gate_proj" ? m.gate_proj : m.down_proj;
    target = weight(std::string("model.layers.9.mlp.") + name + ".weight");
    auto y = m.forward(Tensor::zeros({1, 1, 8}).value());
    ASSERT_FALSE(y.has_value()) << name;
    EXPECT_EQ(y.error().message(), "Tensor not found");
  }
}

}  // namespace
