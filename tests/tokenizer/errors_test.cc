// Faulty descriptions and inputs: errors that say what is wrong and where, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "platform/tokenizer/tokenizer.h"

namespace {

// A tiny valid description with one component slot left open for the case under test.
std::string with(const std::string& field, const std::string& value) {
  // The model is a two-token WordLevel vocabulary whose unknown token "b" is in it, so every
  // description built around it can fail only through the field under test.
  std::string model = R"({"type": "WordLevel", "vocab": {"a": 0, "b": 1}, "unk_token": "b"})";
  std::string out = "{";
  // When the field under test is "model" itself, the valid model is left out, so the object holds
  // one "model" key with the faulty value. For example, with("decoder", X) gives {"model": {...},
  // "decoder": X}.
  if (field != "model") out += R"("model": )" + model + ", ";
  // The value is pasted in as raw JSON text and is not quoted, so callers pass objects, arrays or
  // null.
  out += "\"" + field + "\": " + value + "}";
  return out;
}

// Each case must fail to load with a tokenizer-kind error whose message contains its fragment. The
// fragment gives the path to the faulty part, such as pre_tokenizer.pretokenizers[1], or a line
// and column for bad JSON.
TEST(TokenizerErrorsTest, DescriptionFaultsNameWhatAndWhere) {
  struct Case {
    std::string json;
    std::string message_part;
  };
  for (
      const Case& c : std::vector<Case>{
          {"{\n  \"model\": [1,\n}", "invalid JSON at line 3, column 1:"},
          {"", "invalid JSON at line 1, column 1:"},
          {"[1, 2]", "the description must be a JSON object"},
          {R"({"normalizer": null})", "the description has no \"model\""},
          {with("normalizer", R"({"type": "Bogus"})"),
           "normalizer: unknown normalizer type \"Bogus\""},
          {with(
               "pre_tokenizer",
               R"({"type": "Sequence", "pretokenizers": [{"type": "Whitespace"}, {"type": "Nope"}]})"),
           "pre_tokenizer.pretokenizers[1]: unknown pre-tokenizer type \"Nope\""},
          {with("pre_tokenizer",
                R"({"type": "Split", "pattern": {"Regex": "(ab"}, "behavior": "Isolated"})"),
           "regex pattern \"(ab\" does not compile: end pattern with unmatched parenthesis"},
          {with("pre_tokenizer",
                R"({"type": "Split", "pattern": {"String": "x"}, "behavior": "Sideways"})"),
           "unknown split behavior \"Sideways\""},
          {with("decoder", R"({"type": "Telepathy"})"),
           "decoder: unknown decoder type \"Telepathy\""},
          {with("post_processor", R"({"type": "Nope"})"), "unknown post-processor type \"Nope\""},
          {with("post_processor",
                R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<s>"}}]})"),
           "the template uses \"<s>\", which is not among its special_tokens"},
          {with("model", R"({"type": "Magic", "vocab": {}})"),
           "model: unknown model type \"Magic\""},
          {with("model", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]})"),
           "merge 0 (\"a b\") needs \"b\", which is not in the vocabulary"},
          {with("model", R"({"type": "BPE", "vocab": {"a": 0}, "merges": ["a"]})"),
           "merge 0 must be \"a b\" or [\"a\", \"b\"]"},
          {with("model", R"({"type": "BPE", "vocab": {"a": -1}, "merges": []})"),
           "model (BPE).vocab entry \"a\": a token id must be an integer"},
          {with("model", R"({"type": "Unigram", "vocab": [["a", 0.0]], "unk_id": 3})"),
           "unk_id 3 is not in the vocabulary"},
          {with("added_tokens", R"([{"content": "x"}])"), "added_tokens[0]: missing field \"id\""},
          {with("normalizer", R"({"type": "Replace", "pattern": {"Glob": "*"}, "content": ""})"),
           "field \"pattern\" must be {\"String\": text} or {\"Regex\": pattern}"},
          {with("decoder", R"({"type": "Strip", "content": "ab"})"),
           "field \"content\" must be a single character"},
          {"{\"normalizer\": " + std::string(100000, '[') + std::string(100000, ']') + "}",
           "nests deeper than"},
      }) {
    auto t = tok::Tokenizer::from_json(c.json);
    // ASSERT stops at the first case that loads. The dump is cut to 200 characters because the
    // bracket case is 200000 bytes long.
    ASSERT_FALSE(t) << c.json.substr(0, 200);
    EXPECT_EQ(t.error().kind(), base::ErrorKind::kTokenizer);
    // The test searches for the fragment instead of comparing whole messages, because messages
    // carry a prefix or detail around it.
    EXPECT_NE(t.error().message().find(c.message_part), std::string::npos)
        << "got: " << t.error().message();
  }
}

