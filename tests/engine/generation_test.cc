// The engine's logits and greedy tokens against the scalar reference decoder, on random
// fixture models in every coding, on the ghost path and through the turbo caches; logits
// that do not depend on the thread count on every kernel set.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine_fixture.h"
#include "platform/workers/workers.h"
#include "quant/lazy_weight.h"
#include "quenvale/engine.h"
#include "quenvale/layers.h"
#include "quibe/pool_manager.h"
#include "support/kernel_sets.h"
#include "support/reference_model.h"

namespace engine_testing {
namespace {

using qvl_testing::ModelSizes;
using qvl_testing::TempDir;
using tensor::Tensor;

// Number of greedy tokens each generation test appends and checks.
constexpr int kSteps = 20;

struct Fixture {
  std::unique_ptr<quenvale::InferenceEngine> engine;
  reference::Sizes sizes;
  // Keyed by tensor name; each entry holds the tensor's full values as floats.
  reference::Weights weights;  // the values the model file decodes to
};

// Writes a fixture model, builds an engine on it and decodes every weight for the reference.
Fixture make_fixture(const TempDir& dir, const ModelSizes& sizes, qvl::Coding coding, bool turbo) {
  Fixture f;
  // Seed 11 must match the random_model_tensors call below, so that the names walked there are the
  // tensors written here.
  std::string path = write_fixture_model(dir, "m.qvl", sizes, coding, 11);
  // A turbo fixture passes 0 as the first argument of create and a ghost fixture passes none; all
  // other inputs are the same.
  auto engine = quenvale::InferenceEngine::create(turbo ? std::optional<uint64_t>(0) : std::nullopt,
                                                  quibe::PoolManager::create(), path,
                                                  shipped_tokenizer_path());
  EXPECT_TRUE(engine) << engine.error().message();
  if (!engine) return f;
  f.engine = std::move(*engine);
  auto model = quant::QuantModel::open(path);
  auto shared = std::make_shared<const quant::QuantModel>(std::move(*model));
  config::LlamaConfig cfg = quenvale::handle_config_from(f.engine->config());
  for (const auto& t : qvl_testing::random_model_tensors(sizes, 11)) {
    // The reference gets each weight decoded from the file through LazyWeight, not the random
    // values before coding, so coding loss never counts as engine error.
    auto loaded = quant::LazyWeight(t.name, shared, cfg.copy(), tensor::Device::cpu()).load();
    f.weights[t.name] = *loaded->to_vec_f32();
  }
  // The reference's norm epsilon and rope theta are fixed here, not read from the engine's
  // configuration.
  f.sizes = {.hidden = sizes.hidden,
             .intermediate = sizes.intermediate,
             .vocab = sizes.vocab,
             .layers = sizes.layers,
             .heads = sizes.heads,
             .kv_heads = sizes.kv_heads,
             .rms_norm_eps = 1e-5,
             .rope_theta = 10000.0};
  return f;
}

// Largest absolute difference over the largest reference magnitude.
double relative_error(std::span<const float> got, std::span<const float> want) {
  double diff = 0, scale = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff = std::max(diff, std::abs(double(got[i]) - want[i]));
    scale = std::max(scale, std::abs(double(want[i])));
  }
  // Example: got {1.0, 2.1} against want {1, 2} gives 0.1 / 2 = 0.05. The 1e-30 floor keeps an
  // all-zero reference from dividing by zero.
  return diff / std::max(scale, 1e-30);
}

uint32_t argmax(std::span<const float> row) {
  // max_element returns the first of equal maxima, so ties go to the lower token id.
  return static_cast<uint32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// The last row of (1, L, vocab) logits.
std::vector<float> last_row(const Tensor& logits) {
  std::vector<float> all = *logits.to_vec_f32();
  size_t vocab = logits.sizes()[2];
  // The flat vector is in (1, L, vocab) order, so the last vocab values are the final position's
  // logits.
  return {all.end() - static_cast<ptrdiff_t>(vocab), all.end()};
}

// Checks one step: logits against the reference, and the greedy token. Returns the token.
uint32_t check_step(const std::vector<float>& got, const std::vector<float>& want, int step) {
  EXPECT_LT(relative_error(got, want), 1e-4) << "step " << step;
  uint32_t token = argmax(got), ref_token = argmax(want);
  // Equal tokens, unless the reference itself can't tell the two apart.
  if (token != ref_token) {
    // Differing tokens pass only when the reference's own logits for the two are within 1e-5. The
    // engine's token is returned either way, so later steps follow the engine's choice.
    EXPECT_NEAR(want[token], want[ref_token], 1e-5) << "step " << step;
  }
  return token;
}

struct ModelCase {
  qvl::Coding coding;
  bool biases;
};

class GenerationTest : public testing::TestWithParam<ModelCase> {
 protected:
  ModelSizes sizes() const {
    ModelSizes s;
    s.hidden = 64;
    s.intermediate = 96;
    s.vocab = 512;
    s.layers = 2;
    s.heads = 4;
    s.kv_heads = 2;
    s.qkv_biases = GetParam().biases;
    // hidden 64 over 4 heads gives a head width of 16, and the 2 kv heads each serve two query
    // heads.
    return s;
  }
};

TEST_P(GenerationTest, GhostLogitsAndTokensFollowTheReference) {
  TempDir dir;
  Fixture f = make_fixture(dir, sizes(), GetParam().coding, /*turbo=*/false);
  ASSERT_TRUE(f.engine);
  std::vector<uint32_t> ids = {1, 17, 300, 42};
  // The ghost path reruns the whole growing sequence each step: 4 prompt ids grow to 24 after 20
  // steps.
  for (int step = 0; step < kSteps; ++step) {
    Tensor seq = *Tensor::from_u32(ids, {1, ids.size()});
    auto logits = f.engine->forward_ghost(seq);
    ASSERT_TRUE(logits) << logits.error().message();
    auto want = reference::forward(f.sizes, f.weights, ids);
    ASSERT_TRUE(want) << want.error();
    ids.push_back(check_step(last_row(*logits), want->back(), step));
  }
}

TEST_P(GenerationTest, TurboLogitsAndTokensFollowTheReference) {
  TempDir dir;
  ModelSizes s = sizes();
  Fixture f = make_fixture(dir, s, GetParam().coding, /*turbo=*/true);
  ASSERT_TRUE(f.engine);
  turbo::TurboState state = turbo::TurboState::create({.num_layers = s.layers,
                                                       .num_heads = s.heads,
                                                       .num_kv_heads = s.kv_heads,
                                                       .head_dim = s.hidden / s.heads});
  std::vector<uint32_t> ids = {1, 17, 300, 42};
  // Only the first turbo call gets the whole prompt; after that, each call gets the one new token
  // and relies on the caches in state.
  Tensor next = *Tensor::from_u32(ids, {1, ids.size()});
  for (int step = 0; step < kSteps; ++step) {
    auto logits = f.engine->forward_turbo(next, state);
    ASSERT_TRUE(logits) << logits.error().message();
    auto want = reference::forward(f.sizes, f.weights, ids);
    ASSERT_TRUE(want) << want.error();
    uint32_t token = check_step(last_row(*logits), want->back(), step);
    ids.push_back(token);
    next = *Tensor::from_u32({token}, {1, 1});
  }
  // After 20 steps ids holds 24 tokens, but the last appended token was never fed, so the cache
  // holds 4 + 19 = 23 positions.
  EXPECT_EQ(state.caches[0].seq_len, ids.size() - 1);
}

INSTANTIATE_TEST_SUITE_P(Codings, GenerationTest,
                         testing::Values(ModelCase{qvl::Coding::kRaw, false},
                                         ModelCase{qvl::Coding::kRaw, true},
                                         ModelCase{qvl::Coding::k8Bit, true},
                                         ModelCase{qvl::Coding::k4Bit, false},
                                         ModelCase{qvl::Coding::k2Bit, true}),
                         [](const testing::TestParamInfo<ModelCase>& case_info) {
                           // Case names are the coding's name plus "_biases" when the q/k/v biases
                           // are on.
                           return std::string(qvl::coding_name(case_info.param.coding)) +
                                  (case_info.param.biases ? "_biases" : "");
                         });

class ThreadCountTest : public kernel_sets::OnEachSet {
 protected:
  void logits_do_not_depend_on_the_thread_count(size_t prompt_len);
};

// A width that is no multiple of 256 (every weight's last block short, read in place): the
// logits of a prompt pass on both paths and of a turbo step, bit for bit at every count; a
// short prompt, and one of more queries than the direct attention kernel takes, with fewer
// heads than threads.
TEST_P(ThreadCountTest, LogitsDoNotDependOnTheThreadCount) {
  // Both prompt lengths run the full comparison on each kernel set, and a trace names the length
  // on failure.
  for (size_t len : {size_t{9}, size_t{600}}) {
    SCOPED_TRACE(testing::Message() << len << " prompt tokens");
    logits_do_not_depend_on_the_thread_count(len);
  }
}

void ThreadCountTest::logits_do_not_depend_on_the_thread_count(size_t prompt_len) {
  TempDir dir;
  ModelSizes s;
  // A width of 200 is not a multiple of 256, and over 4 heads it gives a head width of 50.
  s.hidden = 200;
  s.intermediate = 300;
  s.vocab = 512;
  s.layers = 2;
  s.heads = 4;
  s.kv_heads = 2;
  std::vector<uint32_t> ids = {1, 17, 300, 42, 7, 99, 511, 3, 250};
  // Extends the 9 fixed ids with a repeat rule that stays below the vocab of 512; for example,
  // position 9 is (1 × 37 + 11) % 512 = 48.
  for (size_t i = ids.size(); i < prompt_len; ++i) ids.push_back((ids[i - 9] * 37 + 11) % 512);
  auto logits_at = [&](int threads) {
    workers::set_thread_count(threads);
    std::vector<float> all;
    for (bool turbo : {false, true}) {
      // Each pass rebuilds the model file (same seed, so the same bytes) and a fresh engine, so
      // nothing from an earlier thread count carries over.
      Fixture f = make_fixture(dir, s, qvl::Coding::k2Bit, turbo);
      EXPECT_TRUE(f.engine);
      if (!f.engine) break;
      const Tensor seq = *Tensor::from_u32(ids, {1, ids.size()});
      if (!turbo) {
        auto logits = f.engine->forward_ghost(seq);
        EXPECT_TRUE(logits) << logits.error().message();
        if (logits) all = *logits->to_vec_f32();
        continue;
      }
      turbo::TurboState state = turbo::TurboState::create({.num_layers = s.layers,
                                                           .num_heads = s.heads,
                                                           .num_kv_heads = s.kv_heads,
                                                           .head_dim = s.hidden / s.heads});
      // The prompt first and then the single token 5, so the turbo logits cover both a prompt pass
      // and a cached step.
      for (const Tensor& in : {seq, *Tensor::from_u32({5}, {1, 1})}) {
        auto logits = f.engine->forward_turbo(in, state);
        EXPECT_TRUE(logits) << logits.error().message();
        if (!logits) break;
        const std::vector<float> v = *logits->to_vec_f32();
        all.insert(all.end(), v.begin(), v.end());
      }
    }
    // The thread count is reset to 0 before returning, so later tests are not left at a forced
    // count.
    workers::set_thread_count(0);
    return all;
  };
  const std::vector<float> one = logits_at(1);
  // The ghost pass and the turbo prompt each give L rows and the turbo step gives one: (2L + 1) ×
  // vocab, which is 19 × 512 = 9,728 for L = 9.
  ASSERT_EQ(one.size(), (2 * ids.size() + 1) * s.vocab);
  for (int threads : {2, 3, 5, 8}) {
    const std::vector<float> other = logits_at(threads);
    ASSERT_EQ(other.size(), one.size());
    size_t differ = 0;
    for (size_t i = 0; i < one.size(); ++i) {
      // Comparing bit patterns demands exact equality, so even 0.0 against -0.0 counts as a
      // difference.
      differ += std::bit_cast<uint32_t>(one[i]) != std::bit_cast<uint32_t>(other[i]);
    }
    EXPECT_EQ(differ, 0u) << threads << " threads";
  }
}

QV_ON_EACH_KERNEL_SET(ThreadCountTest);

}  // namespace
}  // namespace engine_testing
