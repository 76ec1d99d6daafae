// Behaviour the recorded reference cases do not reach: lookups, decoders on degenerate token
// lists, truncation and padding settings, and encoding from several threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/tokenizer/tokenizer.h"
#include "tokenizer/test_data.h"

namespace {

tok::Tokenizer load(const std::string& json) {
  auto t = tok::Tokenizer::from_json(json);
  EXPECT_TRUE(t) << t.error().message();
  return std::move(*t);
}

TEST(TokenizerLookupTest, TokensAndIdsBothWays) {
  tok::Tokenizer t = load(tok_test::read_data("stories260k.tokenizer.json"));
  EXPECT_EQ(t.vocab_size(), 512u);
  EXPECT_EQ(t.token_to_id("<s>"), 1u);
  EXPECT_EQ(t.id_to_token(1), "<s>");
  EXPECT_EQ(t.token_to_id("<0x0A>"), 13u);
  EXPECT_EQ(t.token_to_id("no such token"), std::nullopt);
  EXPECT_EQ(t.id_to_token(512), std::nullopt);
  // Ids past the vocabulary are dropped, as by the reference library.
  EXPECT_EQ(*t.decode(std::vector<uint32_t>{4000000000u, 512, 1}, false), "<s>");
}

// The reference library panics on these (a slice or index out of range); they decode soundly.
TEST(TokenizerDecoderTest, StripOnEmptyAndAllStrippedTokens) {
  tok::Tokenizer t = load(R"({
    "model": {"type": "WordLevel", "vocab": {" ": 0, "a": 1, " a ": 2}, "unk_token": "a"},
    "decoder": {"type": "Sequence", "decoders": [
      {"type": "Strip", "content": " ", "start": 1, "stop": 1},
      {"type": "Fuse"},
      {"type": "Strip", "content": " ", "start": 0, "stop": 3}]}})");
  struct Case {
    std::vector<uint32_t> ids;
    std::string text;
  };
  for (const Case& c :
       std::vector<Case>{{{}, ""}, {{0}, ""}, {{0, 0, 0}, ""}, {{2}, "a"}, {{1, 0, 2}, "aa"}}) {
    auto text = t.decode(c.ids, true);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

// Each lookup is bounded by the longest vocabulary entry, so a long word under a large
// max_input_chars_per_word takes linear time (the plain greedy search is quadratic).
TEST(TokenizerWordPieceTest, LongWordInLinearTime) {
  tok::Tokenizer t = load(R"({"model": {"type": "WordPiece", "unk_token": "[UNK]",
      "max_input_chars_per_word": 1000000000, "vocab": {"[UNK]": 0, "a": 1, "##a": 2, "##aa": 3}}})");
  auto ids = t.encode(std::string(200001, 'a'), true);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 100001u);
  EXPECT_EQ(ids->front(), 1u);
  EXPECT_EQ((*ids)[1], 3u);
  EXPECT_EQ(ids->back(), 3u);
}

// An unknown character before one that falls back to bytes keeps its place (the reference
// library puts the unknown token after the byte tokens: "éa" gives [1, 0] there).
TEST(TokenizerBpeTest, UnknownBeforeByteFallbackKeepsTextOrder) {
  tok::Tokenizer t = load(R"({"model": {"type": "BPE", "unk_token": "<unk>", "fuse_unk": true,
      "byte_fallback": true, "vocab": {"<unk>": 0, "<0x61>": 1, "b": 2}, "merges": []}})");
  struct Case {
    std::string text;
    std::vector<uint32_t> ids;
  };
  for (const Case& c : std::vector<Case>{{"\u00e9a", {0, 1}},
                                         {"\u00e9\u00e9ab", {0, 1, 2}},
                                         {"a\u00e9", {1, 0}},
                                         {"b\u00e9\u00e9b", {2, 0, 2}}}) {
    auto ids = t.encode(c.text, true);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
}

TEST(TokenizerLengthTest, TruncationAndPaddingAsConfigured) {
  std::string model =
      R"("model": {"type": "WordLevel", "vocab": {"<pad>": 0, "a": 1, "b": 2, "c": 3,
      "<s>": 4}, "unk_token": "<pad>"}, "pre_tokenizer": {"type": "WhitespaceSplit"},
      "post_processor": {"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}},
      {"Sequence": {"id": "A"}}], "special_tokens": {"<s>": {"id": "<s>", "ids": [4]}}})";
  struct Case {
    std::string settings;
    bool add_special;
    std::vector<uint32_t> ids;
  };
  for (const Case& c : std::vector<Case>{
           {R"("truncation": {"max_length": 3, "direction": "Left"})", true, {4, 2, 3}},
           {R"("truncation": {"max_length": 3, "direction": "Left"})", false, {1, 2, 3}},
           {R"("truncation": {"max_length": 2})", true, {4, 1}},
           {R"("truncation": {"max_length": 0})", true, {4}},
           {R"("padding": {"strategy": {"Fixed": 6}, "pad_id": 0})", true, {4, 1, 2, 3, 0, 0}},
           {R"("padding": {"strategy": {"Fixed": 2}, "pad_id": 0})", true, {4, 1, 2, 3}},
           {R"("padding": {"strategy": "BatchLongest", "pad_to_multiple_of": 3, "pad_id": 0,
                "direction": "Left"})",
            false,
            {1, 2, 3}},
       }) {
    tok::Tokenizer t = load("{" + model + ", " + c.settings + "}");
    auto ids = t.encode("a b c", c.add_special);
    ASSERT_TRUE(ids) << ids.error().message();
    EXPECT_EQ(*ids, c.ids) << c.settings;
  }
}

TEST(TokenizerThreadsTest, ConcurrentEncodesAgree) {
  tok::Tokenizer t = load(tok_test::read_data("small/bytelevel_roberta.json"));
  std::string text = "the world is hello, hello world 123 and the rest of it\n\n  again";
  auto want = t.encode(text, true);
  ASSERT_TRUE(want);
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int i = 0; i < 100; ++i) {
        auto ids = t.encode(text + std::to_string(i % 7), true);
        auto again = t.encode(text, true);
        if (!ids || !again || *again != *want) ++mismatches[k];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
