// Reading config.json strictly, converting to ModelConfig, and deep copies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/llama_config.h"
#include "platform/base/error.h"

namespace {

using config::EosNone;
using config::EosTokenIds;
using config::LlamaConfig;

// The seven required members, one a line, without the closing brace.
constexpr std::string_view kRequired =
    "{\n"
    "  \"hidden_size\": 64,\n"
    "  \"intermediate_size\": 128,\n"
    "  \"vocab_size\": 100,\n"
    "  \"num_hidden_layers\": 2,\n"
    "  \"num_attention_heads\": 4,\n"
    "  \"rms_norm_eps\": 1e-05,\n"
    "  \"max_position_embeddings\": 512";

// The required members plus `extra` (members on their own lines, starting at line 9).
std::string with(std::string_view extra = "") {
  std::string doc(kRequired);
  if (!extra.empty()) doc += ",\n" + std::string(extra);
  return doc + "\n}";
}

// A failed read is recorded with the text and message, but a default LlamaConfig is still returned
// so that the caller's later checks run.
LlamaConfig read_ok(std::string_view text) {
  auto r = LlamaConfig::from_json(text);
  EXPECT_TRUE(r) << text << "\n-> " << (r ? "" : r.error().message());
  return r ? std::move(*r) : LlamaConfig{};
}

// Every read error, missing and duplicate members included, must have the kind kJson. A successful
// read returns a marker that no expected message equals.
std::string read_error(std::string_view text) {
  auto r = LlamaConfig::from_json(text);
  if (r) return "(read successfully)";
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kJson);
  return r.error().message();
}

// This compares the raw LlamaConfig, so optional members are compared before any default fills
// them and eos_token_id as its stored JSON.
void expect_same(const LlamaConfig& a, const LlamaConfig& b) {
  EXPECT_EQ(a.hidden_size, b.hidden_size);
  EXPECT_EQ(a.intermediate_size, b.intermediate_size);
  EXPECT_EQ(a.vocab_size, b.vocab_size);
  EXPECT_EQ(a.num_hidden_layers, b.num_hidden_layers);
  EXPECT_EQ(a.num_attention_heads, b.num_attention_heads);
  EXPECT_EQ(a.num_key_value_heads, b.num_key_value_heads);
  EXPECT_EQ(a.rms_norm_eps, b.rms_norm_eps);
  EXPECT_EQ(a.rope_theta, b.rope_theta);
  EXPECT_EQ(a.bos_token_id, b.bos_token_id);
  EXPECT_EQ(a.eos_token_id, b.eos_token_id);
  EXPECT_EQ(a.max_position_embeddings, b.max_position_embeddings);
  EXPECT_EQ(a.tie_word_embeddings, b.tie_word_embeddings);
}

TEST(LlamaConfigTest, RequiredMembersOnlyTakeDefaults) {
  LlamaConfig c = read_ok(with());
  EXPECT_EQ(c.hidden_size, 64u);
  EXPECT_EQ(c.intermediate_size, 128u);
  EXPECT_EQ(c.vocab_size, 100u);
  EXPECT_EQ(c.num_hidden_layers, 2u);
  EXPECT_EQ(c.num_attention_heads, 4u);
  EXPECT_EQ(c.rms_norm_eps, 1e-05);
  EXPECT_EQ(c.max_position_embeddings, 512u);
  // to_model_config fills absent optional members: key-value heads from num_attention_heads (4
  // here), rope_theta 10000, no tying, no bos id and EosNone. It is called on an rvalue, so c is
  // not used after it.
  config::ModelConfig m = std::move(c).to_model_config();
  EXPECT_EQ(m.num_key_value_heads, 4u);
  EXPECT_EQ(m.rope_theta, 10000.0f);
  EXPECT_FALSE(m.tie_word_embeddings);
  EXPECT_EQ(m.bos_token_id, std::nullopt);
  EXPECT_EQ(m.eos_token_ids, EosTokenIds(EosNone{}));
  EXPECT_EQ(m.hidden_size, 64u);
  EXPECT_EQ(m.max_position_embeddings, 512u);
}

