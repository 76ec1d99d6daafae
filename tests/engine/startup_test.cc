// Engine start-up through the command line as a user runs it: every start-up line in order
// for the main combinations, and the failure lines.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "engine_fixture.h"
#include "platform/base/file.h"
#include "platform/tokenizer/tokenizer.h"
#include "quenvale/engine.h"
#include "quibe/pool_manager.h"

namespace engine_testing {
namespace {

using qvl_testing::ModelSizes;
using qvl_testing::TempDir;

// The number of ids of the chat-wrapped prompt with the shipped tokenizer.
size_t prompt_tokens(const std::string& prompt) {
  // The results are dereferenced without checks, so the shipped tokenizer must be readable and
  // must encode the prompt.
  auto text = base::read_file_text(shipped_tokenizer_path());
  auto tokenizer = tok::Tokenizer::from_json(*text);
  // The count is taken from the same chat wrapping the engine applies, so it matches the
  // prompt-token figure the turbo path prints.
  auto ids = tokenizer->encode(quenvale::format_chat_prompt(std::nullopt, prompt), true);
  return ids->size();
}

// Each test gets a fresh temporary directory holding tiny.qvl written from sizes_ with seed 7.
class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    model_ = write_fixture_model(dir_, "tiny.qvl", sizes_, qvl::Coding::k8Bit, 7);
    ASSERT_FALSE(model_.empty());
  }
  // --max-tokens 0 lets a run go through every start-up step and end without generating; the
  // prompt "hi" is always the last argument, after any extra options.
  std::vector<std::string> base_args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {
        "--model", model_, "--tokenizer", shipped_tokenizer_path(), "--max-tokens", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("hi");
    return args;
  }
  // The tensor count follows from sizes_ and changes if its layer count does.
  std::string scan_lines() const {
    return "🔍 Scanning .qvl metadata (21 tensors)...\n"
           "✅ Metadata loaded. Ready for lazy extraction.\n";
  }

  TempDir dir_;
  ModelSizes sizes_;  // 2 layers: 9 tensors each, plus embedding, final norm and output head
  std::string model_;
};

// On the CPU turbo is turned off, so the run takes the ghost path, and with 0 tokens the response
// block between the markers is empty.
TEST_F(StartupTest, CpuRunPrintsEveryLineInOrder) {
  ProcessResult r = run_quenvale(base_args());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "🧠 Quenvale waking up...\n"
            "ℹ️ No GPU index specified, using CPU\n"
            "📜 Found local config: " +
                dir_.file("config.json") + "\n" + scan_lines() +
                "⚠️ TURBO disabled (CPU mode) - KV-Cache requires GPU\n"
                "💬 Prompt: hi\n"
                "🤖 Thinking...\n"
                "🤖 Ghost Inference starting (no turbo)...\n"
                "✅ Generation complete (0 tokens).\n"
                "\n--- RESPONSE ---\n\n----------------\n");
}

