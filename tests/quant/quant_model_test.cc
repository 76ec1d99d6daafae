// Opening .qvl files: header checks, the index scan, its console lines, errors and teardown.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/workers/workers.h"
#include "quant/quant_model.h"
#include "support/qvl_writer.h"

namespace {

using qvl_testing::Coding;
using qvl_testing::QvlBuilder;
using qvl_testing::TempDir;

const std::string kScan0 = "🔍 Scanning .qvl metadata (0 tensors)...\n";
// Printed only after the whole index has been read; a failing open prints nothing before the
// header is accepted and only the scan line after it.
const std::string kLoaded = "✅ Metadata loaded. Ready for lazy extraction.\n";

// Builds the line open prints once the header is accepted; n is the count the header claims, not
// the number of entries found, so scan_line(5) is expected for a file with no records at all.
std::string scan_line(uint32_t n) {
  return "🔍 Scanning .qvl metadata (" + std::to_string(n) + " tensors)...\n";
}

// Keeps an open's result and its console output together; the captured text is taken even when
// open fails.
struct Opened {
  base::Result<quant::QuantModel> model;
  std::string out;  // what open printed on standard output
};

// Standard output is captured around the open call alone, so out holds only what open printed;
// each capture is read back before returning.
Opened open_path(const std::string& path) {
  testing::internal::CaptureStdout();
  auto model = quant::QuantModel::open(path);
  return {std::move(model), testing::internal::GetCapturedStdout()};
}

class QuantModelTest : public testing::Test {
 protected:
  // Every call writes the same m.qvl in the fixture's directory, replacing what an earlier case
  // wrote; a failed write is reported, but the open still runs.
  Opened open(const QvlBuilder& b) {
    std::string path = dir_.file("m.qvl");
    EXPECT_TRUE(b.write(path));
    return open_path(path);
  }
  // A headerless builder adds nothing of its own, so the given bytes are the whole file the header
  // checks see.
  Opened open_bytes(const std::string& bytes) {
    return open(QvlBuilder::headerless().bytes(bytes));
  }
  TempDir dir_;
};

TEST_F(QuantModelTest, IndexesEveryRecordWithoutReadingWeights) {
  std::vector<float> values = qvl_testing::random_values(300, 1);
  QvlBuilder b;
  b.tensor("model.embed_tokens.weight", Coding::kRaw, values);
  // Taken right after each tensor is added, as the file offset of that tensor's data.
  const uint64_t raw_offset = b.last_data_offset();
  b.tensor("model.layers.0.mlp.up_proj.weight", Coding::k4Bit, values);
  const uint64_t q4_offset = b.last_data_offset();
  // A kind with no coding behind it, announcing no blocks and 10 elements; the scan indexes it all
  // the same.
  b.record("odd.kind", 77, 0, 10);
  Opened r = open(b);
  ASSERT_TRUE(r.model) << r.model.error().message();
  EXPECT_EQ(r.out, scan_line(3) + kLoaded);
  EXPECT_EQ(r.model->tensor_count(), 3u);
  // The whole file is mapped, so the mapping length and the byte view both equal the written size.
  EXPECT_EQ(r.model->map_len(), b.size());
  EXPECT_EQ(r.model->bytes().size(), b.size());
  // The fields read as data offset, block count, element count and kind: 300 raw floats sit in one
  // block with kind 0.
  EXPECT_EQ(*r.model->find("model.embed_tokens.weight"),
            (quant::TensorInfo{raw_offset, 1, 300, 0}));
  // The first record's data follows the 12-byte header and 13 fixed record bytes (a 4-byte name
  // length, a 1-byte kind, 4-byte block and element counts), plus the 25-byte name.
  EXPECT_EQ(raw_offset, 12u + 13u + 25u);
  // The same 300 values in 4-bit coding take two blocks and record kind 4.
  EXPECT_EQ(*r.model->find("model.layers.0.mlp.up_proj.weight"),
            (quant::TensorInfo{q4_offset, 2, 300, 4}));
  // With no blocks, the last record's data offset is the end of the file.
  EXPECT_EQ(*r.model->find("odd.kind"), (quant::TensorInfo{b.size(), 0, 10, 77}));
  // Lookups are exact byte comparisons.
  EXPECT_EQ(r.model->find("Model.embed_tokens.weight"), nullptr);
  // A prefix of a stored name does not match, and neither does the empty name when no record has
  // it.
  EXPECT_EQ(r.model->find("model.embed_tokens.weigh"), nullptr);
  EXPECT_EQ(r.model->find(""), nullptr);
}

TEST_F(QuantModelTest, HeaderFailuresPrintNothing) {
  // Eight bytes fill the header out to 12 after the four magic bytes.
  const std::string body(8, '\0');
  struct Case {
    std::string bytes, message;
  };
  // Any file under 12 bytes is too small, even with the right magic; at 12 bytes each magic byte
  // is checked exactly, case included.
  for (const Case& c : std::vector<Case>{
           {"", "File too small"},
           {"QNVL", "File too small"},
           {std::string("QNVL\0\0\0\0\0\0\0", 11), "File too small"},
           {"qnvl" + body, "Invalid Quenvale file format"},
           {"QNVl" + body, "Invalid Quenvale file format"},
           {"XNVL" + body, "Invalid Quenvale file format"},
           {"QXVL" + body, "Invalid Quenvale file format"},
           {"QNXL" + body, "Invalid Quenvale file format"},
           {std::string("QNV\0", 4) + body, "Invalid Quenvale file format"},
           {std::string(12, '\0'), "Invalid Quenvale file format"},
       }) {
    Opened r = open_bytes(c.bytes);
    ASSERT_FALSE(r.model) << c.bytes.size() << " bytes";
    EXPECT_EQ(r.model.error().message(), c.message);
    EXPECT_EQ(r.model.error().kind(), base::ErrorKind::kMessage);
    // Header errors come before the scan line, so nothing reaches standard output.
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(QuantModelTest, OsErrorsPassUnchanged) {
  // A missing file yields the system's error text with its errno, kept as an OS error rather than
  // a message.
  Opened missing = open_path(dir_.file("absent.qvl"));
  ASSERT_FALSE(missing.model);
  EXPECT_EQ(missing.model.error().kind(), base::ErrorKind::kOs);
  EXPECT_EQ(missing.model.error().message(), "No such file or directory (os error 2)");
  // A directory is refused with the system's own error for it.
  Opened directory = open_path(dir_.path());
  ASSERT_FALSE(directory.model);
  EXPECT_EQ(directory.model.error().kind(), base::ErrorKind::kOs);
  EXPECT_EQ(directory.model.error().message(), "Is a directory (os error 21)");
  // OS failures print nothing either.
  EXPECT_EQ(missing.out + directory.out, "");
}

// Files the scan accepts as they are, with the number of index entries they give.
TEST_F(QuantModelTest, QuietScanEnds) {
  std::vector<float> v = {1, 2, 3};
  struct Case {
    const char* what;
    QvlBuilder file;
    // The count on the scan line, taken from the header, which can differ from the entries found.
    uint32_t count_line;
    size_t entries;
  };
  std::vector<Case> cases;
  cases.push_back({"empty index", QvlBuilder(), 0, 0});
  // The header claims five records but the file ends right after it; running out of bytes where a
  // record would start ends the scan without error.
  cases.push_back({"count without records", QvlBuilder().tensor_count(5), 5, 0});
  // One to three leftover bytes are too few for a 4-byte name length and are ignored;
  // RecordPastTheEndFails shows that four or more must form a whole record.
  for (int stray = 1; stray <= 3; ++stray) {
    cases.push_back({"stray bytes after the last record",
                     QvlBuilder()
                         .tensor("a", Coding::k8Bit, v)
                         .tensor_count(2)
                         .bytes(std::string(stray, '\x7f')),
                     2, 1});
  }
  // Record b announces 1000 blocks but only one follows; block skipping stops at the end of the
  // file and both records stay indexed.
  cases.push_back({"more blocks announced than present",
                   QvlBuilder()
                       .tensor("a", Coding::kRaw, v)
                       .record("b", 8, 1000, 5)
                       .block(1, 0, std::vector<uint8_t>{1, 2, 3, 4, 5}),
                   2, 2});
  // A block header promising 64 payload bytes with only two present still leaves the record in the
  // index.
  cases.push_back({"payload cut short by the end of the file",
                   QvlBuilder().record("a", 2, 1, 256).block_header(1, 0, 64).bytes("xy"), 1, 1});
  cases.push_back(
      {"payload length far past the end",
       QvlBuilder().record("a", 2, 2, 256).block_header(1, 0, 0xffffffff).tensor_count(9), 9, 1});
  // Only as many records as the header claims are read, so the bytes after the first record are
  // never parsed.
  cases.push_back({"count smaller than the records: the rest is never read",
                   QvlBuilder().tensor("a", Coding::k2Bit, v).tensor_count(1).bytes("garbage\xff"),
                   1, 1});
  cases.push_back(
      {"any reserved word", QvlBuilder().reserved(0xdeadbeef).tensor("a", Coding::kRaw, v), 1, 1});
  cases.push_back({"zero-length name", QvlBuilder().record("", 0, 0, 0), 1, 1});
  // Two records are counted on the scan line, but the second replaces the first under the same
  // name.
  cases.push_back({"duplicate names keep one entry",
                   QvlBuilder().tensor("a", Coding::kRaw, v).tensor("a", Coding::k4Bit, v), 2, 1});
  for (const Case& c : cases) {
    Opened r = open(c.file);
    ASSERT_TRUE(r.model) << c.what << ": " << r.model.error().message();
    EXPECT_EQ(r.out, scan_line(c.count_line) + kLoaded) << c.what;
    EXPECT_EQ(r.model->tensor_count(), c.entries) << c.what;
  }
}

// What the scan notes of a record's blocks: whether they lie in the file, how many leading
// blocks share the first one's payload length, and the last one's length; the next record
// starts where the blocks' lengths say.
TEST_F(QuantModelTest, TheScanNotesEachRecordsBlocks) {
  struct Case {
    const char* what;
    std::vector<uint32_t> lengths;  // payload lengths written
    uint32_t announced;             // the record's block count
    size_t cut;                     // bytes dropped from the end of the file
    // Read as: the blocks lie in the file, all blocks share one length, the first length, how many
    // leading blocks have it, the last length.
    quant::BlockChain chain;
  };
  // For {136, 136, 40} two blocks lead with 136 and the last is 40. Cutting 136 + 6 bytes removes
  // the last payload and half of its 12-byte block header, so only two blocks are seen and the
  // last length is the second's 136. In the final case, cutting 31 bytes removes the last 30-byte
  // payload and one header byte, leaving three blocks: two of 64, then 30.
  const std::vector<Case> cases = {
      {"equal blocks", {136, 136, 136}, 3, 0, {true, true, 136, 3, 136}},
      {"a short last block", {136, 136, 40}, 3, 0, {true, false, 136, 2, 40}},
      {"a change in the middle", {136, 40, 136, 136}, 4, 0, {true, false, 136, 1, 136}},
      {"no blocks", {}, 0, 0, {true, true, 0, 0, 0}},
      {"empty payloads", {0, 0, 0}, 3, 0, {true, true, 0, 3, 0}},
      {"one block", {7}, 1, 0, {true, true, 7, 1, 7}},
      {"the last payload cut short", {136, 136, 136}, 3, 10, {false, false, 136, 3, 136}},
      {"the last header cut short", {136, 136, 136}, 3, 136 + 6, {false, false, 136, 2, 136}},
      {"more blocks announced than present", {64, 64}, 9, 0, {false, false, 64, 2, 64}},
      {"a cut after a change", {64, 64, 30, 30}, 4, 31, {false, false, 64, 2, 30}},
  };
  for (const Case& c : cases) {
    QvlBuilder b;
    // One record of kind 4 and 256 elements; its announced block count need not match the blocks
    // written.
    b.record("w", 4, c.announced, 256);
    for (uint32_t len : c.lengths) b.block(1, 0, std::vector<uint8_t>(len, 0x5a));
    // Drops bytes from the end of the finished file, cutting into its last blocks.
    b.cut(c.cut);
    Opened r = open(b);
    ASSERT_TRUE(r.model) << c.what << ": " << r.model.error().message();
    const quant::QuantModel::Entry* entry = r.model->find_entry("w");
    ASSERT_NE(entry, nullptr) << c.what;
    EXPECT_EQ(entry->chain, c.chain) << c.what;
  }
  // Equal blocks scanned ahead still end where the lengths say: the next record is found.
  QvlBuilder b;
  // 40 blocks announced: 39 of 128 bytes, then one of 16, so 39 lead and the last length is 16.
  b.record("a", 4, 40, 40 * 256);
  for (int i = 0; i < 39; ++i) b.block(1, 0, std::vector<uint8_t>(128, 1));
  b.block(1, 0, std::vector<uint8_t>(16, 1));
  b.tensor("b", Coding::kRaw, std::vector<float>{1, 2, 3});
  const uint64_t b_offset = b.last_data_offset();
  Opened r = open(b);
  ASSERT_TRUE(r.model) << r.model.error().message();
  EXPECT_EQ(r.model->find_entry("a")->chain, (quant::BlockChain{true, false, 128, 39, 16}));
  ASSERT_NE(r.model->find("b"), nullptr);
  // Matching b's offset shows that the skip over all 40 blocks landed exactly on the next record.
  EXPECT_EQ(r.model->find("b")->data_offset, b_offset);

  // Long records, checked in parallel pieces: the first block of another length wins,
  // wherever it falls among the pieces.
  workers::set_thread_count(4);
  // Block other and block 15000 are 5 bytes, all others 4, so the leading run ends at whichever
  // comes first; other = 20000 lies past the last block and leaves only block 15000 to end it.
  for (uint32_t other : {0u, 100u, 8191u, 8192u, 8292u, 19999u, 20000u}) {
    QvlBuilder many;
    many.record("w", 4, 20000, 20000 * 256);
    for (uint32_t i = 0; i < 20000; ++i) {
      many.block(1, 0, std::vector<uint8_t>(i == other || i == 15000 ? 5 : 4, 1));
    }
    // For other = 100 the chain is {true, false, 4, 100, 4}; for other = 0 the first block is 5
    // bytes and block 1 already differs, giving a leading count of 1; only other = 19999 makes the
    // last length 5.
    const uint32_t leading = std::min(other, 15000u);
    Opened m = open(many);
    ASSERT_TRUE(m.model) << m.model.error().message();
    EXPECT_EQ(m.model->find_entry("w")->chain,
              (quant::BlockChain{true, false, leading == 0 ? 5u : 4u, leading == 0 ? 1u : leading,
                                 other == 19999 ? 5u : 4u}))
        << other;
  }
  // Sets the worker count back to 0, so later tests do not inherit four threads.
  workers::set_thread_count(0);
}

TEST_F(QuantModelTest, DuplicateNameKeepsTheLaterRecord) {
  std::vector<float> v(300, 0.5f);
  QvlBuilder b;
  b.tensor("w", Coding::kRaw, v).tensor("w", Coding::k4Bit, v);
  const uint64_t second = b.last_data_offset();
  b.tensor("after", Coding::k8Bit, v);  // both records' blocks were skipped to reach it
  const uint64_t after = b.last_data_offset();
  Opened r = open(b);
  ASSERT_TRUE(r.model);
  EXPECT_EQ(r.model->tensor_count(), 2u);
  // Offset, block count 2 and kind 4 all come from the second record, so it replaced the first.
  EXPECT_EQ(*r.model->find("w"), (quant::TensorInfo{second, 2, 300, 4}));
  EXPECT_EQ(*r.model->find("after"), (quant::TensorInfo{after, 2, 300, 8}));
}

TEST_F(QuantModelTest, EmptyNameIsAnEntry) {
  QvlBuilder b;
  b.record("", 8, 0, 7);
  Opened r = open(b);
  ASSERT_TRUE(r.model);
  ASSERT_NE(r.model->find(""), nullptr);
  // With an empty name, the data begins right after the 12-byte header and the 13 fixed record
  // bytes.
  EXPECT_EQ(*r.model->find(""), (quant::TensorInfo{12 + 13, 0, 7, 8}));
}

// Records cut by the end of the file fail after the scanning line, naming the record offset.
TEST_F(QuantModelTest, RecordPastTheEndFails) {
  std::vector<float> v = {1, 2, 3};
  QvlBuilder first;
  first.tensor("first", Coding::kRaw, v);
  // The second record starts where the first file ends.
  const uint64_t second = first.size();
  const char* kName = "name";
  const char* kFixed = "kind, block count and element count";
  struct Case {
    const char* what;
    QvlBuilder file;  // its header claims two records
    uint64_t record_offset;
    const char* part;
  };
  std::vector<Case> cases;
  // Name length 100 with three bytes present; the error names offset 12, right after the header.
  cases.push_back({"name longer than the file", QvlBuilder().u32(100).bytes("abc"), 12, kName});
  // A name length of 0xffffffff is still reported as running past the end.
  cases.push_back(
      {"name length near 2^32", QvlBuilder().u32(0xffffffff).bytes("abcdefgh"), 12, kName});
  cases.push_back({"name_len alone", QvlBuilder().u32(1), 12, kName});
  // After a 2-byte name, from no fixed bytes up to 8, one short of the 9 needed.
  for (size_t fixed = 0; fixed < 9; ++fixed) {
    cases.push_back({"fixed fields cut",
                     QvlBuilder().u32(2).bytes("ab").bytes(std::string(fixed, '\0')), 12, kFixed});
  }
  // The first record is whole; the second has a 3-byte name, a kind and only four of its eight
  // count bytes, so the error names the second record's offset.
  cases.push_back(
      {"second record cut", QvlBuilder(first).u32(3).bytes("xyz").u8(8).u32(0), second, kFixed});
  // Block skipping stops with fewer than 12 bytes left: the next record cannot be whole.
  cases.push_back(
      {"leftover after a stopped skip",
       QvlBuilder().record("a", 8, 3, 0).block_header(0, 0, 0).bytes(std::string(5, '\x09')),
       12 + 13 + 1 + 12, kName});
  // In the previous case one whole block header moves the reader to 38, and the five 0x09 bytes
  // left, read as a name length, run past the end. Here eleven bytes are too few for a block
  // header, so the skip stops at 26 without using them; they are then read as a record with name
  // length 0, whose 9 fixed bytes need more than the 7 left.
  cases.push_back({"leftover of 11 bytes",
                   QvlBuilder().record("a", 8, 3, 0).u32(0).bytes(std::string(7, '\0')),
                   12 + 13 + 1, kFixed});
  for (Case& c : cases) {
    // Every case claims two records, so the scan reads on past the first.
    c.file.tensor_count(2);
    Opened r = open(c.file);
    ASSERT_FALSE(r.model) << c.what;
    EXPECT_EQ(r.model.error().kind(), base::ErrorKind::kMessage);
    EXPECT_EQ(r.model.error().message(),
              "Tensor index record at offset " + std::to_string(c.record_offset) +
                  " runs past the end of the file: its " + c.part + " needs more than the " +
                  std::to_string(c.file.size()) + " bytes the file holds")
        << c.what;
    // The scan line shows the claimed count of 2, and no loaded line follows.
    EXPECT_EQ(r.out, scan_line(2)) << c.what;
  }
}

TEST_F(QuantModelTest, InvalidUtf8NameFailsAfterTheScanningLine) {
  struct Case {
    std::string name, message;
  };
  // The index in each message counts from the start of the name, not the file.
  for (const Case& c : std::vector<Case>{
           {"abc\xff.weight", "invalid utf-8 sequence of 1 bytes from index 3"},
           {"abc\xe2\x82", "incomplete utf-8 byte sequence from index 3"},
           {"\xc3(", "invalid utf-8 sequence of 1 bytes from index 0"},
       }) {
    Opened r = open(
        QvlBuilder().tensor("fine", Coding::kRaw, std::vector<float>{1}).record(c.name, 8, 0, 0));
    ASSERT_FALSE(r.model);
    EXPECT_EQ(r.model.error().kind(), base::ErrorKind::kUtf8);
    EXPECT_EQ(r.model.error().message(), c.message);
    EXPECT_EQ(r.out, scan_line(2));
  }
}

// Counts the descriptors and mappings of this process that refer to path.
struct Holds {
  int fds = 0;
  int maps = 0;
};

// Uses the Linux process views: a descriptor counts when its link target equals path exactly, a
// mapping when its line in /proc/self/maps ends with path.
Holds holds_on(const std::string& path) {
  Holds h;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      char target[4096];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      // readlink adds no terminator, so only the n bytes it returned are compared.
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) ++h.fds;
    }
    closedir(d);
  }
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() && line.ends_with(path)) ++h.maps;
  }
  return h;
}

