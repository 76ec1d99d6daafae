// The turbo token loop on hand-crafted models: every console line of a run with its
// KV-cache counts, the kept tokens and the decoded text for the limit and for stop tokens,
// and the failure of turbo settings that do not fit the weights.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "crafted_model.h"
#include "engine_fixture.h"
#include "generation_fixture.h"

namespace generation_testing {
namespace {

using qvl_testing::ModelSizes;
using qvl_testing::TempDir;

std::vector<LoopCase> loop_cases() {
  const std::vector<Transition> cycle = {{std::nullopt, {kThe}}, {kThe, {kA}}, {kA, {kThe}}};
  const std::vector<Transition> with_bos = {
      {std::nullopt, {kThe}}, {kThe, {kBos}}, {kBos, {kA}}, {kA, {kEos}}};
  return {
      // The prompt pass runs even without a step.
      {"limit_zero", tiny(24), cycle, 0, {}, false, ""},
      // Without a step the prompt pass's choice is never tested, stop token or not.
      {"limit_zero_after_a_stop_choice", tiny(2), {{std::nullopt, {kEos}}}, 0, {}, false, ""},
      {"stop_from_the_prompt_pass", tiny(24), {{std::nullopt, {kEos}}}, 3, {}, true, ""},
      {"limit_without_stop",
       tiny(24),
       cycle,
       7,
       {kThe, kA, kThe, kA, kThe, kA, kThe},
       false,
       "the a the a the a the"},
      // "<s>" is kept like any other token; the stop comes at step 3.
      {"stop_at_step_three", tiny(24), with_bos, 10, {kThe, kBos, kA}, true, "the a"},
      {"stop_id_151645",
       tiny(2, 151646),
       {{std::nullopt, {kThe}}, {kThe, {151645}}},
       4,
       {kThe},
       true,
       "the"},
  };
}

class TurboLoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(TurboLoopTest, PrintsEveryLineWithCacheCountsAndReturnsTheKeptTokensText) {
  expect_loop_case(GetParam(), /*turbo=*/true);
}

INSTANTIATE_TEST_SUITE_P(Cases, TurboLoopTest, testing::ValuesIn(loop_cases()),
                         [](const testing::TestParamInfo<LoopCase>& case_info) {
                           return case_info.param.name;
                         });

TEST(TurboLinesTest, CacheCountsOfTwentyFourLayers) {
  // A literal spot check of the expected-lines builder used above (prompt of 9 ids).
  EXPECT_EQ(turbo_lines({.prompt_count = 9, .layers = 24, .kept = {5}, .stopped = true}),
            "🚀 TURBO Inference starting (9 prompt tokens)...\n"
            "🚀 Turbo layer 0/24 (KV-cache: 0 tokens)...\n"
            "🚀 Turbo layer 10/24 (KV-cache: 9 tokens)...\n"
            "🚀 Turbo layer 20/24 (KV-cache: 9 tokens)...\n"
            "🚀 Generated 1 tokens (KV-cache: 9 entries)...\n"
            "🚀 Turbo layer 0/24 (KV-cache: 9 tokens)...\n"
            "🚀 Turbo layer 10/24 (KV-cache: 10 tokens)...\n"
            "🚀 Turbo layer 20/24 (KV-cache: 10 tokens)...\n"
            "🛑 EOS token reached at step 1\n"
            "🚀 TURBO complete! 1 tokens generated (prompt: 9, KV-cache: 10 entries)\n");
  const std::string seven =
      turbo_lines({.prompt_count = 9, .layers = 2, .kept = std::vector<uint32_t>(7, 5)});
  EXPECT_NE(seven.find("🚀 Generated 6 tokens (KV-cache: 14 entries)...\n"), std::string::npos);
  EXPECT_TRUE(
      seven.ends_with("🚀 TURBO complete! 7 tokens generated (prompt: 9, KV-cache: 16 entries)\n"));
}

TEST(TurboFailureTest, QwenThirtyTwoSettingsThatDoNotFitTheWeightsFailInTheFirstLayer) {
  // 64 layers of hidden size 5120 get 40 heads, 8 key/value heads and head width 128,
  // whatever the configuration says; this one has one key/value head of width 8, so the
  // keys of width 8 cannot split into 8 x 128. Only the tensors that the first layer loads
  // before the split are in the file, all zero and sparse.
  auto dir = model_dir();
  ModelSizes s;
  s.hidden = 5120;
  s.intermediate = 8;
  s.layers = 64;
  s.heads = 640;
  s.kv_heads = 1;
  qvl_testing::QvlBuilder builder;
  const uint64_t h = s.hidden;
  add_zero_tensor(builder, "model.embed_tokens.weight", s.vocab * h);
  add_zero_tensor(builder, "model.layers.0.input_layernorm.weight", h);
  add_zero_tensor(builder, "model.layers.0.self_attn.q_proj.weight", h * h);
  add_zero_tensor(builder, "model.layers.0.self_attn.k_proj.weight", 8 * h);
  add_zero_tensor(builder, "model.layers.0.self_attn.v_proj.weight", 8 * h);
  add_zero_tensor(builder, "model.layers.0.self_attn.o_proj.weight", h * h);
  const std::string path = dir->file("m.qvl");
  ASSERT_TRUE(builder.write(path));
  std::ofstream(dir->file("config.json")) << engine_testing::config_json_for(s);

  engine_testing::ProcessResult r =
      run_quenvale({"--model", path, "--tokenizer", engine_testing::shipped_tokenizer_path(),
                    "--gpu", "0", "--max-tokens", "3", kPrompt});
  const size_t n = prompt_ids(kPrompt).size();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, fmt::format("Error: Tensor(\"reshape: cannot reshape [1, {0}, 8] ({1} elements) "
                               "to [1, {0}, 8, 128] ({2} elements)\")\n",
                               n, 8 * n, 1024 * n));
  EXPECT_EQ(mask_device_reason(r.out),
            "🧠 Quenvale waking up...\n"
            "⚠️ CUDA device 0 failed: …, falling back to CPU\n"
            "📜 Found local config: " +
                dir->file("config.json") +
                "\n"
                "🔍 Scanning .qvl metadata (6 tensors)...\n"
                "✅ Metadata loaded. Ready for lazy extraction.\n"
                "🚀 TURBO MODE: Qwen 32B config detected - enabling KV-Cache + Flash Attention!\n"
                "💬 Prompt: Once upon a time\n"
                "🤖 Thinking...\n" +
                fmt::format("🚀 TURBO Inference starting ({} prompt tokens)...\n", n) +
                "🚀 Turbo layer 0/64 (KV-cache: 0 tokens)...\n");
}

}  // namespace
}  // namespace generation_testing
