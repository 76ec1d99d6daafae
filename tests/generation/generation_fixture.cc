// Captured generations and the expected console lines of the two token loops.
#include "generation_fixture.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include "platform/workers/workers.h"

#include <algorithm>

#include "engine_fixture.h"
#include "platform/base/file.h"
#include "quibe/pool_manager.h"

namespace generation_testing {

namespace {

// The suite runs with at most two workers, as on the two-core CI machine: on a busy
// many-core machine the idle workers of the tensor library spin between the many tiny
// operations of these models and slow them down some fiftyfold. No result depends on the
// worker count.
constexpr int kWorkers = 2;

// SetUp runs once before any test. min keeps a machine's smaller count and never raises it.
class TwoWorkers : public testing::Environment {
 public:
  void SetUp() override { workers::set_thread_count(std::min(workers::thread_count(), kWorkers)); }
};

// Registering at static initialization hands the environment to gtest. The pointer is never read,
// hence maybe_unused.
[[maybe_unused]] testing::Environment* const kTwoWorkers =
    testing::AddGlobalTestEnvironment(new TwoWorkers);

}  // namespace

engine_testing::ProcessResult run_quenvale(const std::vector<std::string>& args) {
  // The child process gets the same two-worker limit through OMP_NUM_THREADS.
  return engine_testing::run_quenvale(args, {{"OMP_NUM_THREADS", std::to_string(kWorkers)}});
}

const tok::Tokenizer& shipped_tokenizer() {
  // Built once on the first call. A read or parse failure aborts the whole binary, because the
  // initializer cannot return an error.
  static const tok::Tokenizer tokenizer = [] {
    auto text = base::read_file_text(engine_testing::shipped_tokenizer_path());
    if (!text) std::abort();
    auto parsed = tok::Tokenizer::from_json(*text);
    if (!parsed) std::abort();
    return std::move(*parsed);
  }();
  return tokenizer;
}

std::vector<uint32_t> prompt_ids(const std::string& prompt) {
  // The prompt goes through the same chat template without extra context, so the count includes
  // the template ids. On failure a test failure is recorded and an empty list comes back, making n
  // zero.
  auto ids = shipped_tokenizer().encode(quenvale::format_chat_prompt(std::nullopt, prompt), true);
  EXPECT_TRUE(ids) << ids.error().message();
  return ids ? *ids : std::vector<uint32_t>{};
}

std::string decode(const std::vector<uint32_t>& ids) {
  auto text = shipped_tokenizer().decode(ids, true);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

std::unique_ptr<quenvale::InferenceEngine> make_engine(const std::string& model_path, bool gpu) {
  // The engine's start-up lines are discarded, so each capture in generate_captured starts at the
  // loop's first line.
  testing::internal::CaptureStdout();
  // Device index 0 for gpu, nullopt for CPU.
  auto engine = quenvale::InferenceEngine::create(gpu ? std::optional<uint64_t>(0) : std::nullopt,
                                                  quibe::PoolManager::create(), model_path,
                                                  engine_testing::shipped_tokenizer_path());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(engine) << engine.error().message();
  return engine ? std::move(*engine) : nullptr;
}

Generation generate_captured(quenvale::InferenceEngine& engine, const std::string& prompt,
                             uint64_t max_tokens) {
  testing::internal::CaptureStdout();
  base::Result<std::string> text = engine.generate(prompt, max_tokens);
  std::string out = testing::internal::GetCapturedStdout();
  return {std::move(text), std::move(out)};
}

std::string startup_lines(const std::string& config_path, size_t tensors, bool gpu,
                          const std::string& prompt) {
  // The GPU variant already carries the masked "…" reason that mask_device_reason puts into real
  // output.
  return std::string("🧠 Quenvale waking up...\n") +
         (gpu ? "⚠️ CUDA device 0 failed: …, falling back to CPU\n"
              : "ℹ️ No GPU index specified, using CPU\n") +
         "📜 Found local config: " + config_path + "\n" +
         fmt::format("🔍 Scanning .qvl metadata ({} tensors)...\n", tensors) +
         "✅ Metadata loaded. Ready for lazy extraction.\n" +
         (gpu ? "🚀 TURBO MODE: Generic config - enabling KV-Cache + Flash Attention!\n"
              : "⚠️ TURBO disabled (CPU mode) - KV-Cache requires GPU\n") +
         "💬 Prompt: " + prompt + "\n🤖 Thinking...\n";
}

std::string mask_device_reason(const std::string& out) {
  const std::string head = "⚠️ CUDA device 0 failed: ", tail = ", falling back to CPU\n";
  // Only the first fallback line is masked.
  const size_t start = out.find(head);
  if (start == std::string::npos) return out;
  const size_t line_end = out.find('\n', start);
  // rfind from the line end finds the tail closing that line. The later check rejects a tail that
  // lies before the head. For "⚠️ CUDA device 0 failed: no driver, falling back to CPU\n" the
  // result is "⚠️ CUDA device 0 failed: …, falling back to CPU\n". Output that does not match
  // comes back unchanged and fails the comparison visibly.
  const size_t reason_end = out.rfind(tail, line_end);
  if (line_end == std::string::npos || reason_end == std::string::npos || reason_end < start)
    return out;
  return out.substr(0, start + head.size()) + "…" + out.substr(reason_end);
}

std::string response_lines(const std::string& text) {
  return "\n--- RESPONSE ---\n" + text + "\n----------------\n";
}

namespace {

// The lines of layers 0, 10, 20, ... of one pass; `line(i)` gives the line of layer i.
template <class Line>
std::string layer_lines(size_t layers, Line line) {
  std::string out;
  // Layers 0, 10, 20: 24 layers print three lines and 2 layers print one.
  for (size_t i = 0; i < layers; i += 10) out += line(i);
  return out;
}

}  // namespace

// Each kept step prints a pass of layer lines and a token line at seq_len prompt_count + step.
// Steps 0, 5, 10 and so on add a progress line showing step+1. A stop costs one more pass, whose
// result is the stop id, then the stop line with the kept count.
std::string ghost_lines(const LoopRun& run) {
  auto layer = [&](size_t i) {
    return fmt::format("👻 Ghost processing layer {}/{}...\n", i, run.layers);
  };
  std::string out = "🤖 Ghost Inference starting (no turbo)...\n";
  for (size_t step = 0; step < run.kept.size(); ++step) {
    out += layer_lines(run.layers, layer);
    out +=
        fmt::format("🔢 Token {}: {} (seq_len={})\n", step, run.kept[step], run.prompt_count + step);
    if (step % 5 == 0) out += fmt::format("🔤 Generated {} tokens...\n", step + 1);
  }
  if (run.stopped) {
    out += layer_lines(run.layers, layer);
    out += fmt::format("🛑 EOS token reached at step {}\n", run.kept.size());
  }
  return out + fmt::format("✅ Generation complete ({} tokens).\n", run.kept.size());
}

std::string turbo_lines(const LoopRun& run) {
  const size_t n = run.prompt_count;
  // A pass that starts with `before` cached positions and adds `adds`.
  auto pass = [&](size_t before, size_t adds) {
    return layer_lines(run.layers, [&](size_t i) {
      return fmt::format("🚀 Turbo layer {}/{} (KV-cache: {} tokens)...\n", i, run.layers,
                         i == 0 ? before : before + adds);
    });
  };
  std::string out = fmt::format("🚀 TURBO Inference starting ({} prompt tokens)...\n", n);
  // The prompt pass fills the cache from 0 to n; the first kept token comes from it.
  out += pass(0, n);
  for (size_t step = 0; step < run.kept.size(); ++step) {
    // At steps 0, 5, 10 the progress line comes before that step's pass and shows n+step entries.
    if (step % 5 == 0) {
      out += fmt::format("🚀 Generated {} tokens (KV-cache: {} entries)...\n", step + 1, n + step);
    }
    out += pass(n + step, 1);
  }
  // Unlike the ghost path, no pass lines precede the stop line.
  if (run.stopped) out += fmt::format("🛑 EOS token reached at step {}\n", run.kept.size());
  return out +
         fmt::format("🚀 TURBO complete! {} tokens generated (prompt: {}, KV-cache: {} entries)\n",
                     run.kept.size(), n, n + run.kept.size());
}

void expect_loop_case(const LoopCase& c, bool turbo) {
  auto dir = model_dir();
  const std::string path = write_chain_model(*dir, "m.qvl", c.sizes, c.transitions);
  ASSERT_FALSE(path.empty());
  auto engine = make_engine(path, turbo);
  ASSERT_TRUE(engine);
  // Turbo must follow the request even though device 0 falls back to CPU; otherwise the expected
  // lines would belong to the other path.
  ASSERT_EQ(engine->has_turbo(), turbo);
  const LoopRun run{.prompt_count = prompt_ids(kPrompt).size(),
                    .layers = c.sizes.layers,
                    .kept = c.kept,
                    .stopped = c.stopped};
  // The turbo path empties its caches first, so a second call repeats the first exactly.
  const std::string lines = turbo ? turbo_lines(run) : ghost_lines(run);
  for (int call = 0; call < 2; ++call) {
    Generation g = generate_captured(*engine, kPrompt, c.max_tokens);
    ASSERT_TRUE(g.text) << g.text.error().message();
    EXPECT_EQ(g.out, lines) << "call " << call;
    EXPECT_EQ(*g.text, c.text) << "call " << call;
  }
}

}  // namespace generation_testing