TEST_F(QuantModelTest, DescriptorClosedAndLastReleaseUnmaps) {
  const std::string path = dir_.file("m.qvl");
  ASSERT_TRUE(QvlBuilder().tensor("w", Coding::k8Bit, std::vector<float>(1000, 1.0f)).write(path));
  Opened r = open_path(path);
  ASSERT_TRUE(r.model);
  auto shared = std::make_shared<const quant::QuantModel>(std::move(*r.model));
  // No descriptor is left once the file is mapped; the single mapping holds the model's bytes.
  EXPECT_EQ(holds_on(path).fds, 0);
  EXPECT_EQ(holds_on(path).maps, 1);
  // Copies of the shared pointer share that one mapping; it goes only when the last copy is
  // released.
  quant::SharedModel second = shared;
  shared.reset();
  EXPECT_EQ(holds_on(path).maps, 1);
  EXPECT_NE(second->find("w"), nullptr);
  second.reset();
  EXPECT_EQ(holds_on(path).maps, 0);

  // A failed open keeps nothing either.
  ASSERT_TRUE(QvlBuilder().tensor_count(1).u32(50).write(path));
  EXPECT_FALSE(open_path(path).model);
  EXPECT_EQ(holds_on(path).fds, 0);
  EXPECT_EQ(holds_on(path).maps, 0);
}

}  // namespace
