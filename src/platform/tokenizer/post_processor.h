// The post-processing step: the special tokens put around an encoded sequence.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"

namespace tok {

struct PostProcessor;

// One item of a single-sequence template: the sequence itself, or the ids of a special token.
struct TemplateItem {
  bool is_sequence = false;
  std::vector<uint32_t> ids;
};
struct TemplateProcessor {
  std::vector<TemplateItem> single;
};
// Only offsets change under the byte-level processor; ids pass through.
struct ByteLevelProcessor {};
// [cls] sequence [sep], as Bert and Roberta put it.
struct ClsSepProcessor {
  uint32_t cls = 0;
  uint32_t sep = 0;
};
struct SequenceProcessor {
  std::vector<PostProcessor> steps;
};

struct PostProcessor {
  std::variant<TemplateProcessor, ByteLevelProcessor, ClsSepProcessor, SequenceProcessor> kind;

  // Builds the processor of a "post_processor" object; errors name the unknown type, the
  // faulty field or a template token missing from "special_tokens".
  static base::Result<PostProcessor> from_json(const Json& json, std::string_view where);

  // How many ids `apply` adds to a single sequence.
  size_t added_count() const;
  // Puts the special tokens around `ids`.
  void apply(std::vector<uint32_t>& ids) const;
};

}  // namespace tok
