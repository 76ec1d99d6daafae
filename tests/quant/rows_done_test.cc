// Work on finished outputs inside a product's loop: every output row is handed over exactly
// once, already holding its final value, end to end and side by side, on the dot and the
// panel paths, at 1 and 4 threads, on every kernel set; what cannot be fused is refused before
// anything runs.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <vector>

#include "model_files.h"
#include "platform/workers/workers.h"
#include "quant/lazy_weight.h"
#include "quant/weight_view.h"
#include "support/kernel_sets.h"

namespace {

using tensor::Tensor;

// Gate and up are 320 rows of 128 inputs; the query is 128 × 128, so its row count differs from
// gate's.
constexpr size_t kHidden = 128, kInter = 320;
constexpr const char* kGate = "model.layers.0.mlp.gate_proj.weight";
constexpr const char* kUp = "model.layers.0.mlp.up_proj.weight";
constexpr const char* kQuery = "model.layers.0.self_attn.q_proj.weight";

class RowsDoneTest : public kernel_sets::OnEachSet {
 protected:
  void SetUp() override {
    OnEachSet::SetUp();
    qvl_testing::QvlBuilder b;
    b.tensor(kGate, qvl_testing::Coding::k4Bit, qvl_testing::random_values(kInter * kHidden, 1));
    b.tensor(kUp, qvl_testing::Coding::k8Bit, qvl_testing::random_values(kInter * kHidden, 2));
    b.tensor(kQuery, qvl_testing::Coding::k4Bit, qvl_testing::random_values(kHidden * kHidden, 3));
    // open_fixture hides the open's console lines and returns null after reporting a failure.
    model_ = quant_testing::open_fixture(b, dir_);
    ASSERT_TRUE(model_);
    config_.hidden_size = kHidden;
    config_.intermediate_size = kInter;
    config_.vocab_size = 8;
    config_.num_attention_heads = 2;
    config_.num_key_value_heads = 1;
  }
  void TearDown() override {
    // Puts the worker count back after tests that set it to 1 or 4.
    workers::set_thread_count(0);
    OnEachSet::TearDown();
  }
  quant::LazyWeight weight(const char* name) const {
    return quant::LazyWeight(name, model_, config_.copy(), tensor::Device::cpu());
  }

  qvl_testing::TempDir dir_;
  quant::SharedModel model_;
  config::LlamaConfig config_;
};

// What the epilogue saw: visits per (view, row), and whether each visited output already
// held the plain product's bits.
struct Seen {
  std::vector<std::vector<uint32_t>> expected;  // per view, m x kInter
  size_t m = 0;
  bool side_by_side = false;
  // Atomic because rows can be handed over from several workers at once.
  std::vector<std::atomic<int>> visits;  // view * kInter + row
  // Cleared by any handed-over value whose bits differ from the plain product.
  std::atomic<bool> final_values{true};
};

// y holds each view's output laid out m × kInter, so output i of row r sits at i × kInter + r; one
// call covers rows [r0, r1) of view v alone, or of every view from v on when side by side.
void record(void* context, std::span<float* const> y, size_t v, size_t r0, size_t r1) {
  auto* s = static_cast<Seen*>(context);
  const size_t last = s->side_by_side ? y.size() : v + 1;  // side by side: all views at once
  for (size_t w = v; w < last; ++w) {
    for (size_t r = r0; r < r1; ++r) {
      s->visits[w * kInter + r].fetch_add(1);
      for (size_t i = 0; i < s->m; ++i) {
        if (std::bit_cast<uint32_t>(y[w][i * kInter + r]) != s->expected[w][i * kInter + r])
          s->final_values = false;
      }
    }
  }
}

TEST_P(RowsDoneTest, HandsOverEveryFinishedRowOnce) {
  const quant::LazyWeight gate_w = weight(kGate), up_w = weight(kUp);
  auto gate = gate_w.view(), up = up_w.view();
  ASSERT_TRUE(gate && up);
  const quant::WeightView* both[] = {&*gate, &*up};
  for (size_t m : {size_t{1}, size_t{3}, size_t{40}}) {  // dot kernels, then panels
    const Tensor x =
        Tensor::from_f32(qvl_testing::random_values(m * kHidden, 4), {m, kHidden}).value();
    // The unfused product gives the expected bits; the fused one must match them exactly at every
    // thread count.
    auto plain = quant::WeightView::multiply_t_all(both, x);
    ASSERT_TRUE(plain);
    for (bool side_by_side : {false, true}) {
      for (int threads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << "m=" << m << " side_by_side=" << side_by_side << " "
                                        << threads << " threads");
        workers::set_thread_count(threads);
        Seen seen{.expected = {},
                  .m = m,
                  .side_by_side = side_by_side,
                  .visits = std::vector<std::atomic<int>>(2 * kInter)};
        for (const Tensor& t : *plain) {
          const std::vector<float> values = t.to_vec_f32().value();
          std::vector<uint32_t> bits;
          for (float v : values) bits.push_back(std::bit_cast<uint32_t>(v));
          seen.expected.push_back(std::move(bits));
        }
        auto fused = quant::WeightView::multiply_t_fused(
            both, x, {.rows_done = record, .context = &seen, .side_by_side = side_by_side});
        ASSERT_TRUE(fused) << fused.error().message();
        EXPECT_TRUE(seen.final_values);
        // Each of the 2 × 320 (view, row) slots must be visited exactly once, so a missed or
        // repeated row fails.
        for (size_t k = 0; k < seen.visits.size(); ++k) ASSERT_EQ(seen.visits[k], 1) << k;
      }
    }
  }
}

TEST_P(RowsDoneTest, RefusesUnequalRowsSideBySideAndInputsNotTakenInPlace) {
  const quant::LazyWeight gate_w = weight(kGate), q_w = weight(kQuery);
  auto gate = gate_w.view(), q = q_w.view();
  ASSERT_TRUE(gate && q);
  const Tensor x = Tensor::from_f32(qvl_testing::random_values(kHidden, 5), {1, kHidden}).value();
  const Tensor wide = Tensor::from_f32(qvl_testing::random_values(kInter, 5), {1, kInter}).value();
  const quant::WeightView* unequal[] = {&*gate, &*q};
  const quant::WeightView* gate_only[] = {&*gate};
  // Side by side, the views must have equal row counts, so gate's 320 and the query's 128 are
  // refused, though taken one at a time they pass.
  EXPECT_FALSE(quant::WeightView::multiply_t_fused(unequal, x, {.side_by_side = true}));
  EXPECT_TRUE(quant::WeightView::multiply_t_fused(unequal, x, {}));
  // An input 320 wide does not match gate's 128 inputs and is refused.
  EXPECT_FALSE(quant::WeightView::multiply_t_fused(gate_only, wide, {}));
}

// Runs every test of the fixture once on each kernel set.
QV_ON_EACH_KERNEL_SET(RowsDoneTest);

}  // namespace
