// Field readers for the description's JSON objects.
#include "platform/tokenizer/json_fields.h"

#include <fmt/format.h>

#include "platform/tokenizer/text.h"

namespace tok {

base::Error error(std::string text) {
  return base::Error::of(base::ErrorKind::kTokenizer, std::move(text));
}

// A non-object gives nullptr instead of failing, so a field looked up on a non-object reads as
// absent. A JSON null also counts as absent, which lets every reader with a fallback use its
// default on null.
const Json* find_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<std::string> type_tag(const Json& object, std::string_view where) {
  // The object check comes first so that a non-object reports "expected an object". Without it,
  // find_field would return nullptr and the caller would see a misleading "missing field".
  if (!object.is_object()) return base::fail(error(fmt::format("{}: expected an object", where)));
  return string_field(object, "type", where);
}

base::Result<std::string> string_field(const Json& object, std::string_view key,
                                       std::string_view where) {
  // Reuses the optional reader, so a present value of the wrong type fails with "must be a
  // string". Only an absent or null field reaches the missing-field error below.
  TRY_ASSIGN(auto value, optional_string_field(object, key, where));
  if (!value) return base::fail(error(fmt::format("{}: missing field \"{}\"", where, key)));
  return std::move(*value);
}

base::Result<std::optional<std::string>> optional_string_field(const Json& object,
                                                               std::string_view key,
                                                               std::string_view where) {
  const Json* v = find_field(object, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) {
    return base::fail(error(fmt::format("{}: field \"{}\" must be a string", where, key)));
  }
  return std::optional<std::string>(v->get<std::string>());
}

base::Result<std::string> string_field_or(const Json& object, std::string_view key,
                                          std::string_view fallback, std::string_view where) {
  const Json* v = find_field(object, key);
  // The fallback is copied only for an absent or null field; a present value of the wrong type
  // fails instead of falling back.
  if (!v) return std::string(fallback);
  if (!v->is_string()) {
    return base::fail(error(fmt::format("{}: field \"{}\" must be a string", where, key)));
  }
  return v->get<std::string>();
}

base::Result<bool> bool_field(const Json& object, std::string_view key, bool fallback,
                              std::string_view where) {
  const Json* v = find_field(object, key);
  if (!v) return fallback;
  if (!v->is_boolean()) {
    return base::fail(error(fmt::format("{}: field \"{}\" must be true or false", where, key)));
  }
  return v->get<bool>();
}

base::Result<uint64_t> uint_field(const Json& object, std::string_view key, uint64_t fallback,
                                  std::string_view where) {
  const Json* v = find_field(object, key);
  if (!v) return fallback;
  // Negative integers and floating-point values such as 3.0 are not unsigned numbers in the JSON
  // tree, so both are refused here rather than converted.
  if (!v->is_number_unsigned()) {
    return base::fail(
        error(fmt::format("{}: field \"{}\" must be a non-negative integer", where, key)));
  }
  return v->get<uint64_t>();
}

base::Result<uint32_t> id_value(const Json& value, std::string_view where) {
  // The unsigned check short-circuits before the value is read as uint64_t. For example,
  // 4294967295 passes, 4294967296 fails on range, and -1 fails as a signed number.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > 0xFFFFFFFFull) {
    return base::fail(
        error(fmt::format("{}: a token id must be an integer from 0 to 4294967295", where)));
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

base::Result<const Json*> array_field(const Json& object, std::string_view key,
                                      std::string_view where) {
  const Json* v = find_field(object, key);
  // Absent, null and wrong-typed values all give the same "must be an array" message, because this
  // field has no default.
  if (!v || !v->is_array()) {
    return base::fail(error(fmt::format("{}: field \"{}\" must be an array", where, key)));
  }
  return v;
}

base::Result<const Json*> object_field(const Json& object, std::string_view key,
                                       std::string_view where) {
  const Json* v = find_field(object, key);
  if (!v || !v->is_object()) {
    return base::fail(error(fmt::format("{}: field \"{}\" must be an object", where, key)));
  }
  return v;
}

base::Result<char32_t> char_field(const Json& object, std::string_view key, char32_t fallback,
                                  std::string_view where) {
  TRY_ASSIGN(auto text, optional_string_field(object, key, where));
  if (!text) return fallback;
  // next_char decodes the first code point and returns its byte length, and the string is a single
  // character only when that length covers the whole string. For example, "é" (2 bytes, length 2)
  // passes, while "ab" (length 1 of 2) fails. An empty string fails before anything is decoded.
  if (text->empty() || next_char(*text, 0).second != text->size()) {
    return base::fail(
        error(fmt::format("{}: field \"{}\" must be a single character", where, key)));
  }
  return next_char(*text, 0).first;
}

base::Result<Pattern> pattern_field(const Json& object, std::string_view key,
                                    std::string_view where) {
  TRY_ASSIGN(const Json* p, object_field(object, key, where));
  // "String" is tried before "Regex", so an object holding both as strings becomes a literal. A
  // key whose value is not a string is skipped and falls through to the shape error.
  if (const Json* lit = find_field(*p, "String"); lit && lit->is_string()) {
    return Pattern::literal(lit->get<std::string>());
  }
  if (const Json* re = find_field(*p, "Regex"); re && re->is_string()) {
    auto compiled = Regex::compile(re->get<std::string>());
    // A compile failure keeps the regex's own error and only adds `where` as context.
    if (!compiled) return base::fail(compiled.error().with_context(where));
    return Pattern::regex(std::move(*compiled));
  }
  return base::fail(error(fmt::format(
      "{}: field \"{}\" must be {{\"String\": text}} or {{\"Regex\": pattern}}", where, key)));
}

}  // namespace tok
