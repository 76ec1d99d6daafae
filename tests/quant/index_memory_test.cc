// The tensor count in a file's header sizes no allocation: the index grows with the records
// actually read.
#include <gtest/gtest.h>

#include "model_files.h"
#include "support/held_bytes.h"

namespace {

using test_support::held_bytes;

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
