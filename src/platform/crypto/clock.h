// The UTC clock: readings to the nanosecond and the little calendar arithmetic they need.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace crypto {

// A UTC instant to the nanosecond; representable from about 1677 to 2262.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The clock's current reading. Thread-safe.
inline UtcTime utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// `t` moved by `seconds` (which may be negative), or nothing when the result lies outside
// the range a UtcTime can represent.
std::optional<UtcTime> add_seconds(UtcTime t, int64_t seconds);

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction dropped toward the past
// (so half a second before 1970 is -1), the way a date-time split into seconds and a
// non-negative fraction counts it.
int64_t unix_seconds(UtcTime t);

}  // namespace crypto