// The nesting limit holds while reading: the first container past level 100 ends reading, so
// the bytes after it are never looked at and a file of nothing but brackets fails at once.
TEST(TokenizerErrorsTest, NestingLimitStopsReadingAtTheFirstLevelPastIt) {
  // The whole message is compared, so the failure must come from the depth check and not from a
  // later syntax error in the unclosed or garbage tails.
  const std::string kTooDeep = "the description nests deeper than 100 levels";
  // The value of "x" sits at level 2, so `levels` brackets reach level 1 + levels.
  auto nested = [](size_t levels, const std::string& rest) {
    // The at_limit case below loads, so the extra field "x" is accepted and only its depth decides
    // the outcome.
    return with("x", std::string(levels, '[') + rest);
  };
  // With 99 brackets the innermost array sits at level 100, exactly the limit, and they all close,
  // so this description must load.
  auto at_limit = tok::Tokenizer::from_json(nested(99, std::string(99, ']')));
  EXPECT_TRUE(at_limit) << at_limit.error().message();
  // Every input reaches level 101. They are, in order: properly closed; followed by a control byte
  // and text; cut off with nothing after; 4 << 20 (4194304) open brackets; and a bare bracket run
  // with no object, which reaches level 101 at its 101st byte.
  for (const std::string& json : {
           nested(100, std::string(100, ']')),
           nested(100, "\x01 never read"),
           nested(100, ""),
           nested(4 << 20, ""),
           std::string(4 << 20, '['),
       }) {
    auto t = tok::Tokenizer::from_json(json);
    ASSERT_FALSE(t) << json.substr(0, 200);
    EXPECT_EQ(t.error().kind(), base::ErrorKind::kTokenizer);
    // All these inputs begin alike, so the tail is printed to tell which one failed.
    EXPECT_EQ(t.error().message(), kTooDeep) << json.substr(json.size() - 20);
  }
}

// The description is valid, so each failure comes from checking the input text during encode, with
// the byte index of the bad sequence.
TEST(TokenizerErrorsTest, InvalidUtf8InputIsAnErrorSayingWhere) {
  auto t = tok::Tokenizer::from_json(with("pre_tokenizer", R"({"type": "Whitespace"})"));
  ASSERT_TRUE(t) << t.error().message();
  // The cases are a lone 0xFF at index 2, a three-byte sequence cut short after its lead at index
  // 1, and a sequence in the UTF-16 surrogate range, which is refused at index 0.
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"ab\xff",
            "input text is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
           {"a\xe2\x82",
            "input text is not valid UTF-8: incomplete utf-8 byte sequence from index 1"},
           {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
       }) {
    auto ids = t->encode(text, true);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind(), base::ErrorKind::kTokenizer);
    EXPECT_NE(ids.error().message().find(message), std::string::npos) << ids.error().message();
  }
}

// The description loads even though its unk_token "<unk>" is missing from the vocabulary. The
// fault shows only when a word outside the vocabulary needs it.
TEST(TokenizerErrorsTest, MissingUnknownTokenIsAnEncodeError) {
  auto t = tok::Tokenizer::from_json(
      R"({"model": {"type": "WordLevel", "vocab": {"a": 0}, "unk_token": "<unk>"},
          "pre_tokenizer": {"type": "WhitespaceSplit"}})");
  ASSERT_TRUE(t) << t.error().message();
  // "a a" splits on whitespace into two known words, both id 0, so the unknown token is never
  // needed.
  EXPECT_EQ(*t->encode("a a", true), (std::vector<uint32_t>{0, 0}));
  // "b" is not in this vocabulary, so encoding falls back to "<unk>" and fails.
  auto ids = t->encode("a b", true);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), "the unknown token \"<unk>\" is not in the vocabulary");
}

}  // namespace
