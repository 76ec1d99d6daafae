// The command line as a user runs it on a crafted model: every line on standard output and
// standard error and the exit status of an answer, on both paths; a tensor missing from the
// file fails generation after the lines printed so far, without a response block.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "crafted_model.h"
#include "engine_fixture.h"
#include "generation_fixture.h"

namespace generation_testing {
namespace {

using engine_testing::ProcessResult;
using qvl_testing::ModelSizes;

// Ids of the shipped tokenizer: 265 decodes to "the", 261 to "a", and 2 is one of the stop ids, so
// a chain that reaches it ends with a stop line.
constexpr uint32_t kThe = 265, kA = 261, kEos = 2;

// Width 8 with two query heads sharing one key/value head. With two layers, the expected-lines
// builders print only "layer 0/2" for each pass, because they print every tenth layer.
ModelSizes two_layers() {
  ModelSizes s;
  s.hidden = 8;
  s.intermediate = 8;
  s.layers = 2;
  s.heads = 2;
  s.kv_heads = 1;
  return s;
}

// "the", "a", then the stop token.
const std::vector<Transition> kTheAStop = {{std::nullopt, {kThe}}, {kThe, {kA}}, {kA, {kEos}}};

// Model and shipped tokenizer come first, then the case's options, and the prompt last as the one
// positional argument.
std::vector<std::string> args_for(const std::string& model, std::vector<std::string> extra,
                                  const std::string& prompt) {
  std::vector<std::string> args = {"--model", model, "--tokenizer",
                                   engine_testing::shipped_tokenizer_path()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(prompt);
  return args;
}

// Without --gpu the ghost path runs. The chain after the template's last token gives 265, then
// 261, then the stop id 2, well inside the limit of 10. Two tokens are kept, at seq_len n and n+1,
// and a third pass ends at the stop. "Generated 1 tokens" appears only once because the progress
// line is printed at steps 0, 5, 10 and so on.
TEST(CliAnswerTest, GhostAnswerPrintsEveryLineInOrder) {
  auto dir = model_dir();
  const std::string model = write_chain_model(*dir, "m.qvl", two_layers(), kTheAStop);
  ASSERT_FALSE(model.empty());
  ProcessResult r = run_quenvale(args_for(model, {"--max-tokens", "10"}, "the a"));
  // seq_len counts the chat-wrapped prompt ids, not the three words the user typed.
  const size_t n = prompt_ids("the a").size();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // The answer is the kept tokens alone: never the prompt, never the template.
  EXPECT_EQ(r.out,
            "🧠 Quenvale waking up...\n"
            "ℹ️ No GPU index specified, using CPU\n"
            "📜 Found local config: " +
                dir->file("config.json") +
                "\n"
                "🔍 Scanning .qvl metadata (21 tensors)...\n"
                "✅ Metadata loaded. Ready for lazy extraction.\n"
                "⚠️ TURBO disabled (CPU mode) - KV-Cache requires GPU\n"
                "💬 Prompt: the a\n"
                "🤖 Thinking...\n"
                "🤖 Ghost Inference starting (no turbo)...\n"
                "👻 Ghost processing layer 0/2...\n" +
                fmt::format("🔢 Token 0: 265 (seq_len={})\n", n) +
                "🔤 Generated 1 tokens...\n"
                "👻 Ghost processing layer 0/2...\n" +
                fmt::format("🔢 Token 1: 261 (seq_len={})\n", n + 1) +
                "👻 Ghost processing layer 0/2...\n"
                "🛑 EOS token reached at step 2\n"
                "✅ Generation complete (2 tokens).\n"
                "\n--- RESPONSE ---\nthe a\n----------------\n");
}

// Limit 0 keeps nothing and limit 1 keeps only "the"; neither reaches the stop. Only the GPU case
// with limit 10 runs the chain on to the stop id after "the a". A GPU request falls back to CPU
// yet still takes the turbo path.
TEST(CliAnswerTest, AnswersOnBothPathsPrintEveryLineInOrder) {
  struct Case {
    bool gpu;
    std::string max_tokens;
    std::vector<uint32_t> kept;
    bool stopped;
    std::string text;
  };
  auto dir = model_dir();
  const std::string model = write_chain_model(*dir, "m.qvl", two_layers(), kTheAStop);
  ASSERT_FALSE(model.empty());
  const std::string prompt = "Hello\nthere";  // printed unchanged, line break included
  const size_t n = prompt_ids(prompt).size();
  for (const Case& c : std::vector<Case>{
           {false, "0", {}, false, ""},
           {false, "1", {kThe}, false, "the"},
           {true, "0", {}, false, ""},
           {true, "1", {kThe}, false, "the"},
           {true, "10", {kThe, kA}, true, "the a"},
       }) {
    SCOPED_TRACE(fmt::format("gpu {} max-tokens {}", c.gpu, c.max_tokens));
    std::vector<std::string> extra = {"--max-tokens", c.max_tokens};
    // Asking for device 0 makes startup_lines expect the fallback line and the generic turbo line
    // instead of the CPU lines.
    if (c.gpu) extra.insert(extra.end(), {"--gpu", "0"});
    ProcessResult r = run_quenvale(args_for(model, extra, prompt));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const LoopRun run{.prompt_count = n, .layers = 2, .kept = c.kept, .stopped = c.stopped};
    // The fallback reason is masked to "…" on both sides, so only the surrounding text must match.
    EXPECT_EQ(mask_device_reason(r.out),
              startup_lines(dir->file("config.json"), 21, c.gpu, prompt) +
                  (c.gpu ? turbo_lines(run) : ghost_lines(run)) + response_lines(c.text));
  }
}

// Leaving out one tensor drops the scanned count from 21 to 20. The process then exits 1 with the
// error on standard error, and standard output stops at the loop lines already printed, with no
// completion line and no response block. A missing embedding fails before any layer line. A
// missing down projection fails after the first layer line of either path. A missing output head
// fails after the layers, before any token line.
TEST(CliAnswerTest, MissingTensorFailsGenerationWithoutResponse) {
  struct Case {
    std::string missing;
    bool gpu;
    std::string last_lines;  // what the loop printed before the failure
  };
  const size_t n = prompt_ids("hi").size();
  const std::string ghost_start = "🤖 Ghost Inference starting (no turbo)...\n";
  const std::string ghost_layer = "👻 Ghost processing layer 0/2...\n";
  for (const Case& c : std::vector<Case>{
           {"model.layers.0.mlp.down_proj.weight", false, ghost_start + ghost_layer},
           {"model.layers.0.mlp.down_proj.weight", true,
            fmt::format("🚀 TURBO Inference starting ({} prompt tokens)...\n"
                        "🚀 Turbo layer 0/2 (KV-cache: 0 tokens)...\n",
                        n)},
           {"model.embed_tokens.weight", false, ghost_start},
           {"lm_head.weight", false, ghost_start + ghost_layer},
       }) {
    SCOPED_TRACE(fmt::format("{} gpu {}", c.missing, c.gpu));
    // Each case writes its own model with a different tensor left out, so each needs a fresh
    // directory and config.json.
    auto dir = model_dir();
    const std::string model = write_chain_model(*dir, "m.qvl", two_layers(), kTheAStop, c.missing);
    ASSERT_FALSE(model.empty());
    std::vector<std::string> extra = {"--max-tokens", "3"};
    if (c.gpu) extra.insert(extra.end(), {"--gpu", "0"});
    ProcessResult r = run_quenvale(args_for(model, extra, "hi"));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: \"Tensor not found\"\n");
    EXPECT_EQ(mask_device_reason(r.out),
              startup_lines(dir->file("config.json"), 20, c.gpu, "hi") + c.last_lines);
  }
}

}  // namespace
}  // namespace generation_testing
