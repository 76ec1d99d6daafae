// Calendar arithmetic on UTC instants.
#include "platform/crypto/clock.h"

namespace crypto {

std::optional<UtcTime> add_seconds(UtcTime t, int64_t seconds) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t nanos = 0;
  int64_t total = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &nanos)) return std::nullopt;
  if (__builtin_add_overflow(t.time_since_epoch().count(), nanos, &total)) return std::nullopt;
  return UtcTime(std::chrono::nanoseconds(total));
}

int64_t unix_seconds(UtcTime t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

}  // namespace crypto
