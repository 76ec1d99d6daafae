// The logits of a model whose weights are decoded and multiplied through the tensor library's
// products (a file with short block payloads, width not a multiple of 256) at every thread
// count.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <random>

#include "engine_fixture.h"
#include "platform/workers/workers.h"
#include "quenvale/engine.h"
#include "quibe/pool_manager.h"

namespace {

using qvl_testing::ModelSizes;
using qvl_testing::QvlBuilder;
using tensor::Tensor;

// A 2-bit record of random codes in blocks of 256 values whose block 1 holds fewer codes
// than values (the rest of that block decodes to zero): a layout the products cannot read
// in place.
void add_short_payload_tensor(QvlBuilder& b, const std::string& name, size_t numel,
                              std::mt19937& rng) {
  const auto blocks = static_cast<uint32_t>((numel + 255) / 256);
  b.record(name, static_cast<uint8_t>(qvl::Coding::k2Bit), blocks, static_cast<uint32_t>(numel));
  for (uint32_t i = 0; i < blocks; ++i) {
    std::vector<uint8_t> payload(i == 1 ? 40 : 64);
    for (uint8_t& p : payload) p = static_cast<uint8_t>(rng());
    b.block(0.02f, -0.03f, payload);
  }
}

TEST(DecodedModelTest, GhostLogitsAreBitIdenticalAtEveryThreadCount) {
  ModelSizes sizes;
  sizes.hidden = 200;
  sizes.intermediate = 344;
  sizes.vocab = 512;
  sizes.layers = 2;
  sizes.heads = 5;
  sizes.kv_heads = 1;
  qvl_testing::TempDir dir;
  QvlBuilder b;
  std::mt19937 rng(31);
  for (const auto& t : qvl_testing::random_model_tensors(sizes, 13)) {
    if (t.shape.size() == 2 && t.name != "model.embed_tokens.weight") {
      add_short_payload_tensor(b, t.name, t.values.size(), rng);
    } else {
      b.tensor(t.name, qvl::Coding::k2Bit, t.values);
    }
  }
  const std::string path = dir.file("m.qvl");
  ASSERT_TRUE(b.write(path));
  std::ofstream(dir.file("config.json")) << engine_testing::config_json_for(sizes);
  testing::internal::CaptureStdout();
  auto engine = quenvale::InferenceEngine::create(std::nullopt, quibe::PoolManager::create(), path,
                                                  engine_testing::shipped_tokenizer_path());
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(engine) << engine.error().message();

  std::vector<uint32_t> ids(64);
  for (uint32_t& id : ids) id = static_cast<uint32_t>(rng() % sizes.vocab);
  const Tensor sequence = *Tensor::from_u32(ids, {1, ids.size()});
  auto logits_at = [&](int threads) {
    workers::set_thread_count(threads);
    auto logits = (*engine)->forward_ghost(sequence);
    EXPECT_TRUE(logits) << logits.error().message();
    return logits ? *logits->to_vec_f32() : std::vector<float>{};
  };
  const std::vector<float> want = logits_at(1);
  ASSERT_EQ(want.size(), ids.size() * sizes.vocab);
  for (int threads : {2, 3, 5, 8}) {
    const std::vector<float> got = logits_at(threads);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i)
      differ += std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i]);
    EXPECT_EQ(differ, 0u) << "of " << got.size() << " logits at " << threads << " threads";
  }
  workers::set_thread_count(0);
}

}  // namespace
