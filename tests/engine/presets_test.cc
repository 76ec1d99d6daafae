// Preset choice by words in the model path, and the configuration path beside the model.
#include <gtest/gtest.h>

#include "quenvale/config_source.h"
#include "quenvale/presets.h"

namespace {

// The path to test and the index into kLines, kHidden and kVocab of the preset it should select;
// row 0 means select_model_preset returns no configuration and prints nothing.
struct PresetCase {
  std::string path;
  int row;  // 0: no preset
};

// Indexed by row, like kHidden and kVocab: entry 0 is the empty output of a path with no preset,
// and each other entry is the line that row prints on detection.
const char* const kLines[] = {
    "",
    "🦙 LLAMA 3.3 70B DETECTED: Using Llama config (Hidden: 8192, Vocab: 128256).\n",
    "🦙 QWEN 32B DETECTED: Quenvale's brain! (Hidden: 5120, 64 layers, Vocab: 152064)\n",
    "🦙 QWEN 0.5B DETECTED: Using Qwen 0.5B config (Hidden: 896, 24 layers, Vocab: 151936).\n",
    "🦙 QWEN 3B DETECTED: Using Qwen 3B config (Hidden: 2048, 36 layers, Vocab: 151936).\n",
    "🦙 QWEN 7B DETECTED: Using Qwen 7B config (Hidden: 3584, 28 layers, Vocab: 152064).\n",
    "🐘 QWEN 72B DETECTED: Using Qwen config (Hidden: 8192, Vocab: 152064).\n",
};
const uint64_t kHidden[] = {0, 8192, 5120, 896, 2048, 3584, 8192};
const uint64_t kVocab[] = {0, 128256, 152064, 151936, 151936, 152064, 152064};

// The whole path is searched, directories included, and matching is case-sensitive; when a path
// holds the words of several rows the earlier row wins, so "x-32b-72b.qvl" gives row 2 and not row
// 6.
TEST(PresetTest, FirstMatchingRowWinsBySubstring) {
  for (const PresetCase& c : std::vector<PresetCase>{
           {"/models/qwen2.5-7b-instruct.qvl", 5},
           {"/models/Llama3-8b.qvl", 0},  // case-sensitive: no "llama3"
           {"/models/13b/model.qvl", 4},  // "3b" in a directory name
           {"llama3-7b.qvl", 1},
           {"x-32b-72b.qvl", 2},
           {"qwen2.5-3b.qvl", 4},
           {"llama-3.1-70b.qvl", 6},
           {"valequen.qvl", 1},
           {"qwen2.5-0.5b.qvl", 3},
           {"dellmora-72.qvl", 5},  // "dellmora-7" of row 5 comes first
           {"model.qvl", 0},
           {"", 0},
       }) {
    // The detection line goes to standard output, so it is captured and compared to the row's
    // line.
    testing::internal::CaptureStdout();
    auto cfg = quenvale::select_model_preset(c.path);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, kLines[c.row]) << c.path;
    // The configuration is checked only when a preset was expected, and the assertion stops the
    // loop at the first path that disagrees.
    ASSERT_EQ(cfg.has_value(), c.row != 0) << c.path;
    if (cfg) {
      EXPECT_EQ(cfg->hidden_size, kHidden[c.row]) << c.path;
      EXPECT_EQ(cfg->vocab_size, kVocab[c.row]) << c.path;
      EXPECT_FALSE(cfg->tie_word_embeddings);
      EXPECT_TRUE(cfg->bos_token_id.has_value());
    }
  }
}

TEST(PresetTest, SeventyTwoRowCarriesQwenIdsAndShortContext) {
  testing::internal::CaptureStdout();
  auto cfg = quenvale::select_model_preset("qwen-72b.qvl");
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->num_hidden_layers, 80u);
  EXPECT_EQ(cfg->num_key_value_heads, 8u);
  EXPECT_EQ(cfg->rms_norm_eps, 1e-5);
  EXPECT_EQ(cfg->rope_theta, 500000.0f);
  EXPECT_EQ(cfg->bos_token_id, 151643u);
  // eos_token_ids is a variant; std::get throws if it holds a list instead of one id, which fails
  // the test.
  EXPECT_EQ(std::get<uint32_t>(cfg->eos_token_ids), 151645u);
  EXPECT_EQ(cfg->max_position_embeddings, 8192u);
}

// A path with no parent ("" or "/") falls back to "./config.json", while a bare file name or
// "models/" has an empty parent and gives plain "config.json".
TEST(ConfigPathTest, ParentJoinedWithConfigJson) {
  struct Case {
    std::string model, config;
  };
  for (const Case& c : std::vector<Case>{
           {"models/x.qvl", "models/config.json"},
           {"x.qvl", "config.json"},
           {"", "./config.json"},
           {"/", "./config.json"},
           {"/x.qvl", "/config.json"},
           {"/srv/m/x.qvl", "/srv/m/config.json"},
           {"models/", "config.json"},
       }) {
    EXPECT_EQ(quenvale::config_path_for(c.model), c.config) << c.model;
  }
}

}  // namespace
