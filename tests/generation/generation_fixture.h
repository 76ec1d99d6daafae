// Running generations in this process with standard output captured, the prompt ids of the
// shipped tokenizer, and the console lines that the two token loops print for a known run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crafted_model.h"
#include "platform/base/error.h"
#include "platform/tokenizer/tokenizer.h"
#include "process.h"
#include "quenvale/engine.h"
#include "support/qvl_writer.h"

namespace generation_testing {

// Ids of the shipped tokenizer: "▁the", "▁a", "<s>" (special, not a stop token), "</s>".
inline constexpr uint32_t kThe = 265, kA = 261, kBos = 1, kEos = 2;
inline const std::string kPrompt = "Once upon a time";

// A crafted model's sizes: width 8, two heads sharing one key/value head.
inline qvl_testing::ModelSizes tiny(uint32_t layers, uint32_t vocab = 512) {
  qvl_testing::ModelSizes s;
  s.hidden = 8;
  s.intermediate = 8;
  s.vocab = vocab;
  s.layers = layers;
  s.heads = 2;
  s.kv_heads = 1;
  return s;
}

// One token-loop case: a crafted model, its limit, and the kept ids and text it must give.
struct LoopCase {
  std::string name;
  qvl_testing::ModelSizes sizes;
  std::vector<Transition> transitions;
  uint64_t max_tokens;
  std::vector<uint32_t> kept;
  bool stopped;
  std::string text;
};

// Runs quenvale with the arguments (after the program name), with the suite's worker count.
engine_testing::ProcessResult run_quenvale(const std::vector<std::string>& args);

// The shipped tokenizer, loaded once.
const tok::Tokenizer& shipped_tokenizer();
// The ids of the chat-wrapped prompt (no extra context) with the shipped tokenizer.
std::vector<uint32_t> prompt_ids(const std::string& prompt);
// The shipped tokenizer's decode with special tokens skipped.
std::string decode(const std::vector<uint32_t>& ids);

// An engine on the model with the shipped tokenizer, turbo on when `gpu`; its start-up
// lines are swallowed. Null (with a test failure) when construction fails.
std::unique_ptr<quenvale::InferenceEngine> make_engine(const std::string& model_path, bool gpu);

struct Generation {
  base::Result<std::string> text;
  std::string out;  // everything generate printed on standard output
};
Generation generate_captured(quenvale::InferenceEngine& engine, const std::string& prompt,
                             uint64_t max_tokens);

// The command line's lines up to "🤖 Thinking..." for a model with a config.json beside it:
// `gpu` adds the device fallback line (its reason masked, see mask_device_reason) and the
// generic turbo line.
std::string startup_lines(const std::string& config_path, size_t tensors, bool gpu,
                          const std::string& prompt);
// The output with the tensor library's reason in "⚠️ CUDA device 0 failed: <reason>, falling
// back to CPU" replaced by "…".
std::string mask_device_reason(const std::string& out);
// The response block after a successful answer.
std::string response_lines(const std::string& text);

// What one token loop did: the kept ids in order, and whether a stop token ended it (at
// step kept.size()) rather than the limit.
struct LoopRun {
  size_t prompt_count = 0;
  size_t layers = 0;
  std::vector<uint32_t> kept;
  bool stopped = false;
};

// The ghost path's lines, start line to end line.
std::string ghost_lines(const LoopRun& run);
// The turbo path's lines, start line to end line.
std::string turbo_lines(const LoopRun& run);

// Runs a loop case on a crafted model, twice on one engine (the turbo path when `turbo`):
// both calls must print exactly the expected lines and return the case's text.
void expect_loop_case(const LoopCase& c, bool turbo);

}  // namespace generation_testing
