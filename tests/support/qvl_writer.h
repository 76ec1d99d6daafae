// Test fixtures for .qvl model files: a builder that writes any header, record and block
// (broken ones included), sparse holes for huge files, and whole random models.
//
//   TempDir dir;
//   ASSERT_TRUE(QvlBuilder().tensor("model.norm.weight", Coding::k8Bit, values)
//                   .write(dir.file("m.qvl")));
//
// By default the file starts with a well-formed header whose tensor_count is the number of
// record heads added; magic(), reserved() and tensor_count() override its fields and
// headerless() leaves it out. Everything else is appended in call order, without checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "qvl_convert/qvl_format.h"

namespace qvl_testing {

using qvl::Coding;

class QvlBuilder {
 public:
  QvlBuilder() = default;
  // A builder without the automatic header: the file is exactly what is appended.
  static QvlBuilder headerless();

  // Header fields (only with the automatic header).
  QvlBuilder& magic(std::string_view four_bytes);
  QvlBuilder& reserved(uint32_t value);
  QvlBuilder& tensor_count(uint32_t count);

  // A complete, well-formed record: raw floats in one block, or quantised blocks of 256.
  // Aborts the test program for values that cannot be quantised (a fixture bug).
  QvlBuilder& tensor(std::string_view name, Coding coding, std::span<const float> values);
  // A record's fixed part only; the blocks are appended next, as the test wishes.
  QvlBuilder& record(std::string_view name, uint8_t kind, uint32_t num_blocks, uint32_t numel);
  // A block header whose payload_len is payload.size(), then the payload.
  QvlBuilder& block(float scale, float min, std::span<const uint8_t> payload);
  // A block header with any payload_len and no payload.
  QvlBuilder& block_header(float scale, float min, uint32_t payload_len);
  // Raw little-endian values and bytes.
  QvlBuilder& floats(std::span<const float> values);
  QvlBuilder& bytes(std::string_view raw);
  QvlBuilder& u8(uint8_t value);
  QvlBuilder& u32(uint32_t value);
  QvlBuilder& f32(float value);
  // n zero bytes; write() leaves them as a hole in a sparse file.
  QvlBuilder& hole(uint64_t n);
  // Drops the last n appended bytes (not the header, not holes): a file cut short.
  QvlBuilder& cut(size_t n);

  // The file size so far (header included): the offset of whatever is appended next.
  uint64_t size() const;
  // The offset of the last record head added (its name_len field).
  uint64_t last_record_offset() const { return last_record_offset_; }
  // The data_offset a reader computes for the last record head added.
  uint64_t last_data_offset() const { return last_data_offset_; }
  uint32_t records_added() const { return records_; }

  // The whole file in memory, holes as zero bytes.
  std::string contents() const;
  // Writes (or replaces) the file at path. Errors: the OS error.
  base::Status write(const std::string& path) const;

 private:
  struct Piece {
    std::string bytes;
    uint64_t hole = 0;  // zero bytes after `bytes`
  };
  std::string& tail();
  std::string header() const;

  bool with_header_ = true;
  std::string magic_ = "QNVL";
  uint32_t reserved_ = 0;
  std::optional<uint32_t> tensor_count_;
  uint32_t records_ = 0;
  uint64_t last_record_offset_ = 0;
  uint64_t last_data_offset_ = 0;
  std::vector<Piece> pieces_;
};

// n values drawn uniformly from [lo, hi) by a fixed-seed generator.
std::vector<float> random_values(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f);

// The sizes of a Llama-style model fixture.
struct ModelSizes {
  uint32_t hidden = 64;
  uint32_t intermediate = 172;
  uint32_t vocab = 512;
  uint32_t layers = 2;
  uint32_t heads = 8;
  uint32_t kv_heads = 4;
  bool lm_head = true;      // false: tied embeddings, no lm_head.weight record
  bool qkv_biases = false;  // adds q/k/v_proj.bias per layer
};

// One tensor of a fixture model with its values as written (before quantisation).
struct FixtureTensor {
  std::string name;
  std::vector<size_t> shape;
  std::vector<float> values;
};

// Every tensor of a model of these sizes, named as the engine names them, shaped as the
// name rule shapes them, with random values (norm weights near 1).
std::vector<FixtureTensor> random_model_tensors(const ModelSizes& sizes, uint32_t seed);
// A builder holding those tensors, all in one coding.
QvlBuilder random_model(const ModelSizes& sizes, Coding coding, uint32_t seed);
// A config.json text for these sizes (rms_norm_eps 1e-5, rope_theta 10000, bos 1, eos 2,
// 512 positions, tie_word_embeddings when there is no lm_head).
std::string config_json(const ModelSizes& sizes);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace qvl_testing
