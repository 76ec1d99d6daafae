// Both layer passes give the same logits, bit for bit, at 1 and 4 worker threads: every
// output of the fused products, norms and adds is computed by one chunk in a fixed order.
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "engine_fixture.h"
#include "generation_fixture.h"
#include "platform/workers/workers.h"

namespace generation_testing {
namespace {

using tensor::Tensor;

std::vector<uint32_t> bits_of(const base::Result<Tensor>& t) {
  EXPECT_TRUE(t) << t.error().message();
  std::vector<uint32_t> out;
  if (t) {
    const std::vector<float> values = t->to_vec_f32().value();
    for (float v : values) out.push_back(std::bit_cast<uint32_t>(v));
  }
  return out;
}

// The prompt pass of 12 ids (panel products) and two single-token steps (dot products) on
// the turbo path, then a ghost pass over the same ids.
std::vector<std::vector<uint32_t>> logits_of(const quenvale::InferenceEngine& engine) {
  const config::ModelConfig& c = engine.config();
  turbo::TurboState state =
      turbo::TurboState::create({.num_layers = c.num_hidden_layers,
                                 .num_heads = c.num_attention_heads,
                                 .num_kv_heads = c.num_key_value_heads,
                                 .head_dim = c.hidden_size / c.num_attention_heads});
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < 12; ++i) ids.push_back((i * 37 + 5) % 512);
  std::vector<std::vector<uint32_t>> out;
  testing::internal::CaptureStdout();
  out.push_back(bits_of(engine.forward_turbo(Tensor::from_u32(ids, {1, 12}).value(), state)));
  for (uint32_t id : {7u, 300u}) {
    out.push_back(bits_of(engine.forward_turbo(Tensor::from_u32({id}, {1, 1}).value(), state)));
  }
  out.push_back(bits_of(engine.forward_ghost(Tensor::from_u32(ids, {1, 12}).value())));
  testing::internal::GetCapturedStdout();
  return out;
}

TEST(ThreadCountTest, LayerPassesAreBitIdenticalAtOneAndFourThreads) {
  struct Case {
    qvl::Coding coding;
    bool biases;
  };
  for (const Case& c : {Case{qvl::Coding::k4Bit, false}, Case{qvl::Coding::k8Bit, true}}) {
    SCOPED_TRACE(qvl::coding_name(c.coding));
    qvl_testing::TempDir dir;
    qvl_testing::ModelSizes sizes;
    sizes.hidden = 128;
    sizes.intermediate = 192;
    sizes.heads = 4;
    sizes.kv_heads = 2;
    sizes.qkv_biases = c.biases;
    const std::string path = engine_testing::write_fixture_model(dir, "m.qvl", sizes, c.coding, 9);
    ASSERT_FALSE(path.empty());
    auto engine = make_engine(path, /*gpu=*/true);
    ASSERT_NE(engine, nullptr);
    const int before = workers::thread_count();
    workers::set_thread_count(1);
    const auto one = logits_of(*engine);
    workers::set_thread_count(4);
    const auto four = logits_of(*engine);
    workers::set_thread_count(before);
    ASSERT_EQ(one.size(), four.size());
    for (size_t i = 0; i < one.size(); ++i) {
      EXPECT_FALSE(one[i].empty());
      EXPECT_EQ(one[i], four[i]) << "pass " << i;
    }
  }
}

}  // namespace
}  // namespace generation_testing
