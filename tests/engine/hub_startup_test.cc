// Start-up with the tokenizer and the configuration from the model hub, served over HTTPS
// by the local hub look-alike: the hub lines, the default model path and their failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine_fixture.h"
#include "hub/test_hub_server.h"
#include "platform/base/file.h"

namespace engine_testing {
namespace {

using qvl_testing::ModelSizes;
using qvl_testing::TempDir;

class HubStartupTest : public testing::Test {
 protected:
  void SetUp() override {
    // Both tokenizer repositories the rules can pick, and the default configuration.
    for (std::string repo : {"TinyLlama/TinyLlama-1.1B-Chat-v1.0", "Qwen/Qwen2.5-7B-Instruct"}) {
      std::string dir = hub_root_.file(repo);
      std::filesystem::create_directories(dir);
      std::filesystem::copy_file(shipped_tokenizer_path(), dir + "/tokenizer.json");
      std::ofstream(dir + "/config.json") << config_json_for(sizes_);
    }
    // The server serves hub_root_ using the files in tls_, and a start failure stops SetUp, so no
    // test runs without a server.
    auto server = hub_test::TestHubServer::start(hub_root_.path(), tls_.path());
    ASSERT_TRUE(server) << server.error().message();
    server_.emplace(std::move(*server));
    // A model directory without config.json: the configuration comes from the hub.
    std::filesystem::create_directories(work_.file("models"));
    // The model is written into models/ with no config.json beside it, so the run must take its
    // configuration from the hub.
    ASSERT_TRUE(qvl_testing::random_model(sizes_, qvl::Coding::k8Bit, 3).write(model_path()));
  }

  std::string model_path() const { return work_.file("models/tiny.qvl"); }

  ProcessResult run(const std::vector<std::string>& args, const std::string& cwd = "") {
    // The HF_HUB_OFFLINE entry follows the "1" that quenvale_spec sets, so the hub can be reached.
    // HF_ENDPOINT points at the local server, SSL_CERT_FILE at its ca.crt, and the hub cache at
    // cache_.
    return run_quenvale(args,
                        {{"HF_HUB_OFFLINE", std::nullopt},
                         {"HF_TOKEN", std::nullopt},
                         {"HF_ENDPOINT", server_->endpoint()},
                         {"SSL_CERT_FILE", tls_.file("ca.crt")},
                         {"HF_HUB_CACHE", cache_.path()}},
                        cwd);
  }

  ModelSizes sizes_;
  // server_ is declared after the directories, so it is destroyed before the files it serves are
  // removed.
  TempDir hub_root_, tls_, cache_, work_;
  std::optional<hub_test::TestHubServer> server_;
};

// The exact scan lines for a model of the default sizes, shared by the tests that compare output
// verbatim.
const char kScan[] =
    "🔍 Scanning .qvl metadata (21 tensors)...\n✅ Metadata loaded. Ready for lazy extraction.\n";

TEST_F(HubStartupTest, TokenizerAndConfigurationFromTheDefaultRepository) {
  // --max-tokens 0 stops the run after start-up, so the output holds only the start-up lines
  // checked here.
  ProcessResult r = run({"--model", model_path(), "--max-tokens", "0", "hi"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(std::string("🧠 Quenvale waking up...\n"
                                            "ℹ️ No GPU index specified, using CPU\n"
                                            "📝 Loading TinyLlama tokenizer (default)...\n"
                                            "🐑 Falling back to TinyLlama default config.\n") +
                                kScan +
                                "⚠️ TURBO disabled (CPU mode) - KV-Cache requires GPU\n"))
      << r.out;
  // The files now sit in the hub cache layout.
  EXPECT_TRUE(
      base::path_exists(cache_.file("models--TinyLlama--TinyLlama-1.1B-Chat-v1.0/refs/main")));
}

TEST_F(HubStartupTest, QwenWordPicksTheQwenTokenizer) {
  // Only the file name differs from the default model: a name containing "qwen" picks the Qwen
  // tokenizer, while the configuration still falls back to the TinyLlama default.
  std::string qwen_model = work_.file("models/qwen-tiny.qvl");
  std::filesystem::copy_file(model_path(), qwen_model);
  ProcessResult r = run({"--model", qwen_model, "--max-tokens", "0", "hi"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.out.find("📝 Loading Qwen tokenizer...\n🐑 Falling back to TinyLlama default config.\n"),
      std::string::npos)
      << r.out;
}

TEST_F(HubStartupTest, NoModelPathUsesTheDefaultFileWithTheHubConfiguration) {
  // Run from work_ with no --model and nothing yet at the default path, which must fail with the
  // "No model found" message.
  ProcessResult missing = run({"--tokenizer", shipped_tokenizer_path(), "hi"}, work_.path());
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "❌ Failed to initialize Quenvale: No model found. Please provide --model <path.qvl>\n"
            "   (Make sure you provided a valid model path via --model)\n");

  // The default model path is data/pluxo/models/tinyllama_q4.qvl, relative to the working
  // directory, so a copy there lets the same run start.
  std::filesystem::create_directories(work_.file("data/pluxo/models"));
  std::filesystem::copy_file(model_path(), work_.file("data/pluxo/models/tinyllama_q4.qvl"));
  ProcessResult r =
      run({"--tokenizer", shipped_tokenizer_path(), "--max-tokens", "0", "hi"}, work_.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Neither a preset line nor a configuration-source line.
  EXPECT_EQ(r.out.substr(0, r.out.find("⚠️ TURBO")),
            std::string("🧠 Quenvale waking up...\nℹ️ No GPU index specified, using CPU\n") +
                kScan);
}

TEST_F(HubStartupTest, HubFailuresEndConstructionWithTheClientsError) {
  // The server is stopped first, so fetching the tokenizer fails before any model work, and the
  // client's error ends start-up with exit code 1.
  server_->stop();
  ProcessResult r = run({"--model", model_path(), "hi"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("❌ Failed to initialize Quenvale: could not get tokenizer.json"))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n   (Make sure you provided a valid model path via --model)\n"));
}

}  // namespace
}  // namespace engine_testing
