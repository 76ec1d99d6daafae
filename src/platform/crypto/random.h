// Bytes from the kernel's random source, and the per-process random hash keys.
#pragma once

#include <cstdint>
#include <span>

#include "platform/base/error.h"

namespace crypto {

// Fills `out` from the kernel's random source (getrandom, blocking until the pool is ready;
// interrupted calls are retried). Fails with the operating-system error. Thread-safe.
base::Status random_bytes(std::span<uint8_t> out);

// Two 64-bit keys drawn once per process from the kernel's random source; every call returns
// the same pair. Thread-safe. When the random source cannot be read the process stops with a
// message: nothing keyed by these can be trusted without them.
struct ProcessKeys {
  uint64_t k0;
  uint64_t k1;
};
ProcessKeys process_keys();

}  // namespace crypto
