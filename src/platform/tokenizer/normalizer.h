// The normalisation step: one closed set of text rewrites chosen by the description.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/pattern.h"
#include "platform/unicode/unicode.h"

namespace tok {

struct Normalizer;

struct UnicodeNormalizer {
  unicode::NormalForm form;
};
struct LowercaseNormalizer {};
struct StripNormalizer {
  bool left = true;
  bool right = true;
};
struct StripAccentsNormalizer {};
struct ReplaceNormalizer {
  Pattern pattern;
  std::string content;
};
struct PrependNormalizer {
  std::string prepend;
};
struct BertNormalizer {
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = true;
  bool lowercase = true;
};
struct SequenceNormalizer {
  std::vector<Normalizer> steps;
};

struct Normalizer {
  std::variant<UnicodeNormalizer, LowercaseNormalizer, StripNormalizer, StripAccentsNormalizer,
               ReplaceNormalizer, PrependNormalizer, BertNormalizer, SequenceNormalizer>
      kind;

  // Builds the normalizer described by a "normalizer" object; errors name the unknown type
  // or the faulty field.
  static base::Result<Normalizer> from_json(const Json& json, std::string_view where);

  // Rewrites valid UTF-8 `text` in place. Fails only when a regular-expression search fails.
  base::Status apply(std::string& text) const;
};

}  // namespace tok
