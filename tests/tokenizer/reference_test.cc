// Every recorded description × corpus text: the ids and decoded texts of the reference library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.h"
#include "tokenizer/test_data.h"

namespace {

using nlohmann::json;

// One test parameter: a tokenizer description and the recording it is checked against, both paths
// relative to the data directory that read_data uses.
struct Recorded {
  std::string description;  // file under data/
  std::string expected;     // file under data/expected/
};

// gtest prints parameters through PrintTo. Printing only the description path keeps failure output
// short instead of a byte dump of the struct.
void PrintTo(const Recorded& r, std::ostream* os) {
  *os << r.description;
}

// Takes the expected file's base name up to its first dot and replaces each non-alphanumeric
// character with '_', since test names allow only those. For example,
// "random/llama2.expected.json" gives "llama2" and "sentencepiece-bpe-32k.expected.json" gives
// "sentencepiece_bpe_32k".
std::string test_name(const Recorded& r) {
  size_t slash = r.expected.rfind('/');
  std::string file = slash == std::string::npos ? r.expected : r.expected.substr(slash + 1);
  std::string name = file.substr(0, file.find('.'));
  for (char& ch : name) {
    // The cast to unsigned char is needed because isalnum on a negative char is undefined.
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

class ReferenceTest : public testing::TestWithParam<Recorded> {};

// Texts are JSON-escaped in failure messages so that control characters and odd bytes print
// visibly.
std::string as_json(const std::string& s) {
  return json(s).dump();
}

// For each recorded text, the test encodes it and compares ids, then decodes the recorded ids
// twice, once with true and once with false. Decoding the recorded ids rather than the computed
// ones keeps the decode checks meaningful when encoding disagrees.
TEST_P(ReferenceTest, IdsAndDecodedTextsMatch) {
  const Recorded& r = GetParam();
  auto tokenizer = tok::Tokenizer::from_json(tok_test::read_data(r.description));
  ASSERT_TRUE(tokenizer) << tokenizer.error().message();
  json expected = json::parse(tok_test::read_data("expected/" + r.expected));
  int failures = 0;
  for (const json& c : expected.at("cases")) {
    std::string text = c.at("text").get<std::string>();
    auto want_ids = c.at("ids").get<std::vector<uint32_t>>();
    auto ids = tokenizer->encode(text, true);
    ASSERT_TRUE(ids) << as_json(text) << ": " << ids.error().message();
    EXPECT_EQ(*ids, want_ids) << "text " << as_json(text);
    auto decoded = tokenizer->decode(want_ids, true);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.at("decoded").get<std::string>()) << "ids of " << as_json(text);
    auto with_special = tokenizer->decode(want_ids, false);
    ASSERT_TRUE(with_special) << with_special.error().message();
    EXPECT_EQ(*with_special, c.at("decoded_with_special").get<std::string>())
        << "ids of " << as_json(text);
    // HasFailure stays true once any check has failed, so every later case counts. The counter is
    // shared with the decodes loop: after the sixth counted case this loop breaks, and the next
    // loop then breaks after its first entry.
    if (testing::Test::HasFailure() && ++failures > 5) break;
  }
  // "decodes" entries hold bare id sequences with no source text, so these entries check decoding
  // alone.
  for (const json& d : expected.at("decodes")) {
    auto ids = d.at("ids").get<std::vector<uint32_t>>();
    auto decoded = tokenizer->decode(ids, true);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, d.at("decoded").get<std::string>()) << "ids " << d.at("ids").dump();
    auto with_special = tokenizer->decode(ids, false);
    ASSERT_TRUE(with_special) << with_special.error().message();
    EXPECT_EQ(*with_special, d.at("decoded_with_special").get<std::string>())
        << "ids " << d.at("ids").dump();
    if (testing::Test::HasFailure() && ++failures > 5) break;
  }
}

// Each name maps to small/<name>.json and its recording small/<name>.expected.json.
std::vector<Recorded> small_descriptions() {
  std::vector<Recorded> out;
  for (const char* name : {"added_flags",
                           "bert_wordpiece",
                           "bpe_decoders",
                           "bpe_prefix",
                           "bpe_suffix",
                           "bytelevel_roberta",
                           "ctc_chars",
                           "digits_contiguous",
                           "metaspace_never",
                           "normalizers_accents",
                           "normalizers_nfd_prepend",
                           "pretok_sequence",
                           "split_contiguous",
                           "split_empty_matches",
                           "split_invert",
                           "split_isolated",
                           "split_merged_next",
                           "split_merged_previous",
                           "split_removed",
                           "unigram_first",
                           "unigram_metaspace",
                           "wordlevel_whitespace"}) {
    out.push_back(
        {std::string("small/") + name + ".json", std::string("small/") + name + ".expected.json"});
  }
  return out;
}

// RealFiles and RandomTexts both give names like "llama2". They live under separate instantiation
// prefixes, so the full test names do not clash.
INSTANTIATE_TEST_SUITE_P(
    RealFiles, ReferenceTest,
    testing::Values(Recorded{"stories260k.tokenizer.json", "stories260k.expected.json"},
                    Recorded{"llama2.tokenizer.json", "llama2.expected.json"},
                    Recorded{"sentencepiece-bpe-32k.tokenizer.json",
                             "sentencepiece-bpe-32k.expected.json"},
                    Recorded{"llama3.tokenizer.json", "llama3.expected.json"},
                    Recorded{"qwen3.tokenizer.json", "qwen3.expected.json"}),
    [](const testing::TestParamInfo<Recorded>& p) { return test_name(p.param); });

// Pseudo-random mixes of words, scripts, whitespace runs, digits and special tokens.
INSTANTIATE_TEST_SUITE_P(
    RandomTexts, ReferenceTest,
    testing::Values(Recorded{"stories260k.tokenizer.json", "random/stories260k.expected.json"},
                    Recorded{"llama2.tokenizer.json", "random/llama2.expected.json"},
                    Recorded{"sentencepiece-bpe-32k.tokenizer.json",
                             "random/sentencepiece-bpe-32k.expected.json"},
                    Recorded{"llama3.tokenizer.json", "random/llama3.expected.json"},
                    Recorded{"qwen3.tokenizer.json", "random/qwen3.expected.json"}),
    [](const testing::TestParamInfo<Recorded>& p) { return test_name(p.param); });

INSTANTIATE_TEST_SUITE_P(SmallDescriptions, ReferenceTest, testing::ValuesIn(small_descriptions()),
                         [](const testing::TestParamInfo<Recorded>& p) {
                           return test_name(p.param);
                         });

}  // namespace
