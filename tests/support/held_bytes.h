// The memory a test process holds, for tests that bound what an operation keeps.
#pragma once

#include <cstdint>
#include <cstdio>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QV_TEST_ASAN 1
#endif
#ifdef QV_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace test_support {

// Bytes the process holds now. Normally its resident anonymous memory (the heap with its
// holes, malloc's own mappings and the tensor library's); under AddressSanitizer, whose
// shadow and quarantine would swamp that, the bytes its allocator has handed out.
inline uint64_t held_bytes() {
#ifdef QV_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  char line[256];
  unsigned long kib = 0;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "RssAnon: %lu kB", &kib) == 1) break;
  }
  std::fclose(status);
  return uint64_t{kib} << 10;
#endif
}

}  // namespace test_support