TEST(LlamaConfigTest, OptionalMembersAndNull) {
  struct Case {
    std::string extra;
    uint64_t kv_heads;
    float rope_theta;
    std::optional<uint32_t> bos;
    bool tie;
  };
  // Null counts as absent for num_key_value_heads and bos_token_id, but not for rope_theta, where
  // it is an error. rope_theta becomes the nearest float: 16777217 gives 16777216, and 1e-50
  // underflows to 0. Negative values pass here and are left to check_usable_values. bos_token_id
  // accepts -0 as 0 and the full 32-bit range.
  for (const Case& c : std::vector<Case>{
           {"\"num_key_value_heads\": null", 4, 10000.0f, std::nullopt, false},
           {"\"num_key_value_heads\": 2", 2, 10000.0f, std::nullopt, false},
           {"\"rope_theta\": 500000", 4, 500000.0f, std::nullopt, false},
           {"\"rope_theta\": 0.1", 4, 0.1f, std::nullopt, false},
           {"\"rope_theta\": 16777217", 4, 16777216.0f, std::nullopt, false},  // nearest float
           {"\"rope_theta\": 1e-50", 4, 0.0f, std::nullopt, false},
           {"\"rope_theta\": -2.5e2", 4, -250.0f, std::nullopt, false},
           {"\"bos_token_id\": null", 4, 10000.0f, std::nullopt, false},
           {"\"bos_token_id\": 4294967295", 4, 10000.0f, 4294967295u, false},
           {"\"bos_token_id\": -0", 4, 10000.0f, 0u, false},
           {"\"tie_word_embeddings\": true", 4, 10000.0f, std::nullopt, true},
       }) {
    SCOPED_TRACE(c.extra);
    config::ModelConfig m = read_ok(with(c.extra)).to_model_config();
    EXPECT_EQ(m.num_key_value_heads, c.kv_heads);
    EXPECT_EQ(m.rope_theta, c.rope_theta);
    EXPECT_EQ(m.bos_token_id, c.bos);
    EXPECT_EQ(m.tie_word_embeddings, c.tie);
  }
}

TEST(LlamaConfigTest, EosTokenIdConversion) {
  using List = std::vector<uint32_t>;
  struct Case {
    std::string value;
    EosTokenIds ids;
  };
  // Only non-negative integers count, each cut to its low 32 bits, so 4294967298 gives 2. In a
  // list, every other element is dropped, so 4294967297 gives 1 and 7 stays. Strings, floats even
  // with a whole value, booleans and objects give EosNone. A list with nothing usable still gives
  // an empty List, not EosNone.
  for (const Case& c : std::vector<Case>{
           {"null", EosNone{}},
           {"2", uint32_t{2}},
           {"4294967296", uint32_t{0}},  // low 32 bits
           {"4294967298", uint32_t{2}},
           {"[1, 2, 3]", List{1, 2, 3}},
           {"[]", List{}},
           {"[\"a\", \"b\"]", List{}},
           {"[4294967297, -1, 2.5, null, [1], {\"a\": 1}, \"3\", true, 7]", List{1, 7}},
           {"\"2\"", EosNone{}},
           {"-1", EosNone{}},
           {"2.0", EosNone{}},
           {"2e0", EosNone{}},
           {"true", EosNone{}},
           {"{\"id\": 2}", EosNone{}},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(read_ok(with("\"eos_token_id\": " + c.value)).to_model_config().eos_token_ids, c.ids);
  }
}

// The raw member keeps any JSON value unchecked. The comparison ignores key order because
// nlohmann::json objects are sorted maps by default.
TEST(LlamaConfigTest, EosTokenIdIsKeptAsRead) {
  LlamaConfig c = read_ok(with("\"eos_token_id\": {\"b\": [1, \"x\", null], \"a\": {\"k\": 2.5}}"));
  ASSERT_TRUE(c.eos_token_id);
  EXPECT_EQ(*c.eos_token_id, nlohmann::json::parse(R"({"a": {"k": 2.5}, "b": [1, "x", null]})"));
  EXPECT_EQ(read_ok(with("\"eos_token_id\": null")).eos_token_id, std::nullopt);
}

TEST(LlamaConfigTest, KeyOrderUnknownKeysAndCase) {
  // Members match by exact name only. Unknown keys are skipped whatever their value, even when
  // repeated, whereas a repeated known member is an error (see Errors).
  LlamaConfig plain = read_ok(with());
  // Reversed order, unknown keys with every kind of value (repeated too), and member names
  // in other case, which are just other keys.
  LlamaConfig shuffled = read_ok(R"({
    "max_position_embeddings": 512, "architectures": ["LlamaForCausalLM"],
    "rms_norm_eps": 1e-05, "Hidden_size": "not a number", "rope_scaling": null,
    "num_attention_heads": 4, "nested": {"a": [1, {"b": [true, false, null]}], "c": -2.5e3},
    "num_hidden_layers": 2, "nested": 1, "VOCAB_SIZE": {},
    "vocab_size": 100, "intermediate_size": 128, "hidden_size": 64, "torch_dtype": "bfloat16"
  })");
  expect_same(plain, shuffled);
}

