// Added-token matching: leftmost-longest cutting with the whole-word, stripping and
// normalisation options, and the matcher's per-position answers and work.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/normalizer.h"
#include "platform/tokenizer/token_matcher.h"

namespace {

struct TokenSpec {
  std::string content;
  uint32_t id;
  std::string flags;  // w single_word, l lstrip, r rstrip, s special, n / N normalized or not
};

nlohmann::json token_list(const std::vector<TokenSpec>& specs) {
  nlohmann::json list = nlohmann::json::array();
  for (const TokenSpec& s : specs) {
    nlohmann::json t = {{"id", s.id},
                        {"content", s.content},
                        {"single_word", s.flags.contains('w')},
                        {"lstrip", s.flags.contains('l')},
                        {"rstrip", s.flags.contains('r')},
                        {"special", s.flags.contains('s')}};
    if (s.flags.contains('n')) t["normalized"] = true;
    if (s.flags.contains('N')) t["normalized"] = false;
    list.push_back(std::move(t));
  }
  return list;
}

// The pieces of `text` as "[text]" and "<id:text>", after matching `specs` with the
// lowercasing normalizer when `lowercase` is set.
std::string cut(const std::vector<TokenSpec>& specs, const std::string& text, bool lowercase) {
  std::optional<tok::Normalizer> normalizer;
  if (lowercase) {
    auto n = tok::Normalizer::from_json(nlohmann::json{{"type", "Lowercase"}}, "normalizer");
    EXPECT_TRUE(n) << n.error().message();
    normalizer = std::move(*n);
  }
  const tok::Normalizer* norm = normalizer ? &*normalizer : nullptr;
  nlohmann::json list = token_list(specs);
  auto vocabulary = tok::AddedVocabulary::from_json(&list, norm);
  EXPECT_TRUE(vocabulary) << vocabulary.error().message();
  auto pieces = vocabulary->split_and_normalize(text, norm);
  EXPECT_TRUE(pieces) << pieces.error().message();
  std::string out;
  for (const tok::Piece& p : *pieces) {
    out += p.id ? fmt::format("<{}:{}>", *p.id, p.text) : fmt::format("[{}]", p.text);
  }
  return out;
}

TEST(TokenizerAddedTokensTest, LeftmostLongestWithTheTokenOptions) {
  struct Case {
    std::vector<TokenSpec> tokens;
    std::string text;
    std::string pieces;
    bool lowercase = false;
  };
  const std::vector<TokenSpec> kNested = {{"a", 1, ""}, {"ab", 2, ""}, {"abc", 3, ""}};
  for (const Case& c : std::vector<Case>{
           // Overlapping tokens: the one starting first wins, even when a later one is longer.
           {{{"ab", 1, ""}, {"bc", 2, ""}}, "abc", "<1:ab>[c]"},
           {{{"ab", 1, ""}, {"bcd", 2, ""}}, "abcd", "<1:ab>[cd]"},
           {{{"aaab", 1, ""}, {"aa", 2, ""}}, "aaaab", "<2:aa><2:aa>[b]"},
           // Tokens that are prefixes of each other: the longest at each place.
           {kNested, "abxab abca", "<2:ab>[x]<2:ab>[ ]<3:abc><1:a>"},
           {{{"abcd", 1, ""}, {"ab", 2, ""}}, "abcab", "<2:ab>[c]<2:ab>"},
           // At the very end, partly at the end, and no text at all.
           {{{"ab", 1, ""}}, "xxab", "[xx]<1:ab>"},
           {{{"ab", 1, ""}}, "xxa", "[xxa]"},
           {{{"ab", 1, ""}}, "", ""},
           {{}, "abc", "[abc]"},
           // A whole-word token refused where it is found: scanning resumes after it, with
           // neither a shorter token at its start nor one starting inside it.
           {{{"ab", 1, "w"}}, "xab ab", "[xab ]<1:ab>"},
           {{{"ab", 1, "w"}, {"a", 2, ""}}, "abc", "[abc]"},
           {{{"ab", 1, "w"}, {"bc", 2, ""}}, "abc", "[abc]"},
           {{{"ab", 1, "w"}, {"bc", 2, ""}}, "abbc", "[ab]<2:bc>"},
           {{{"ab", 1, "w"}}, "\u00e9ab ab_ ab.", "[\u00e9ab ab_ ]<1:ab>[.]"},
           // Stripping whitespace, never into a token already taken.
           {{{"<m>", 1, "l"}}, "a \t<m>b", "[a]<1: \t<m>>[b]"},
           {{{"<m>", 1, "r"}}, "a<m>  b", "[a]<1:<m>  >[b]"},
           {{{"<m>", 1, "r"}}, "a<m> \n", "[a]<1:<m> \n>"},
           {{{"<r>", 1, "r"}, {"<l>", 2, "l"}}, "<r>  <l>", "<1:<r>  ><2:<l>>"},
           {{{"<m>", 1, "lr"}}, " <m> <m> ", "<1: <m> ><1:<m> >"},
           {{{"x", 1, ""}, {"<m>", 2, "l"}}, "x  <m>", "<1:x><2:  <m>>"},
           // Normalised tokens match in the normalised text, the others in the input; special
           // tokens are not normalised unless they say so; the first token of a form wins.
           {{{"ABC", 1, ""}, {"XY", 2, "N"}},
            "ABC xy XY abc",
            "<1:abc>[ xy ]<2:XY>[ ]<1:abc>",
            true},
           {{{"<S>", 1, "s"}, {"<T>", 2, ""}}, "<S><s><T><t>", "<1:<S>>[<s>]<2:<t>><2:<t>>", true},
           {{{"<S>", 1, "sn"}}, "<s>", "<1:<s>>", true},
           {{{"ABC", 1, ""}, {"abc", 5, ""}}, "aBc", "<1:abc>", true},
       }) {
    EXPECT_EQ(cut(c.tokens, c.text, c.lowercase), c.pieces) << "text: " << c.text;
  }
}

// The plain reference: at each position, the longest token the text continues with there (the
// first one given, among equal texts), found by trying every token.
std::vector<tok::TokenMatcher::Match> plain_longest_starts(const std::vector<std::string>& tokens,
                                                           const std::string& text) {
  std::vector<tok::TokenMatcher::Match> out;
  for (size_t pos = 0; pos < text.size(); ++pos) {
    std::optional<tok::TokenMatcher::Match> best;
    for (size_t i = 0; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      if (t.empty() || text.compare(pos, t.size(), t) != 0) continue;
      if (!best || t.size() > best->end - best->start) {
        best = tok::TokenMatcher::Match{pos, pos + t.size(), static_cast<uint32_t>(i)};
      }
    }
    if (best) out.push_back(*best);
  }
  return out;
}

tok::TokenMatcher matcher_of(const std::vector<std::string>& tokens) {
  tok::TokenMatcher m;
  for (size_t i = 0; i < tokens.size(); ++i) m.insert(tokens[i], static_cast<uint32_t>(i));
  m.build();
  return m;
}

std::string describe(const std::vector<tok::TokenMatcher::Match>& matches) {
  std::string out;
  for (const auto& m : matches) out += fmt::format("{}-{}:{} ", m.start, m.end, m.token);
  return out;
}

TEST(TokenizerAddedTokensTest, MatcherAgreesWithThePlainSearch) {
  struct Case {
    std::vector<std::string> tokens;
    std::string text;
  };
  std::vector<Case> cases = {
      {{"ab", "bc", "abc", "c"}, "abcabcbc"},
      {{"a", "aa", "aaa"}, "aaaaaaa"},
      {{"aaab", "aa", "b"}, "aaaaab"},
      {{"abcd", "bc", "bcde", "cdx"}, "abcdexabcdx"},
      {{"x", "x", "", "xy"}, "xyxx"},
      {{"\u00e9t\u00e9", "t\u00e9"}, "\u00e9t\u00e9t\u00e9"},
      {{"<|a|>", "|"}, "<|a|><|a|"},
      {{"ab"}, ""},
  };
  // Small random token sets over three letters, where tokens overlap and nest often.
  std::mt19937 rng(7);
  auto word = [&](size_t max_length) {
    std::string w(std::uniform_int_distribution<size_t>(0, max_length)(rng), 'a');
    for (char& ch : w) ch = static_cast<char>('a' + std::uniform_int_distribution<int>(0, 2)(rng));
    return w;
  };
  for (int i = 0; i < 300; ++i) {
    Case c;
    for (int k = std::uniform_int_distribution<int>(1, 6)(rng); k > 0; --k) {
      c.tokens.push_back(word(5));
    }
    c.text = word(40);
    cases.push_back(std::move(c));
  }
  for (const Case& c : cases) {
    auto found = matcher_of(c.tokens).longest_starts(c.text);
    EXPECT_EQ(describe(found), describe(plain_longest_starts(c.tokens, c.text)))
        << "text: " << c.text << ", tokens: " << fmt::format("{}", fmt::join(c.tokens, " "));
  }
}

// A long token that nearly matches at every position costs no more than a short one: the
// matcher takes at most two transitions a byte of text.
TEST(TokenizerAddedTokensTest, MatcherWorkIsLinearInTheTextWhateverTheTokenLengths) {
  const std::string text(100000, 'a');
  struct Case {
    std::vector<std::string> tokens;
    size_t matches;
    size_t length;  // of every match
  };
  for (const Case& c : std::vector<Case>{
           {{std::string(9999, 'a') + "b", "a"}, text.size(), 1},
           {{std::string(10000, 'a')}, text.size() - 9999, 10000},
           {{std::string(5000, 'a') + "b", std::string(3000, 'a'), "b"}, text.size() - 2999, 3000},
       }) {
    size_t steps = 0;
    auto found = matcher_of(c.tokens).longest_starts(text, &steps);
    EXPECT_LE(steps, 2 * text.size());
    ASSERT_EQ(found.size(), c.matches);
    EXPECT_EQ(found.front().start, 0u);
    EXPECT_EQ(found.back().start, c.matches - 1);
    for (const auto& m : found) ASSERT_EQ(m.end - m.start, c.length) << m.start;
  }
}

}  // namespace
