// Descriptions of values and positions for the configuration reader's errors.
#include "config/json_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace config {
namespace {

// Shortest round-trip form, with ".0" added when it would read as an integer.
std::string float_text(double value) {
  // fmt's "{}" gives the shortest text that reads back to the same double, e.g. 2.0 prints as "2"
  // and gets ".0", while text with an exponent such as "1e+20", or the letters of "nan" and "inf",
  // is left as it is.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe(const Scalar& value) {
  switch (value.type) {
    case Scalar::Type::kNull:
      return "null";
    case Scalar::Type::kBool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Type::kSigned:
      return fmt::format("integer `{}`", value.signed_value);
    case Scalar::Type::kUnsigned:
      return fmt::format("integer `{}`", value.unsigned_value);
    case Scalar::Type::kFloat:
      return fmt::format("floating point `{}`", float_text(value.float_value));
    case Scalar::Type::kString:
      return "string " + base::debug_quote(value.text);
  }
  // Reached only when the type holds a value outside the listed enumerators.
  return "value";
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

LineColumn line_column(std::string_view text, size_t offset) {
  // Clamping means an offset past the end reports the position at the end of the text.
  offset = std::min(offset, text.size());
  std::string_view before = text.substr(0, offset);
  LineColumn at;
  at.line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last_break = before.rfind('\n');
  at.column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return at;
}

std::string at_position(std::string_view what, std::string_view text, size_t offset) {
  LineColumn at = line_column(text, offset);
  return fmt::format("{} at line {} column {}", what, at.line, at.column);
}

// Returns text.size() when only whitespace remains.
size_t skip_json_space(std::string_view text, size_t from) {
  while (from < text.size() && is_json_space(text[from])) ++from;
  return from;
}

}  // namespace config
