// Shortest round-trip digits (std::to_chars) laid out without an exponent.
#include "quibe/amount_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quibe {

std::string format_amount(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";

  char buf[64];
  // Scientific form without a precision yields the shortest digits that read back as the same
  // double, and 64 characters is ample room for any double in this form.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. "-1.25e+02"

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // The decimal point is removed from the mantissa so that digits holds only the significant
  // digits, and the exponent is parsed from the text after 'e'.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

  // Digits before the decimal point.
  long point = static_cast<long>(exponent) + 1;
  long n = static_cast<long>(digits.size());
  // Example: 1e-7 gives digits "1" and exponent -7, so point is -6 and the result is "0." followed
  // by six zeros and then "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace quibe
