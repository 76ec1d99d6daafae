// SHA-256 digests of byte strings.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace crypto {

using Sha256Digest = std::array<uint8_t, 32>;

// The SHA-256 digest of `bytes`. Thread-safe. A failure inside the digest library is a broken
// invariant of the platform and stops the process with a message.
Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lower-case hexadecimal digits, each byte high half first.
std::string to_hex(const Sha256Digest& digest);

// sha256 followed by to_hex.
std::string sha256_hex(std::string_view bytes);

}  // namespace crypto
