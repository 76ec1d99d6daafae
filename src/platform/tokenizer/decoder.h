// The decoding step: token texts back to the text they stand for.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/pattern.h"
#include "platform/tokenizer/pre_tokenizer.h"

namespace tok {

struct Decoder;

struct ByteLevelDecoder {};
struct MetaspaceDecoder {
  char32_t replacement = U'\u2581';
  PrependScheme prepend_scheme = PrependScheme::kAlways;
};
struct ReplaceDecoder {
  Pattern pattern;
  std::string content;
};
struct ByteFallbackDecoder {};
struct FuseDecoder {};
struct StripDecoder {
  char32_t content = U' ';
  size_t start = 0;
  size_t stop = 0;
};
struct WordPieceDecoder {
  std::string prefix = "##";
  bool cleanup = true;
};
struct BpeDecoder {
  std::string suffix = "</w>";
};
struct CtcDecoder {
  std::string pad_token = "<pad>";
  std::string word_delimiter_token = "|";
  bool cleanup = true;
};
struct SequenceDecoder {
  std::vector<Decoder> steps;
};

struct Decoder {
  std::variant<ByteLevelDecoder, MetaspaceDecoder, ReplaceDecoder, ByteFallbackDecoder, FuseDecoder,
               StripDecoder, WordPieceDecoder, BpeDecoder, CtcDecoder, SequenceDecoder>
      kind;

  // Builds the decoder of a "decoder" object; errors name the unknown type or faulty field.
  static base::Result<Decoder> from_json(const Json& json, std::string_view where);

  // Rewrites the token texts in place (a step may fuse them). Fails only when a
  // regular-expression search fails.
  base::Status apply(std::vector<std::string>& tokens) const;
};

}  // namespace tok
