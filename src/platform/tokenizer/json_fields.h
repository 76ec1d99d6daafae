// Reading the fields of a tokenizer description, with errors that say which field and where.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"
#include "platform/tokenizer/pattern.h"

namespace tok {

using Json = nlohmann::json;

// A kTokenizer error with the given text.
base::Error error(std::string text);

// The object's field `key`, or nullptr when it is absent or null.
const Json* find_field(const Json& object, std::string_view key);

// The "type" tag of a component object; fails when `where` is not an object or has no tag.
base::Result<std::string> type_tag(const Json& object, std::string_view where);

// A required string field.
base::Result<std::string> string_field(const Json& object, std::string_view key,
                                       std::string_view where);
// An optional string field (absent or null gives nothing); fails when it is not a string.
base::Result<std::optional<std::string>> optional_string_field(const Json& object,
                                                               std::string_view key,
                                                               std::string_view where);
// A string field with a default for absent or null.
base::Result<std::string> string_field_or(const Json& object, std::string_view key,
                                          std::string_view fallback, std::string_view where);
// A boolean field with a default for absent or null.
base::Result<bool> bool_field(const Json& object, std::string_view key, bool fallback,
                              std::string_view where);
// A non-negative integer field with a default for absent or null.
base::Result<uint64_t> uint_field(const Json& object, std::string_view key, uint64_t fallback,
                                  std::string_view where);
// A token id: a non-negative integer below 2^32.
base::Result<uint32_t> id_value(const Json& value, std::string_view where);
// A required array or object field.
base::Result<const Json*> array_field(const Json& object, std::string_view key,
                                      std::string_view where);
base::Result<const Json*> object_field(const Json& object, std::string_view key,
                                       std::string_view where);
// A field holding exactly one character (a string of one code point).
base::Result<char32_t> char_field(const Json& object, std::string_view key, char32_t fallback,
                                  std::string_view where);

// A pattern field: {"String": text} or {"Regex": pattern}; regex patterns are compiled here.
base::Result<Pattern> pattern_field(const Json& object, std::string_view key,
                                    std::string_view where);

}  // namespace tok
