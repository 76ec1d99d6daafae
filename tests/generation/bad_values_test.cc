// Models that can only give numbers that are not numbers end with an error on both paths:
// unusable configuration values at start-up, before the model file is opened; logits that
// hold NaN (here from a weight block whose scale is NaN) at the step that computes them,
// without an answer.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "crafted_model.h"
#include "engine_fixture.h"
#include "generation_fixture.h"

namespace generation_testing {
namespace {

using engine_testing::ProcessResult;
using qvl_testing::ModelSizes;

std::vector<std::string> args_for(const std::string& model, bool gpu, const std::string& tokens) {
  std::vector<std::string> args = {"--model",      model,
                                   "--tokenizer",  engine_testing::shipped_tokenizer_path(),
                                   "--max-tokens", tokens};
  if (gpu) args.insert(args.end(), {"--gpu", "0"});
  args.push_back(kPrompt);
  return args;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(BadValuesTest, UnusableConfigurationValuesEndStartUpBeforeTheModelFileOpens) {
  struct Case {
    std::string name;
    ModelSizes sizes;
    std::string from, to;  // a change to the fixture's config.json
    std::string error;     // empty: the run answers
  };
  ModelSizes odd_width;  // head width 3, shapes otherwise consistent
  odd_width.hidden = 6;
  odd_width.heads = 2;
  odd_width.kv_heads = 1;
  ModelSizes width_two = odd_width;
  width_two.hidden = 4;
  const std::string eps = "\"rms_norm_eps\": 1e-05", theta = "\"rope_theta\": 10000.0";
  const std::vector<Case> cases = {
      {"eps -1",
       {},
       eps,
       "\"rms_norm_eps\": -1",
       "The model configuration's rms_norm_eps is -1: the RMS norms need a finite epsilon of at "
       "least 0"},
      {"theta 0",
       {},
       theta,
       "\"rope_theta\": 0",
       "The model configuration's rope_theta is 0: the rotary embedding needs a finite base "
       "above 0"},
      {"theta -10000",
       {},
       theta,
       "\"rope_theta\": -10000",
       "The model configuration's rope_theta is -10000: the rotary embedding needs a finite base "
       "above 0"},
      {"hidden 6, 2 heads", odd_width, "", "",
       "The model configuration's head width (hidden_size 6 / num_attention_heads 2) is 3: the "
       "rotary embedding needs an even head width of at least 2"},
      {"eps 0", {}, eps, "\"rms_norm_eps\": 0", ""},
      {"theta 1e-6", {}, theta, "\"rope_theta\": 1e-6", ""},
      {"head width 2", width_two, "", "", ""},
  };
  for (const Case& c : cases) {
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(fmt::format("{} gpu {}", c.name, gpu));
      auto dir = model_dir();
      const std::string model =
          engine_testing::write_fixture_model(*dir, "m.qvl", c.sizes, qvl::Coding::k8Bit, 3);
      ASSERT_FALSE(model.empty());
      if (!c.from.empty()) {
        std::ofstream(dir->file("config.json"))
            << replaced(engine_testing::config_json_for(c.sizes), c.from, c.to);
      }
      ProcessResult r = run_quenvale(args_for(model, gpu, "2"));
      if (c.error.empty()) {
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\n--- RESPONSE ---\n"), std::string::npos);
        continue;
      }
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "❌ Failed to initialize Quenvale: " + c.error +
                           "\n   (Make sure you provided a valid model path via --model)\n");
      EXPECT_EQ(mask_device_reason(r.out),
                std::string("🧠 Quenvale waking up...\n") +
                    (gpu ? "⚠️ CUDA device 0 failed: …, falling back to CPU\n"
                         : "ℹ️ No GPU index specified, using CPU\n") +
                    "📜 Found local config: " + dir->file("config.json") + "\n");
    }
  }
}

// Any token is followed by `next`.
std::vector<Transition> always(uint32_t next) {
  return {{std::nullopt, {next}}};
}

// A token whose embedding block (32 rows of width 8) holds no id of the prompt: only the
// steps after it is chosen read that block.
uint32_t far_token() {
  const std::vector<uint32_t> ids = prompt_ids(kPrompt);
  for (uint32_t block = 15; block > 0; --block) {
    if (std::none_of(ids.begin(), ids.end(), [&](uint32_t id) { return id / 32 == block; })) {
      return block * 32 + 1;
    }
  }
  ADD_FAILURE() << "every embedding block holds a prompt id";
  return 0;
}

struct NanCase {
  std::string name;
  NanBlock nan;
  uint32_t next;  // the token that follows any token
  uint64_t step;  // the step whose logits hold NaN
  size_t nans;    // how many of the 512 logits of its last position are NaN
};

std::vector<NanCase> nan_cases() {
  std::vector<NanCase> cases;
  // Rows 0 to 31 of the output head: 32 NaN logits from the prompt pass on.
  cases.push_back({"output_head", NanBlock{"lm_head.weight", 0}, kThe, 0, 32});
  // The embedding row of the token chosen at step 0: every logit of step 1.
  const uint32_t far = far_token();
  cases.push_back({"embedding", NanBlock{"model.embed_tokens.weight", far / 32}, far, 1, 512});
  return cases;
}

std::string nan_error(const NanCase& c) {
  return fmt::format("NaN logits at step {} ({} of 512): the model gives no usable numbers", c.step,
                     c.nans);
}

// What a loop prints before it fails at the case's step (no end line).
std::string lines_before_failure(const NanCase& c, bool turbo) {
  const size_t n = prompt_ids(kPrompt).size();
  if (turbo) {
    std::string out = fmt::format(
        "🚀 TURBO Inference starting ({} prompt tokens)...\n"
        "🚀 Turbo layer 0/2 (KV-cache: 0 tokens)...\n",
        n);
    if (c.step == 1) {
      out += fmt::format(
          "🚀 Generated 1 tokens (KV-cache: {0} entries)...\n"
          "🚀 Turbo layer 0/2 (KV-cache: {0} tokens)...\n",
          n);
    }
    return out;
  }
  std::string out =
      "🤖 Ghost Inference starting (no turbo)...\n👻 Ghost processing layer 0/2...\n";
  if (c.step == 1) {
    out += fmt::format(
        "🔢 Token 0: {} (seq_len={})\n🔤 Generated 1 tokens...\n"
        "👻 Ghost processing layer 0/2...\n",
        c.next, n);
  }
  return out;
}

TEST(BadValuesTest, NanLogitsEndGenerationAtTheirStepOnBothPaths) {
  for (const NanCase& c : nan_cases()) {
    auto dir = model_dir();
    const std::string path =
        write_chain_model_with_nan_block(*dir, "m.qvl", tiny(2), always(c.next), c.nan);
    ASSERT_FALSE(path.empty());
    for (bool turbo : {false, true}) {
      SCOPED_TRACE(fmt::format("{} turbo {}", c.name, turbo));
      auto engine = make_engine(path, turbo);
      ASSERT_TRUE(engine);
      Generation g = generate_captured(*engine, kPrompt, 5);
      ASSERT_FALSE(g.text);
      EXPECT_EQ(g.text.error().kind(), base::ErrorKind::kMessage);
      EXPECT_EQ(g.text.error().message(), nan_error(c));
      EXPECT_EQ(g.out, lines_before_failure(c, turbo));
    }
  }
}

TEST(BadValuesTest, NanLogitsExitWithTheErrorAndNoResponse) {
  for (const NanCase& c : nan_cases()) {
    auto dir = model_dir();
    const std::string path =
        write_chain_model_with_nan_block(*dir, "m.qvl", tiny(2), always(c.next), c.nan);
    ASSERT_FALSE(path.empty());
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(fmt::format("{} gpu {}", c.name, gpu));
      ProcessResult r = run_quenvale(args_for(path, gpu, "5"));
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "Error: \"" + nan_error(c) + "\"\n");
      EXPECT_EQ(
          mask_device_reason(r.out),
          startup_lines(dir->file("config.json"), 21, gpu, kPrompt) + lines_before_failure(c, gpu));
    }
  }
}

}  // namespace
}  // namespace generation_testing