// The cases pin which values count as multi-GPU: "0,1" and "0,,1" do, a lone trailing comma ("0,")
// does not, an empty value is still echoed, and an unset variable prints no line at all.
TEST_F(StartupTest, GpuIndexEchoesVisibleDevicesAndTurnsTurboOn) {
  struct Case {
    std::optional<std::string> visible;
    std::string line;  // empty: no line
  };
  const size_t n = prompt_tokens("hi");
  for (const Case& c : std::vector<Case>{
           {"0,1", "📌 CUDA_VISIBLE_DEVICES=0,1 - Multi-GPU available\n"},
           {"0,,1", "📌 CUDA_VISIBLE_DEVICES=0,,1 - Multi-GPU available\n"},
           {"0", "📌 CUDA_VISIBLE_DEVICES=0 - Single GPU mode\n"},
           {"0,", "📌 CUDA_VISIBLE_DEVICES=0, - Single GPU mode\n"},
           {"", "📌 CUDA_VISIBLE_DEVICES= - Single GPU mode\n"},
           {std::nullopt, ""},
       }) {
    ProcessResult r =
        run_quenvale(base_args({"--gpu", "0"}), {{"CUDA_VISIBLE_DEVICES", c.visible}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.out);
    std::string head = "🧠 Quenvale waking up...\n" + c.line;
    // The prefix is compared exactly so the line order after the waking line is pinned, and the
    // rest is then split into lines.
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    std::vector<std::string> rest = lines_of(r.out.substr(head.size()));
    ASSERT_GE(rest.size(), 12u);
    // The reason the device failed differs between machines, so only the start and end of the line
    // are checked; turbo stays on after the fall back to the CPU.
    EXPECT_TRUE(rest[0].starts_with("⚠️ CUDA device 0 failed: ")) << rest[0];
    EXPECT_TRUE(rest[0].ends_with(", falling back to CPU")) << rest[0];
    EXPECT_EQ(rest[4], "🚀 TURBO MODE: Generic config - enabling KV-Cache + Flash Attention!");
    // With 0 tokens generated, the KV cache holds exactly the prompt's n entries.
    EXPECT_EQ(rest[7], fmt::format("🚀 TURBO Inference starting ({} prompt tokens)...", n));
    EXPECT_EQ(rest[8], "🚀 Turbo layer 0/2 (KV-cache: 0 tokens)...");
    EXPECT_EQ(rest[9], fmt::format("🚀 TURBO complete! 0 tokens generated (prompt: {}, KV-cache: {} "
                                   "entries)",
                                   n, n));
  }
}

// Without --gpu the variable is never read, so no line names it even when it is set.
TEST_F(StartupTest, VisibleDevicesAreNotReadWithoutGpuIndex) {
  ProcessResult r = run_quenvale(base_args(), {{"CUDA_VISIBLE_DEVICES", "0,1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("CUDA_VISIBLE_DEVICES"), std::string::npos);
}

// The preset model sits beside the fixture's config.json, so the missing "Found local config" line
// shows that the preset replaces the local file rather than being merged with it.
TEST_F(StartupTest, PresetWordWinsOverLocalConfig) {
  // A preset path: the preset's sizes rule, the local config.json is not read.
  std::string preset_model = dir_.file("qwen2.5-7b.qvl");
  ASSERT_TRUE(qvl_testing::random_model(sizes_, qvl::Coding::k8Bit, 7).write(preset_model));
  ProcessResult r = run_quenvale({"--model", preset_model, "--tokenizer", shipped_tokenizer_path(),
                                  "--max-tokens", "0", "hi"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(
      lines[2],
      "🦙 QWEN 7B DETECTED: Using Qwen 7B config (Hidden: 3584, 28 layers, Vocab: 152064).");
  EXPECT_EQ(r.out.find("Found local config"), std::string::npos);
}

TEST_F(StartupTest, StartupFailuresPrintTheTwoFailureLines) {
  std::ofstream(dir_.file("other.qvl.bin")) << "x";
  std::string bad_dir = dir_.file("bad");
  ASSERT_EQ(system(("mkdir -p " + bad_dir).c_str()), 0);
  std::ofstream(bad_dir + "/config.json") << R"({"hidden_size": 64,})";
  std::ofstream(bad_dir + "/m.qvl") << "QNVL";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // "tiny.QVL" gets the suffix error rather than "No such file", so the case-sensitive suffix
  // check comes before the file is opened, and a missing tokenizer reports the same text as a
  // missing model.
  for (const Case& c : std::vector<Case>{
           {{"--model", dir_.file("missing.qvl"), "--tokenizer", shipped_tokenizer_path(), "hi"},
            "No such file or directory (os error 2)"},
           {{"--model", dir_.file("tiny.QVL"), "--tokenizer", shipped_tokenizer_path(), "hi"},
            "Ghost Model requires .qvl file"},
           {{"--model", model_, "--tokenizer", dir_.file("none.json"), "hi"},
            "No such file or directory (os error 2)"},
       }) {
    ProcessResult r = run_quenvale(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "❌ Failed to initialize Quenvale: " + c.message +
                         "\n   (Make sure you provided a valid model path via --model)\n")
        << c.args[1];
  }
  ProcessResult bad =
      run_quenvale({"--model", bad_dir + "/m.qvl", "--tokenizer", shipped_tokenizer_path(), "hi"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_TRUE(bad.err.starts_with("❌ Failed to initialize Quenvale: ")) << bad.err;
  EXPECT_NE(bad.err.find("line 1"), std::string::npos) << bad.err;
}

// Standard output ends after the device line: the tokenizer failure comes before the config line.
TEST_F(StartupTest, MissingTokenizerFileFailsAfterTheDeviceLine) {
  ProcessResult r = run_quenvale({"--model", model_, "--tokenizer", dir_.file("none.json"), "hi"});
  EXPECT_EQ(r.out, "🧠 Quenvale waking up...\nℹ️ No GPU index specified, using CPU\n");
}

}  // namespace
}  // namespace engine_testing

namespace engine_testing {
namespace {

// The engine's claim on the pools: granted from the pool of its kind at construction,
// given back at teardown; a refusal is silent and the engine works without a claim.
TEST(EngineAllocationTest, GrantedAtConstructionAndReturnedAtTeardown) {
  TempDir dir;
  ModelSizes sizes;
  std::string model = write_fixture_model(dir, "tiny.qvl", sizes, qvl::Coding::k8Bit, 5);
  struct Case {
    std::optional<uint64_t> gpu;
    const char* pool;
    quibe::ResourceType kind;
  };
  // With no GPU index the claim comes from the CPU pool "Local", with index 0 from the GPU pool
  // "DualRTX3060"; each claim adds 1.5 to that pool's use.
  for (const Case& c : {Case{std::nullopt, "Local", quibe::ResourceType::cpu()},
                        Case{0, "DualRTX3060", quibe::ResourceType::gpu()}}) {
    auto manager = quibe::PoolManager::create();
    quibe::register_default_pools(*manager);
    // The weak pointer checks at the end that the engine released its handle on the manager at
    // teardown.
    std::weak_ptr<quibe::PoolManager> watch = manager;
    std::shared_ptr<quibe::PoolManager> observer = manager;  // the test's own look at the book
    testing::internal::CaptureStdout();
    auto engine = quenvale::InferenceEngine::create(c.gpu, std::move(manager), model,
                                                    shipped_tokenizer_path());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(engine) << engine.error().message();
    EXPECT_TRUE((*engine)->allocation_id().has_value());
    EXPECT_EQ(observer->find_pool({c.kind, c.pool})->used, 1.5);
    // This resets the engine's unique_ptr inside the result, which destroys the engine and gives
    // its claim back.
    engine->reset();
    EXPECT_EQ(observer->find_pool({c.kind, c.pool})->used, 0.0);
    EXPECT_EQ(observer->allocation_count(), 0u);
    observer.reset();
    EXPECT_TRUE(watch.expired());  // the engine held the only other handle
  }
}

TEST(EngineAllocationTest, RefusalIsSilentAndTheEngineWorks) {
  TempDir dir;
  ModelSizes sizes;
  std::string model = write_fixture_model(dir, "tiny.qvl", sizes, qvl::Coding::k8Bit, 5);
  // A manager with no pools registered refuses the claim; the engine is still built, has no
  // allocation id and prints nothing about the refusal.
  auto manager = quibe::PoolManager::create();  // no pools: every request is refused
  testing::internal::CaptureStdout();
  auto engine =
      quenvale::InferenceEngine::create(std::nullopt, manager, model, shipped_tokenizer_path());
  ASSERT_TRUE(engine) << engine.error().message();
  EXPECT_FALSE((*engine)->allocation_id().has_value());
  auto answer = (*engine)->generate("hi", 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(out.find("Allocation"), std::string::npos);
  EXPECT_EQ(out.find("No pool"), std::string::npos);
}

// The preset line is printed although the file does not exist: preset detection runs before the
// suffix check fails.
TEST_F(StartupTest, PresetLineComesBeforeTheSuffixError) {
  ProcessResult r = run_quenvale(
      {"--model", dir_.file("qwen2.5-7b.QVL"), "--tokenizer", shipped_tokenizer_path(), "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("🦙 QWEN 7B DETECTED"), std::string::npos) << r.out;
  EXPECT_EQ(r.err,
            "❌ Failed to initialize Quenvale: Ghost Model requires .qvl file\n"
            "   (Make sure you provided a valid model path via --model)\n");
}

}  // namespace
}  // namespace engine_testing
