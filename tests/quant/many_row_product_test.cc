// Many-row products read in place from the blocks: against the decoded weight's product
// within rounding, and bit for bit the same at every thread count, on every kernel set this
// processor runs (without a panel kernel, decoded panels go through BLAS).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "model_files.h"
#include "platform/workers/workers.h"
#include "quant/block_product.h"
#include "quant/lazy_weight.h"
#include "quant/weight_view.h"
#include "support/kernel_sets.h"

namespace {

using qvl_testing::Coding;

struct Shape {
  size_t rows, cols;
};

// cols 64 and 128: several rows share a block; 320: rows start inside blocks and cross their
// boundaries; rows not a multiple of the kernels' groups of weight rows.
constexpr Shape kShapes[] = {{100, 64}, {46, 128}, {33, 256}, {72, 320}, {40, 2048}};
constexpr size_t kRowCounts[] = {
    1, 2, quant::detail::kMaxDotRows, quant::detail::kMaxDotRows + 1, 127, 512};
constexpr int kThreadCounts[] = {2, 3, 8};  // each against 1 thread
constexpr Coding kCodings[] = {Coding::kRaw, Coding::k2Bit, Coding::k4Bit, Coding::k8Bit};

// lm_head's shape is [vocab, hidden].
config::LlamaConfig config_for(const Shape& s) {
  config::LlamaConfig c;
  c.hidden_size = s.cols;
  c.intermediate_size = 2 * s.cols;
  c.vocab_size = s.rows;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  return c;
}

std::string name_for(const Shape& s, Coding coding) {
  return "lm_head.weight." + std::to_string(s.cols) + "." + qvl::coding_name(coding);
}

std::vector<float> values_of(const base::Result<tensor::Tensor>& t) {
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return {};
  auto v = t->to_vec_f32();
  EXPECT_TRUE(v);
  return v ? *v : std::vector<float>{};
}

std::vector<float> product(const quant::LazyWeight& w, const tensor::Tensor& x, int threads) {
  workers::set_thread_count(threads);
  auto view = w.view();
  EXPECT_TRUE(view && view->takes_in_place(x)) << w.tensor_name();
  auto y = view ? view->multiply_t(x) : std::unexpected(view.error());
  workers::set_thread_count(0);
  return values_of(y);
}

class ManyRowProductTest : public kernel_sets::OnEachSet {};

TEST_P(ManyRowProductTest, MatchesDecodedProductAtEveryThreadCount) {
  qvl_testing::TempDir dir;
  qvl_testing::QvlBuilder b;
  for (const Shape& s : kShapes) {
    const auto values = qvl_testing::random_values(s.rows * s.cols, static_cast<uint32_t>(s.cols));
    for (Coding coding : kCodings) b.tensor(name_for(s, coding), coding, values);
  }
  quant::SharedModel model = quant_testing::open_fixture(b, dir);
  ASSERT_TRUE(model);
  for (const Shape& s : kShapes) {
    for (Coding coding : kCodings) {
      const quant::LazyWeight w(name_for(s, coding), model, config_for(s), tensor::Device::cpu());
      auto decoded = w.load();
      ASSERT_TRUE(decoded) << decoded.error().message();
      // |w| for the tolerance: each output within 1e-5 of the sum of |w||x| over its terms.
      std::vector<float> magnitudes = values_of(decoded);
      for (float& v : magnitudes) v = std::fabs(v);
      auto abs_w = tensor::Tensor::from_f32(magnitudes, {s.rows, s.cols});
      ASSERT_TRUE(abs_w);
      for (size_t m : kRowCounts) {
        const std::string what = name_for(s, coding) + " m " + std::to_string(m);
        const auto xv = qvl_testing::random_values(m * s.cols, static_cast<uint32_t>(m), -2, 2);
        std::vector<float> abs_xv = xv;
        for (float& v : abs_xv) v = std::fabs(v);
        auto x = tensor::Tensor::from_f32(xv, {m, s.cols});
        auto abs_x = tensor::Tensor::from_f32(abs_xv, {m, s.cols});
        ASSERT_TRUE(x && abs_x);
        workers::set_thread_count(1);  // the references on this thread alone
        const std::vector<float> want = values_of(quant::multiply_decoded_t(*decoded, *x));
        const std::vector<float> bound = values_of(quant::multiply_decoded_t(*abs_w, *abs_x));
        workers::set_thread_count(0);
        const std::vector<float> one = product(w, *x, 1);
        ASSERT_EQ(one.size(), m * s.rows) << what;
        ASSERT_EQ(bound.size(), one.size()) << what;
        for (size_t at = 0; at < one.size(); ++at) {
          ASSERT_NEAR(one[at], want[at], 1e-5 * bound[at]) << what << " at " << at;
        }
        for (int threads : kThreadCounts) {
          const std::vector<float> other = product(w, *x, threads);
          ASSERT_EQ(other.size(), one.size()) << what;
          for (size_t at = 0; at < one.size(); ++at) {
            ASSERT_EQ(std::bit_cast<uint32_t>(one[at]), std::bit_cast<uint32_t>(other[at]))
                << what << " at " << at << ", " << threads << " threads";
          }
        }
      }
    }
  }
}

// An irregular file (one short payload mid-chain) goes through the decoded weight's
// product; its values must not depend on the thread count either.
TEST_P(ManyRowProductTest, IrregularFilesAtEveryThreadCount) {
  qvl_testing::TempDir dir;
  qvl_testing::QvlBuilder b;
  const Shape s{72, 320};
  b.record("lm_head.weight", 4, 90, static_cast<uint32_t>(s.rows * s.cols));
  std::mt19937 rng(3);
  for (uint32_t i = 0; i < 90; ++i) {
    std::vector<uint8_t> payload(i == 40 ? 50 : 128);
    for (auto& p : payload) p = static_cast<uint8_t>(rng());
    b.block(0.01f * static_cast<float>(i + 1), -0.5f, payload);
  }
  quant::SharedModel model = quant_testing::open_fixture(b, dir);
  ASSERT_TRUE(model);
  const quant::LazyWeight w("lm_head.weight", model, config_for(s), tensor::Device::cpu());
  for (size_t m : {size_t{5}, size_t{127}}) {
    auto x = tensor::Tensor::from_f32(qvl_testing::random_values(m * s.cols, 4), {m, s.cols});
    ASSERT_TRUE(x);
    auto at = [&](int threads) {
      workers::set_thread_count(threads);
      auto view = w.view();
      EXPECT_TRUE(view && !view->takes_in_place(*x));
      auto y = view ? view->multiply_t(*x) : std::unexpected(view.error());
      workers::set_thread_count(0);
      return values_of(y);
    };
    const std::vector<float> one = at(1);
    for (int threads : kThreadCounts) {
      const std::vector<float> other = at(threads);
      ASSERT_EQ(other.size(), one.size());
      for (size_t i = 0; i < one.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint32_t>(one[i]), std::bit_cast<uint32_t>(other[i]))
            << "m " << m << ", " << threads << " threads, at " << i;
      }
    }
  }
}

QV_ON_EACH_KERNEL_SET(ManyRowProductTest);

}  // namespace
