// The tensor count in a file's header sizes no allocation: the index grows with the records
// actually read.
#include <gtest/gtest.h>

#include <cstdio>

#include "model_files.h"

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

namespace {

// Resident anonymous bytes (under AddressSanitizer: the bytes its allocator has handed out).
uint64_t held_bytes() {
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

// 16 MiB of zeros after a header claiming 2^32 - 1 tensors: about 1.3 million empty records,
// all under the empty name, so the index ends with one entry. Sizing the table by the count
// (or by what the file could hold) would take over 10 MB.
TEST(IndexMemoryTest, HugeTensorCountSizesNothing) {
  qvl_testing::TempDir dir;
  qvl_testing::QvlBuilder b;
  b.tensor_count(0xFFFFFFFFu).hole(uint64_t{16} << 20);
  const uint64_t before = held_bytes();
  quant::SharedModel model = quant_testing::open_fixture(b, dir);
  const uint64_t after = held_bytes();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->tensor_count(), 1u);
  EXPECT_LT(after, before + (uint64_t{2} << 20)) << "grew by " << (after - before) << " bytes";
}

}  // namespace
