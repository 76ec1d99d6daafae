// Version-4 (random) UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/base/error.h"

namespace crypto {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  bool operator==(const Uuid&) const = default;

  // A new random UUID: 16 bytes from the kernel's random source with the version nibble set
  // to 4 (high half of byte 6) and the variant bits to 10 (top of byte 8). Fails with the
  // operating-system error when the random source cannot be read. Thread-safe.
  static base::Result<Uuid> new_v4();

  // The standard hyphenated lower-case form: 8-4-4-4-12 hexadecimal digits, 36 characters.
  std::string to_string() const;
};

}  // namespace crypto
