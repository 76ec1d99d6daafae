// Texts of the configuration reader's errors: scalar values as the reader met them,
// their descriptions ("integer `5`", "string \"x\""), and line/column positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace config {

// One JSON scalar as it arrived from the parser. `text` is the string value for kString
// and the number as written for kFloat; it points into the parser's buffer.
struct Scalar {
  enum class Type { kNull, kBool, kSigned, kUnsigned, kFloat, kString };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t signed_value = 0;
  uint64_t unsigned_value = 0;
  double float_value = 0.0;
  std::string_view text;
};

// What the reader found, in the words of its type errors: "null", "boolean `true`",
// "integer `-5`", "floating point `1.5`", "string \"x\"" (escaped).
std::string describe(const Scalar& value);
// The descriptions of containers.
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";

// "invalid type: <found>, expected <expected>"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(std::string_view found, std::string_view expected);

// The 1-based line and the column (bytes read on that line) after `offset` bytes of text.
struct LineColumn {
  size_t line = 1;
  size_t column = 0;
};
LineColumn line_column(std::string_view text, size_t offset);

// "<what> at line L column C" for the place after `offset` bytes (clamped to the text).
std::string at_position(std::string_view what, std::string_view text, size_t offset);

// JSON whitespace: space, tab, line feed, carriage return.
inline bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// The offset of the first byte at or after `from` that is not JSON whitespace.
size_t skip_json_space(std::string_view text, size_t from);

}  // namespace config
