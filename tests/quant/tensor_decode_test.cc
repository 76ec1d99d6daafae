// Decoding whole tensors from model files: block walking, counts, zero fill, bounds.
#include "quant/tensor_decode.h"

#include <gtest/gtest.h>
#include "platform/workers/workers.h"

#include <bit>
#include <cmath>
#include <optional>

#include "model_files.h"

namespace {

using qvl_testing::Coding;
using qvl_testing::QvlBuilder;

// Every output buffer is prefilled with this pattern and results are compared bit for bit, so a
// position the decoder never writes fails the comparison even where the expected value is zero.
const float kPoison = std::bit_cast<float>(0x7fbadbadu);  // proves every position is written

// Decodes tensor "w" of the file into `out_size` values (numel when absent).
base::Result<std::vector<float>> decode_w(const QvlBuilder& b,
                                          std::optional<size_t> out_size = std::nullopt) {
  qvl_testing::TempDir dir;
  quant::SharedModel model = quant_testing::open_fixture(b, dir);
  if (!model) return base::fail_message("fixture did not open");
  const quant::TensorInfo* info = model->find("w");
  if (info == nullptr) return base::fail_message("no tensor w");
  // The buffer is sized to numel unless the caller asks for another size, which lets the
  // shorter-output test decode into ten or zero slots.
  std::vector<float> out(out_size.value_or(info->numel), kPoison);
  // TRY hands the decoder's own error back unchanged, so the tests below can compare its message
  // word for word.
  TRY(quant::decode_tensor(model->bytes(), *info, "w", out));
  return out;
}

// The cast wraps past 255, so byte i is (first + i) mod 256; iota_bytes(4, 7) gives 7, 8, 9, 10.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

// Each value is first + step * i rather than a running sum, so no rounding builds up;
// iota_floats(3, 1000, 0.5f) gives 1000, 1000.5, 1001.
std::vector<float> iota_floats(size_t n, float first, float step = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + step * static_cast<float>(i);
  return v;
}

std::vector<float> concat(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<float> zeros(size_t n) {
  return std::vector<float>(n, 0.0f);
}

// Bit patterns are compared instead of floats, so NaN payloads and the sign of zero count. ASSERT
// stops at the first differing position, so one fault prints one line.
void expect_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
        << what << ": position " << i << " is " << got[i] << ", want " << want[i];
  }
}

TEST(TensorDecodeTest, ValuesFollowTheBlocks) {
  const std::vector<uint8_t> e4 = {0xE4};
  struct Case {
    const char* what;
    QvlBuilder file;
    std::vector<float> want;
  };
  std::vector<Case> cases;
  // The expected values show that each block covers up to 256 values and decodes byte b as scale *
  // b + offset, which are the first two block arguments. The second block holds 1000 + 0.5 * i for
  // its 44 values.
  cases.push_back({"8-bit 300 values in blocks of 256 and 44",
                   QvlBuilder()
                       .record("w", 8, 2, 300)
                       .block(1, 0, iota_bytes(256))
                       .block(0.5f, 1000, iota_bytes(44)),
                   concat(iota_floats(256, 0), iota_floats(44, 1000, 0.5f))});
  // The first block's payload fills only 100 of its 256 positions, so positions 100 to 255 stay
  // zero and the second block's values start at position 256.
  cases.push_back({"short payload: the block's tail stays zero, the next starts at 256",
                   QvlBuilder()
                       .record("w", 8, 2, 260)
                       .block(1, 0, iota_bytes(100, 1))
                       .block(1, 0, iota_bytes(4, 7)),
                   concat(concat(iota_floats(100, 1), zeros(156)), iota_floats(4, 7))});
  // Each byte holds two 4-bit codes, low nibble first: 0x21 gives 1 then 2. The three bytes carry
  // six codes, and the sixth is dropped because numel is 5.
  cases.push_back(
      {"4-bit payload 3, count 5",
       QvlBuilder().record("w", 4, 1, 5).block(1, 0, std::vector<uint8_t>{0x21, 0x43, 0x65}),
       {1, 2, 3, 4, 5}});
  // These kinds decode four 2-bit codes per byte from the low bits up. 0xE4 is 11 10 01 00 in
  // binary, which gives 0, 1, 2, 3.
  for (uint8_t kind : {1, 2, 3, 5, 255}) {
    cases.push_back({"other kinds are 2-bit",
                     QvlBuilder().record("w", kind, 1, 4).block(1, 0, e4),
                     {0, 1, 2, 3}});
  }
  cases.push_back({"no blocks: zeros", QvlBuilder().record("w", 8, 0, 10), zeros(10)});
  // Each 0xFF byte holds four codes of 3, so the one block gives 256 values of 2 * 3 - 1 = 5. The
  // record claims 600 values, and the 344 that no block covers are zero.
  cases.push_back({"too few blocks: zeros after them",
                   QvlBuilder().record("w", 2, 1, 600).block(2, -1, std::vector<uint8_t>(64, 0xFF)),
                   concat(std::vector<float>(256, 5.0f), zeros(344))});
  // The two surplus blocks lie inside the file and are parsed. Their values are never written,
  // because numel 2 ends inside the first block.
  cases.push_back({"more blocks than numel needs",
                   QvlBuilder()
                       .record("w", 8, 3, 2)
                       .block(1, 0, iota_bytes(2, 5))
                       .block(9, 9, e4)
                       .block(9, 9, e4),
                   {5, 6}});
  cases.push_back({"numel 0 with blocks inside the file",
                   QvlBuilder().record("w", 8, 2, 0).block(1, 0, e4).block(1, 0, e4),
                   {}});
  // With kind 0, one block header is read and skipped whatever its fields or the record's block
  // count say, and numel raw floats follow it.
  cases.push_back({"raw floats after the first header, its fields unused",
                   QvlBuilder()
                       .record("w", 0, 7, 3)
                       .block_header(NAN, NAN, 0xffffffff)
                       .floats(std::vector<float>{1.5f, -2.0f, 3.25f}),
                   {1.5f, -2.0f, 3.25f}});
  cases.push_back({"raw NaN bits kept",
                   QvlBuilder().record("w", 0, 1, 1).block_header(0, 0, 4).u32(0x7f800001),
                   {std::bit_cast<float>(0x7f800001u)}});
  // With no values the raw header is not needed at all; the failing case with numel 1 and no
  // header is in DataPastTheEndFails.
  cases.push_back(
      {"raw numel 0 at the very end of the file", QvlBuilder().record("w", 0, 1, 0), {}});
  for (const Case& c : cases) {
    // No output size is passed, so each buffer has exactly numel slots.
    auto got = decode_w(c.file);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    expect_bits(*got, c.want, c.what);
  }
}

