// The shipped trained model through the command line: the answer on the ghost path is the
// scalar reference decoder's greedy answer for the same prompt ids and limit, and the turbo
// path chooses the same tokens and prints its own lines; in this process, both paths give the
// reference's answer on every kernel set this processor runs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "engine_fixture.h"
#include "generation_fixture.h"
#include "quant/lazy_weight.h"
#include "quenvale/layers.h"
#include "support/kernel_sets.h"
#include "support/reference_model.h"

namespace generation_testing {
namespace {

using engine_testing::ProcessResult;

// kPrompt and kMaxTokens feed both the reference run and the command line, so the expected lines
// and text come from the same prompt and limit the binary is given.
const std::string kPrompt = "Once upon a time";
constexpr uint64_t kMaxTokens = 30;

// The reference's greedy run over the shipped model's decoded weights.
LoopRun reference_run(const std::vector<uint32_t>& prompt, uint64_t max_tokens) {
  // The engine is used here only for the model's configuration, never for a forward pass; if it
  // cannot be built, an empty LoopRun comes back.
  auto engine = make_engine(engine_testing::shipped_model_path(), /*gpu=*/false);
  if (!engine) return {};
  const config::ModelConfig& mc = engine->config();
  // The LlamaConfig made from the model configuration is what each LazyWeight below decodes its
  // tensor with; every weight gets its own copy of it.
  const config::LlamaConfig cfg = quenvale::handle_config_from(mc);
  // Sizes carries only the shapes and numeric settings that the scalar reference reads, taken
  // straight from the shipped configuration.
  const reference::Sizes sizes{.hidden = mc.hidden_size,
                               .intermediate = mc.intermediate_size,
                               .vocab = mc.vocab_size,
                               .layers = mc.num_hidden_layers,
                               .heads = mc.num_attention_heads,
                               .kv_heads = mc.num_key_value_heads,
                               .rms_norm_eps = mc.rms_norm_eps,
                               .rope_theta = mc.rope_theta};
  // The file is opened a second time, apart from the engine, and shared by every LazyWeight
  // through a shared pointer to a const model.
  auto opened = quant::QuantModel::open(engine_testing::shipped_model_path());
  EXPECT_TRUE(opened);
  if (!opened) return {};
  auto model = std::make_shared<const quant::QuantModel>(std::move(*opened));
  // random_model_tensors serves only as the list of tensor names for a model with this many
  // layers; only t.name is read from each entry.
  qvl_testing::ModelSizes names;
  names.layers = static_cast<uint32_t>(mc.num_hidden_layers);
  reference::Weights weights;
  for (const auto& t : qvl_testing::random_model_tensors(names, 0)) {
    // Each named tensor is decoded from the file to float32 on the CPU, so the reference works on
    // the file's decoded values.
    auto loaded = quant::LazyWeight(t.name, model, cfg.copy(), tensor::Device::cpu()).load();
    EXPECT_TRUE(loaded) << t.name;
    if (!loaded) return {};
    weights[t.name] = *loaded->to_vec_f32();
  }

  // prompt_count and layers are kept so that turbo_lines and ghost_lines can rebuild the expected
  // console lines from this run.
  LoopRun run{.prompt_count = prompt.size(), .layers = mc.num_hidden_layers};
  std::vector<uint32_t> ids = prompt;
  // No cache: every step passes the whole growing sequence through reference::forward and reads
  // only the last row of logits, so for a prompt of n ids step k passes n + k ids.
  for (uint64_t step = 0; step < max_tokens; ++step) {
    auto logits = reference::forward(sizes, weights, ids);
    EXPECT_TRUE(logits) << logits.error();
    if (!logits) return {};
    const std::vector<float>& last = logits->back();
    // Greedy choice; max_element returns the first of equal maxima, so a tie goes to the lowest
    // token id.
    const auto token =
        static_cast<uint32_t>(std::max_element(last.begin(), last.end()) - last.begin());
    // A stop token is neither kept nor appended, so decode(want.kept) never holds it, and stopped
    // tells the line builders that the loop ended before the limit.
    if (quenvale::is_stop_token(token)) {
      run.stopped = true;
      break;
    }
    run.kept.push_back(token);
    ids.push_back(token);
  }
  return run;
}

TEST(ShippedModelTest, BothPathsAnswerWithTheReferenceGreedyTokens) {
  const LoopRun want = reference_run(prompt_ids(kPrompt), kMaxTokens);
  // The expected console lines depend on the layer count, and the shipped model has 5 layers.
  ASSERT_EQ(want.layers, 5u);
  const std::string text = decode(want.kept);
  ASSERT_FALSE(text.empty());
  // The config path goes into startup_lines, which builds the startup output the binary is
  // expected to print.
  const std::string config = engine_testing::shipped_model_dir() + "/config.json";
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "turbo" : "ghost");
    std::vector<std::string> args = {"--model",      engine_testing::shipped_model_path(),
                                     "--tokenizer",  engine_testing::shipped_tokenizer_path(),
                                     "--max-tokens", std::to_string(kMaxTokens),
                                     kPrompt};
    // "--gpu 0" goes ahead of the other options and selects the turbo path; without it the binary
    // runs the ghost path.
    if (gpu) args.insert(args.begin(), {"--gpu", "0"});
    ProcessResult r = run_quenvale(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // mask_device_reason hides the device failure reason, so the expected text does not hang on
    // the tensor library's wording.
    EXPECT_EQ(mask_device_reason(r.out), startup_lines(config, 48, gpu, kPrompt) +
                                             (gpu ? turbo_lines(want) : ghost_lines(want)) +
                                             response_lines(text));
    // The masked comparison cannot see the reason, so these two checks on the raw output require
    // that one is printed and that it is not empty.
    if (gpu) {
      // The reason is the tensor library's own text, whatever it says.
      EXPECT_NE(r.out.find("⚠️ CUDA device 0 failed: "), std::string::npos);
      EXPECT_EQ(r.out.find("⚠️ CUDA device 0 failed: , falling back"), std::string::npos);
    }
  }
}

// All behaviour comes from kernel_sets::OnEachSet; QV_ON_EACH_KERNEL_SET below runs the test once
// per kernel set.
class ShippedModelOnEachSet : public kernel_sets::OnEachSet {};

TEST_P(ShippedModelOnEachSet, BothPathsAnswerWithTheReferenceGreedyTokens) {
  // static, so the slow reference run is done once and shared by every kernel-set instance in this
  // process.
  static const LoopRun want = reference_run(prompt_ids(kPrompt), kMaxTokens);
  ASSERT_EQ(want.layers, 5u);
  const std::string text = decode(want.kept);
  ASSERT_FALSE(text.empty());
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "turbo" : "ghost");
    auto engine = make_engine(engine_testing::shipped_model_path(), gpu);
    ASSERT_TRUE(engine);
    // generate_captured runs inside this process, so the engine runs with whatever kernel set the
    // fixture has selected.
    const Generation g = generate_captured(*engine, kPrompt, kMaxTokens);
    ASSERT_TRUE(g.text) << g.text.error().message();
    EXPECT_EQ(*g.text, text);
  }
}

QV_ON_EACH_KERNEL_SET(ShippedModelOnEachSet);

}  // namespace
}  // namespace generation_testing
