// The plain decimal text of an amount.
#pragma once

#include <string>

namespace quibe {

// The shortest decimal that reads back as the same double, written without exponent and
// without a decimal point when whole: 1.5 -> "1.5", 2.0 -> "2", 1e-7 -> "0.0000001",
// 1e23 -> "1" and 23 zeros. NaN -> "NaN", infinities "inf" and "-inf"; -0.0 -> "-0".
std::string format_amount(double value);

}  // namespace quibe
