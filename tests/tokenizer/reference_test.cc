// Every recorded description × corpus text: the ids and decoded texts of the reference library.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/tokenizer.h"
#include "tokenizer/test_data.h"

namespace {

using nlohmann::json;

struct Recorded {
  std::string description;  // file under data/
  std::string expected;     // file under data/expected/
};

void PrintTo(const Recorded& r, std::ostream* os) {
  *os << r.description;
}

class ReferenceTest : public testing::TestWithParam<Recorded> {};

std::string as_json(const std::string& s) {
  return json(s).dump();
}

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
    if (testing::Test::HasFailure() && ++failures > 5) break;
  }
}

INSTANTIATE_TEST_SUITE_P(RealFiles, ReferenceTest,
                         testing::Values(Recorded{"stories260k.tokenizer.json",
                                                  "stories260k.expected.json"},
                                         Recorded{"llama2.tokenizer.json", "llama2.expected.json"},
                                         Recorded{"sentencepiece-bpe-32k.tokenizer.json",
                                                  "sentencepiece-bpe-32k.expected.json"},
                                         Recorded{"llama3.tokenizer.json", "llama3.expected.json"},
                                         Recorded{"qwen3.tokenizer.json", "qwen3.expected.json"}),
                         [](const testing::TestParamInfo<Recorded>& p) {
                           std::string name =
                               p.param.expected.substr(0, p.param.expected.find('.'));
                           for (char& ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