// Each case ends the file before some piece the record promises, and the decoder must name that
// piece and its offset instead of reading past the end.
TEST(TensorDecodeTest, DataPastTheEndFails) {
  const std::vector<uint8_t> e4 = {0xE4};
  const std::vector<float> three = {1, 2, 3};
  struct Case {
    const char* what;
    QvlBuilder file;
    std::string detail;  // after "Data of tensor w runs past the end of the model file (N bytes): "
  };
  std::vector<Case> cases;
  cases.push_back({"payload cut short",
                   QvlBuilder().record("w", 2, 1, 4).block_header(1, 0, 8).bytes("abc"),
                   "block 0 payload of 8 bytes at offset 38"});
  cases.push_back({"header cut short",
                   QvlBuilder().record("w", 8, 2, 4).block(1, 0, e4).bytes("12345678901"),
                   "block 1 header at offset 39"});
  // A block beyond the values numel needs must still be present in the file.
  cases.push_back({"extra block past the end, no values of its own",
                   QvlBuilder().record("w", 8, 3, 1).block(1, 0, e4).block(1, 0, e4),
                   "block 2 header at offset 52"});
  // Even with numel 0 the declared block is read, and its payload length of 0xffffffff bytes runs
  // past the file's end.
  cases.push_back({"numel 0, blocks still read",
                   QvlBuilder().record("w", 4, 1, 0).block_header(1, 0, 0xffffffff),
                   "block 0 payload of 4294967295 bytes at offset 38"});
  // The raw read needs numel * 4 = 16 bytes after the header, but only three floats, 12 bytes,
  // were written.
  cases.push_back({"raw floats past the end",
                   QvlBuilder().record("w", 0, 1, 4).block_header(0, 0, 16).floats(three),
                   "4 raw values of 16 bytes from offset 38"});
  cases.push_back({"raw header absent", QvlBuilder().record("w", 0, 1, 1).bytes("1234"),
                   "1 raw values of 4 bytes from offset 38"});
  for (const Case& c : cases) {
    auto got = decode_w(c.file);
    ASSERT_FALSE(got) << c.what;
    // The file size in the message comes from the builder, so the expected text follows whatever
    // bytes each case writes.
    EXPECT_EQ(got.error().message(), "Data of tensor w runs past the end of the model file (" +
                                         std::to_string(c.file.size()) + " bytes): " + c.detail)
        << c.what;
  }
}

// A short output keeps only the leading values, yet the blocks past what it needs are still
// checked against the end of the file.
TEST(TensorDecodeTest, ShorterOutputKeepsTheFirstValuesAndStillChecksEveryBlock) {
  QvlBuilder good;
  good.record("w", 8, 2, 300).block(1, 0, iota_bytes(256)).block(1, 0, iota_bytes(44));
  auto got = decode_w(good, 10);
  ASSERT_TRUE(got);
  expect_bits(*got, iota_floats(10, 0), "first ten");
  auto none = decode_w(good, 0);
  ASSERT_TRUE(none);

  // The copy differs from the good file only by cut(1), and decoding just ten values must still
  // fail.
  QvlBuilder cut = good;
  cut.cut(1);
  EXPECT_FALSE(decode_w(cut, 10));
  QvlBuilder raw;
  // The header asks for 1200 bytes, which is 300 raw floats, but only 299 follow, so even a
  // ten-value decode fails.
  raw.record("w", 0, 1, 300).block_header(0, 0, 1200).floats(iota_floats(299, 0));
  EXPECT_FALSE(decode_w(raw, 10));
}

TEST(TensorDecodeTest, ThreadCountDoesNotChangeValues) {
  // 2^19 is a multiple of 256, so the final block holds just the last 77 values.
  const size_t n = (size_t{1} << 19) + 77;  // large enough to be split, with a short last block
  const std::vector<float> values = qvl_testing::random_values(n, 3, -2.0f, 5.0f);
  for (Coding coding : {Coding::kRaw, Coding::k2Bit, Coding::k4Bit, Coding::k8Bit}) {
    QvlBuilder b;
    b.tensor("w", coding, values);
    // The same file is decoded at one and at four worker threads, and both results must match the
    // expected values bit for bit.
    workers::set_thread_count(1);
    auto serial = decode_w(b);
    workers::set_thread_count(4);
    auto parallel = decode_w(b);
    // The count goes back to one before any assertion, so a failure does not leave later tests
    // running at four threads.
    workers::set_thread_count(1);
    ASSERT_TRUE(serial && parallel);
    auto want = qvl::decoded_values(coding, values);
    ASSERT_TRUE(want);
    expect_bits(*serial, *want, qvl::coding_name(coding));
    expect_bits(*parallel, *want, qvl::coding_name(coding));
  }
}

}  // namespace
