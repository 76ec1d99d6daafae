// The ghost token loop on hand-crafted models: every console line of a run, the kept tokens
// and the decoded text for the limit, stop tokens, ties and special tokens; the stop set and
// the chat template; the failures of an overlong sequence and of a head split that does not
// fit the hidden size.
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
  std::vector<uint32_t> alternating;
  std::string alternating_text;
  for (int i = 0; i < 25; ++i) {
    alternating.insert(alternating.end(), {kThe, kA});
    alternating_text += i == 0 ? "the a" : " the a";
  }
  const std::vector<Transition> cycle = {{std::nullopt, {kThe}}, {kThe, {kA}}, {kA, {kThe}}};
  std::vector<LoopCase> cases = {
      {"limit_zero", tiny(2), cycle, 0, {}, false, ""},
      {"stop_at_step_zero", tiny(2), {{std::nullopt, {kEos}}}, 5, {}, true, ""},
      {"fifty_steps_without_stop", tiny(2), cycle, 50, alternating, false, alternating_text},
      {"twenty_four_layers", tiny(24), cycle, 2, {kThe, kA}, false, "the a"},
      {"nine_layers", tiny(9), cycle, 2, {kThe, kA}, false, "the a"},
      // Equal largest logits: the lowest id wins.
      {"tie_takes_lowest_id",
       tiny(2),
       {{std::nullopt, {300, kThe, 410}}},
       3,
       {kThe, kThe, kThe},
       false,
       "the the the"},
      // An all-zero output head: every logit ties, id 0 ("<unk>", special) every step.
      {"all_logits_equal", tiny(2), {}, 3, {0, 0, 0}, false, ""},
      // "<s>" is kept and extends the sequence, but is left out of the text.
      {"special_token_is_kept_but_not_decoded",
       tiny(2),
       {{std::nullopt, {kThe}}, {kThe, {kBos}}, {kBos, {kA}}, {kA, {kEos}}},
       10,
       {kThe, kBos, kA},
       true,
       "the a"},
  };
  for (uint32_t stop : {kEos, 128001u, 151643u, 151645u}) {
    cases.push_back({fmt::format("stop_id_{}", stop),
                     tiny(2, stop < 512 ? 512 : 151646),
                     {{std::nullopt, {kThe}}, {kThe, {stop}}},
                     5,
                     {kThe},
                     true,
                     "the"});
  }
  return cases;
}

class GhostLoopTest : public testing::TestWithParam<LoopCase> {};

TEST_P(GhostLoopTest, PrintsEveryLineAndReturnsTheKeptTokensText) {
  expect_loop_case(GetParam(), /*turbo=*/false);
}

INSTANTIATE_TEST_SUITE_P(Cases, GhostLoopTest, testing::ValuesIn(loop_cases()),
                         [](const testing::TestParamInfo<LoopCase>& case_info) {
                           return case_info.param.name;
                         });

TEST(GhostLinesTest, FiftyStepsShowSeqLenAndProgressAtEveryFifthToken) {
  // A literal spot check of the expected-lines builder used above.
  const std::string lines =
      ghost_lines({.prompt_count = 10, .layers = 24, .kept = std::vector<uint32_t>(50, 7)});
  EXPECT_NE(lines.find("👻 Ghost processing layer 20/24...\n🔢 Token 49: 7 (seq_len=59)\n"
                       "✅ Generation complete (50 tokens).\n"),
            std::string::npos);
  EXPECT_NE(lines.find("(seq_len=55)\n🔤 Generated 46 tokens...\n"), std::string::npos);
  EXPECT_EQ(lines.find("Generated 47"), std::string::npos);
}

TEST(StopSetTest, HoldsExactlyTheFourIds) {
  for (uint32_t id : {0u, 1u, 3u, 128000u, 128002u, 151642u, 151644u, 151646u, 4294967295u}) {
    EXPECT_FALSE(quenvale::is_stop_token(id)) << id;
  }
  for (uint32_t id : {2u, 128001u, 151643u, 151645u})
    EXPECT_TRUE(quenvale::is_stop_token(id)) << id;
}

TEST(StopSetTest, ConfiguredEndOfSequenceIdIsNoStopToken) {
  // config.json names "▁the" as its end-of-sequence id: both paths keep it all the same.
  auto dir_owner = model_dir();
  const TempDir& dir = *dir_owner;
  const std::string path = write_chain_model(dir, "m.qvl", tiny(2), {{std::nullopt, {kThe}}});
  ASSERT_FALSE(path.empty());
  std::string config = engine_testing::config_json_for(tiny(2));
  const std::string eos = "\"eos_token_id\": 2";
  ASSERT_NE(config.find(eos), std::string::npos);
  config.replace(config.find(eos), eos.size(), "\"eos_token_id\": 265");
  std::ofstream(dir.file("config.json")) << config;
  for (bool gpu : {false, true}) {
    auto engine = make_engine(path, gpu);
    ASSERT_TRUE(engine);
    Generation g = generate_captured(*engine, kPrompt, 2);
    ASSERT_TRUE(g.text) << g.text.error().message();
    EXPECT_EQ(*g.text, "the the") << (gpu ? "turbo" : "ghost");
  }
}

