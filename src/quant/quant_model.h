// The .qvl model file: a read-only memory mapping and the tensor index read from it.
//
// File layout (little-endian): header "QNVL", reserved u32, tensor_count u32; then per
// tensor a record {name_len u32, name, kind u8, num_blocks u32, numel u32} followed by its
// blocks {scale f32, min f32, payload_len u32, payload}. Records and blocks chain without gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/base/file.h"

namespace quant {

// One tensor-index entry.
struct TensorInfo {
  uint64_t data_offset = 0;  // file offset of the first block header
  uint32_t num_blocks = 0;
  uint32_t numel = 0;
  uint8_t kind = 0;  // 0 raw f32, 4 four-bit, 8 eight-bit, any other two-bit
  bool operator==(const TensorInfo&) const = default;
};

// What the open-time scan saw of a tensor's blocks while it jumped over them: whether all of
// them lie inside the file, and how far they share the first block's payload length.
struct BlockChain {
  bool in_file = false;           // every block header and payload lies inside the file
  bool uniform = false;           // every block has payload length payload_len
  uint32_t payload_len = 0;       // of the first block (0 without blocks)
  uint32_t leading = 0;           // blocks from the first on with payload length payload_len
  uint32_t last_payload_len = 0;  // of the last block (the writer makes it short)
  bool operator==(const BlockChain&) const = default;
};

// An open model file. Immutable after open(); safe to read from any thread.
class QuantModel {
 public:
  // Maps the file, checks the header, scans the index and prints the scanning and loaded
  // lines. Errors: the OS error, "File too small", "Invalid Quenvale file format", an index
  // record past the end of the file, or the UTF-8 error of a tensor name.
  static base::Result<QuantModel> open(const std::string& path);

  // The entry for an exact (byte-equal) name, or nullptr.
  const TensorInfo* find(std::string_view name) const;
  // The entry and what the scan saw of its blocks, or nullptr.
  struct Entry {
    TensorInfo info;
    BlockChain chain;
  };
  const Entry* find_entry(std::string_view name) const;
  size_t tensor_count() const;
  // The mapped bytes of the whole file (map_len bytes).
  std::span<const std::byte> bytes() const;
  uint64_t map_len() const;

  QuantModel(QuantModel&&) noexcept = default;
  QuantModel& operator=(QuantModel&&) noexcept = default;
  ~QuantModel();

 private:
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, Entry, NameHash, std::equal_to<>>;
  QuantModel(base::MappedFile map, Index index)
      : map_(std::move(map)), tensor_index_(std::move(index)) {}

  base::MappedFile map_;
  Index tensor_index_;
};

// The shared handle: the engine and every weight handle hold one; the last unmaps the file.
using SharedModel = std::shared_ptr<const QuantModel>;

}  // namespace quant
