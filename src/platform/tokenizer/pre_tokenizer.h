// The pre-tokenisation step: cutting normalised pieces into words for the model.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/pattern.h"
#include "platform/tokenizer/piece.h"
#include "platform/tokenizer/regex.h"

namespace tok {

struct PreTokenizer;

// Where a Metaspace pre-tokenizer puts its replacement character in front of a word.
enum class PrependScheme { kAlways, kFirst, kNever };

struct ByteLevelPreTokenizer {
  bool add_prefix_space = true;
  std::shared_ptr<const Regex> regex;  // null when use_regex is off
};
struct SplitPreTokenizer {
  Pattern pattern;
  SplitBehavior behavior;
  bool invert = false;
};
struct MetaspacePreTokenizer {
  char32_t replacement = U'\u2581';
  std::string replacement_text;
  PrependScheme prepend_scheme = PrependScheme::kAlways;
  bool split = true;
};
struct WhitespacePreTokenizer {
  std::shared_ptr<const Regex> regex;
};
struct WhitespaceSplitPreTokenizer {};
struct PunctuationPreTokenizer {
  SplitBehavior behavior = SplitBehavior::kIsolated;
};
struct DigitsPreTokenizer {
  bool individual_digits = false;
};
struct BertPreTokenizer {};
struct SequencePreTokenizer {
  std::vector<PreTokenizer> steps;
};

struct PreTokenizer {
  std::variant<ByteLevelPreTokenizer, SplitPreTokenizer, MetaspacePreTokenizer,
               WhitespacePreTokenizer, WhitespaceSplitPreTokenizer, PunctuationPreTokenizer,
               DigitsPreTokenizer, BertPreTokenizer, SequencePreTokenizer>
      kind;

  // Builds the pre-tokenizer of a "pre_tokenizer" object; errors name the unknown type, the
  // faulty field or the pattern that does not compile.
  static base::Result<PreTokenizer> from_json(const Json& json, std::string_view where);

  // Splits every piece that is not an added token; empty pieces are dropped. Fails only when a
  // regular-expression search fails.
  base::Status apply(Pieces& pieces) const;
};

// Parses a Metaspace "prepend_scheme" value ("always", "first", "never").
base::Result<PrependScheme> parse_prepend_scheme(const Json& json, std::string_view where);

}  // namespace tok