TEST(ChatTemplateTest, WrapsThePromptAfterAnOptionalExtraContext) {
  struct Case {
    std::optional<std::string> extra;
    std::string prompt;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "hi", "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
           {std::nullopt, "", "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n"},
           {std::nullopt, "a\nb", "<|im_start|>user\na\nb<|im_end|>\n<|im_start|>assistant\n"},
           {"notes", "hi",
            "### EXTRA CONTEXT:\nnotes\n\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
           {"", "hi",
            "### EXTRA CONTEXT:\n\n\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n"},
       }) {
    EXPECT_EQ(quenvale::format_chat_prompt(c.extra, c.prompt), c.want);
  }
}

TEST(GhostFailureTest, HeadSplitThatDoesNotFitTheHiddenSizeFailsInTheFirstLayer) {
  // 100 / 3 heads gives head width 33: the queries of width 100 do not split into 3 x 33.
  auto dir_owner = model_dir();
  const TempDir& dir = *dir_owner;
  ModelSizes s;
  s.hidden = 100;
  s.intermediate = 16;
  s.layers = 2;
  s.heads = 3;
  s.kv_heads = 3;
  const std::string path =
      engine_testing::write_fixture_model(dir, "m.qvl", s, qvl::Coding::kRaw, 5);
  auto engine = make_engine(path, /*gpu=*/false);
  ASSERT_TRUE(engine);
  const size_t n = prompt_ids(kPrompt).size();
  Generation g = generate_captured(*engine, kPrompt, 3);
  ASSERT_FALSE(g.text);
  EXPECT_EQ(g.text.error().kind(), base::ErrorKind::kTensor);
  EXPECT_TRUE(g.text.error().message().starts_with("reshape: cannot reshape "))
      << g.text.error().message();
  EXPECT_TRUE(g.text.error().message().ends_with(
      fmt::format(" to [1, {}, 3, 33] ({} elements)", n, 99 * n)))
      << g.text.error().message();
  EXPECT_EQ(g.out,
            "🤖 Ghost Inference starting (no turbo)...\n👻 Ghost processing layer 0/2...\n");
}

TEST(GhostFailureTest, PromptIdPastTheVocabularyFailsAtTheEmbeddingOnBothPaths) {
  // A configuration of 100 ids under a tokenizer of 512: the lookup refuses, reads nothing.
  auto dir_owner = model_dir();
  const std::string path =
      write_chain_model(*dir_owner, "m.qvl", tiny(2, 100), {{std::nullopt, {5}}});
  ASSERT_FALSE(path.empty());
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "turbo" : "ghost");
    auto engine = make_engine(path, gpu);
    ASSERT_TRUE(engine);
    Generation g = generate_captured(*engine, kPrompt, 2);
    ASSERT_FALSE(g.text);
    EXPECT_EQ(g.text.error().kind(), base::ErrorKind::kTensor);
    EXPECT_TRUE(g.text.error().message().starts_with("embedding: ")) << g.text.error().message();
    EXPECT_EQ(g.out, gpu ? fmt::format("🚀 TURBO Inference starting ({} prompt tokens)...\n",
                                       prompt_ids(kPrompt).size())
                         : "🤖 Ghost Inference starting (no turbo)...\n");
  }
}

TEST(GhostFailureTest, PositionPastTheRotaryTablesFailsTheStepThatRunsIt) {
  // A prompt of exactly 4096 ids runs once; the step with the 4097th position fails.
  std::string prompt = "a";
  const size_t base = prompt_ids(prompt).size();
  ASSERT_LT(base, 4096u);
  for (size_t i = base; i < 4096; ++i) prompt += " a";
  ASSERT_EQ(prompt_ids(prompt).size(), 4096u);

  auto dir_owner = model_dir();
  const TempDir& dir = *dir_owner;
  ModelSizes s = tiny(1);
  s.heads = 1;
  const std::string path = write_chain_model(dir, "m.qvl", s, {{std::nullopt, {kThe}}});
  auto engine = make_engine(path, /*gpu=*/false);
  ASSERT_TRUE(engine);
  Generation g = generate_captured(*engine, prompt, 5);
  ASSERT_FALSE(g.text);
  EXPECT_EQ(g.text.error().debug(),
            "Tensor(\"narrow: start 0 + length 4097 exceeds size 4096 of dimension 0 of shape "
            "[4096, 4]\")");
  EXPECT_EQ(g.out,
            "🤖 Ghost Inference starting (no turbo)...\n"
            "👻 Ghost processing layer 0/1...\n"
            "🔢 Token 0: 265 (seq_len=4096)\n"
            "🔤 Generated 1 tokens...\n"
            "👻 Ghost processing layer 0/1...\n");
}

}  // namespace
}  // namespace generation_testing
