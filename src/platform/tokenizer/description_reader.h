// Reading the JSON text of a description quickly: the model's vocabulary and merges (most of
// the bytes of a real file) go straight into flat lists, everything else into a JSON tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"

namespace tok {

// The model fields taken out of the tree. A field that is not in the expected shape stays in
// the tree instead (and the model reader reports what is wrong with it).
struct BulkFields {
  // "model"."vocab" when it is an object whose values are all token ids, in file order.
  std::optional<std::vector<std::pair<std::string, uint32_t>>> vocab;
  // "model"."merges" when every entry is a string or an array of strings, in file order;
  // a string entry is kept whole (second empty) and split by the model reader.
  std::optional<std::vector<std::pair<std::string, std::string>>> merges;
  std::vector<bool> merge_is_pair;  // per merge: given as an array rather than "a b"
};

struct Description {
  Json tree;
  BulkFields bulk;
};

// Descriptions nested deeper than this (the root container is level 1) are refused; reading
// stops at the first container past the limit, so no tree deeper than it is ever built.
inline constexpr size_t kMaxNesting = 100;

// Parses `text`. Invalid JSON gives "invalid JSON at line L, column C: <reason>"; a container
// past the nesting limit gives "the description nests deeper than 100 levels".
base::Result<Description> read_description(std::string_view text);

}  // namespace tok