TEST(LlamaConfigTest, ArrayForm) {
  // The array form lists the members by position: hidden, intermediate, vocab, layers, heads,
  // key-value heads, eps, rope_theta, bos, eos, max positions, tie. Here 2 is the key-value heads,
  // 500000.0 rope_theta and [2, 3] eos.
  const std::string twelve = "[64, 128, 100, 2, 4, 2, 1e-05, 500000.0, 1, [2, 3], 512, true]";
  LlamaConfig a = read_ok(twelve);
  LlamaConfig o =
      read_ok(with("\"num_key_value_heads\": 2, \"rope_theta\": 500000.0, \"bos_token_id\": 1,\n"
                   "\"eos_token_id\": [2, 3], \"tie_word_embeddings\": true"));
  expect_same(a, o);

  // An eleven-element array is read, with tie_word_embeddings false; null leaves an optional
  // member empty, and whitespace around the array is allowed.
  LlamaConfig eleven = read_ok(" [64, 128, 100, 2, 4, null, 1e-05, 10000, null, null, 512]\n");
  EXPECT_FALSE(eleven.tie_word_embeddings);
  EXPECT_EQ(eleven.num_key_value_heads, std::nullopt);
}

TEST(LlamaConfigTest, Errors) {
  struct Case {
    std::string text, error;
  };
  // Positions are the 1-based line and column of the last character read when the error was found.
  // For a wrong scalar that is the value's last character; for a wrong container, its opening
  // bracket; for a missing member, the closing brace; for a duplicate, the repeated key's closing
  // quote; for trailing text, its first character. An empty document reports column 0.
  for (const Case& c : std::vector<Case>{
           // Documents that are neither object nor array.
           {"\"x\"", "invalid type: string \"x\", expected struct LlamaConfig at line 1 column 3"},
           {"5", "invalid type: integer `5`, expected struct LlamaConfig at line 1 column 1"},
           {"null", "invalid type: null, expected struct LlamaConfig at line 1 column 4"},
           {" \n -2.5 ",
            "invalid type: floating point `-2.5`, expected struct LlamaConfig at line 2 column 5"},
           {"", "EOF while parsing a value at line 1 column 0"},
           {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
           // Wrong types and values; the position is where the value ends.
           {R"({"hidden_size": 1.0})",
            "invalid type: floating point `1.0`, expected u64 at line 1 column 19"},
           {R"({"hidden_size": 1e2})",
            "invalid type: floating point `100.0`, expected u64 at line 1 column 19"},
           {R"({"hidden_size": -1})",
            "invalid value: integer `-1`, expected u64 at line 1 column 18"},
           {R"({"hidden_size": 18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column "
            "36"},
           {R"({"hidden_size": "64"})",
            "invalid type: string \"64\", expected u64 at line 1 column 20"},
           {R"({"hidden_size": [64]})", "invalid type: sequence, expected u64 at line 1 column 16"},
           {R"({"rms_norm_eps": {}})", "invalid type: map, expected f64 at line 1 column 17"},
           {R"({"num_key_value_heads": 1.5})",
            "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
           {R"({"bos_token_id": 4294967296})",
            "invalid value: integer `4294967296`, expected u32 at line 1 column 27"},
           {R"({"bos_token_id": -3})",
            "invalid value: integer `-3`, expected u32 at line 1 column 19"},
           {R"({"rope_theta": null})", "invalid type: null, expected f32 at line 1 column 19"},
           {R"({"rope_theta": 1e39})",
            "invalid value: floating point `1e+39`, expected f32 at line 1 column 19"},
           {R"({"tie_word_embeddings": null})",
            "invalid type: null, expected a boolean at line 1 column 28"},
           {R"({"tie_word_embeddings": 1})",
            "invalid type: integer `1`, expected a boolean at line 1 column 25"},
           {"{\"hidden_size\": \"a\\tb\\u00e9\"}",
            "invalid type: string \"a\\tb\xC3\xA9\", expected u64 at line 1 column 28"},
           // Duplicate members, even with the same value or null; the position is after the key.
           {R"({"vocab_size": 1, "vocab_size": 1})",
            "duplicate field `vocab_size` at line 1 column 30"},
           {"{\n  \"eos_token_id\": null,\n  \"eos_token_id\": null}",
            "duplicate field `eos_token_id` at line 3 column 16"},
           // Missing members: the first in member order, judged after the closing brace.
           {with().replace(with().find("  \"hidden_size\": 64,\n"), 21, ""),
            "missing field `hidden_size` at line 8 column 1"},
           {R"({"rope_theta": 1})", "missing field `hidden_size` at line 1 column 17"},
           {with().replace(with().find(",\n  \"max_position"), 32, ""),
            "missing field `max_position_embeddings` at line 8 column 1"},
           // Array form: too short, too long.
           {"[64, 128, 100, 2, 4, null, 1e-05]",
            "invalid length 7, expected struct LlamaConfig with 12 elements at line 1 column 33"},
           {"[]",
            "invalid length 0, expected struct LlamaConfig with 12 elements at line 1 column 2"},
           {"[64, 128, 100, 2, 4, null, 1e-05, 1, 1, 1, 512, true, 0]",
            "trailing characters at line 1 column 55"},
           {"[64, 128, 100, 2, 4, null, 1e-05, 1, 1, 1, 512, true,\n [0]]",
            "trailing characters at line 2 column 2"},
           {"[64, null]", "invalid type: null, expected u64 at line 1 column 9"},
           // After the document only whitespace may follow.
           {with() + " \n x", "trailing characters at line 10 column 2"},
           {with() + "}", "trailing characters at line 9 column 2"},
           {"[64, 128, 100, 2, 4, null, 1e-05, 1, 1, 1, 512] []",
            "trailing characters at line 1 column 49"},
           // Malformed JSON, also inside skipped values.
           {R"({"hidden_size": 1)", "EOF while parsing an object at line 1 column 17"},
           {"[1, 2", "EOF while parsing a list at line 1 column 5"},
           {"{\"hidden_size\": 1, \"name\": \"abc",
            "EOF while parsing a string at line 1 column 31"},
           {R"({"other": tru)", "EOF while parsing a value at line 1 column 13"},
           {R"({"hidden_size" 1})",
            "syntax error while parsing object separator - unexpected number literal; expected "
            "':' at line 1 column 16"},
           {R"({"other": [1, }, "hidden_size": 1})",
            "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal at "
            "line 1 column 15"},
           {"{\"other\": \"\xff\"}",
            "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 "
            "column 12"},
           {R"({"other": 1e400})", "number out of range at line 1 column 15"},
           {R"({"other": 01})",
            "syntax error while parsing object - unexpected number literal; expected '}' at line 1 "
            "column 12"},
       }) {
    SCOPED_TRACE(c.text);
    // For example, in {"hidden_size": 1.0} the key's quotes sit at columns 2 and 14, so 1.0 ends
    // at column 19. 1e2 is reported as floating point 100.0, and an integer beyond the u64 range
    // is reported as a float.
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

// The parser would take a NUL byte for the end of the input; it is a character like any
// other, refused where it stands.
TEST(LlamaConfigTest, NulByteIsRefusedWhereItStands) {
  using namespace std::string_literals;
  struct Case {
    std::string text, error;
  };
  for (const Case& c : std::vector<Case>{
           {with() + "\0 NOT JSON }}}"s, "trailing characters at line 9 column 2"},
           {with() + "\0"s, "trailing characters at line 9 column 2"},
           {with() + " \n\t\0"s, "trailing characters at line 10 column 2"},
           {"[64, 128, 100, 2, 4, null, 1e-05, 1, 1, 1, 512]\0[]"s,
            "trailing characters at line 1 column 48"},
       }) {
    SCOPED_TRACE(base::debug_quote(c.text));
    EXPECT_EQ(read_error(c.text), c.error);
  }
}

TEST(LlamaConfigTest, DeepNestingIsRefused) {
  // The 17 characters before the brackets put the failure on the 128th [ at column 145. The 100
  // brackets under an unknown key are skipped, and the read goes on to the missing-member check at
  // the closing brace, 10 + 100 + 100 + 1 = 211.
  std::string deep = "{\"eos_token_id\": " + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(read_error(deep), "recursion limit exceeded at line 1 column 145");
  std::string ok = "{\"other\": " + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(read_error(ok), "missing field `hidden_size` at line 1 column 211");
}

TEST(LlamaConfigTest, CopyIsDeep) {
  LlamaConfig original = read_ok(
      with("\"eos_token_id\": {\"ids\": [1, 2], \"name\": \"a long enough string value\"}"));
  LlamaConfig copy = original.copy();
  expect_same(original, copy);
  ASSERT_TRUE(copy.eos_token_id);
  // The differing addresses show that the copy's nested array and string are objects of their own,
  // not shared with the original.
  EXPECT_NE(&copy.eos_token_id->at("ids"), &original.eos_token_id->at("ids"));
  EXPECT_NE(copy.eos_token_id->at("name").get_ptr<const std::string*>(),
            original.eos_token_id->at("name").get_ptr<const std::string*>());
  // Changing or dropping the original leaves the copy as it was.
  original.eos_token_id->at("ids").push_back(3);
  original.eos_token_id.reset();
  EXPECT_EQ(copy.eos_token_id->at("ids"), nlohmann::json::parse("[1, 2]"));
}

}  // namespace
