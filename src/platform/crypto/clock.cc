// Calendar arithmetic on UTC instants.
#include "platform/crypto/clock.h"

#include <limits>

namespace crypto {

std::optional<UtcTime> add_seconds(UtcTime t, int64_t seconds) {
  // In 128 bits the product and the sum cannot overflow, so the range check sees the true
  // instant: exactly the results the clock can hold are accepted.
  constexpr __int128 kNanosPerSecond = 1'000'000'000;
  const __int128 total =
      __int128{t.time_since_epoch().count()} + __int128{seconds} * kNanosPerSecond;
  if (total < std::numeric_limits<int64_t>::min() || total > std::numeric_limits<int64_t>::max())
    return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(static_cast<int64_t>(total)));
}

int64_t unix_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace crypto
