// Opening a .qvl file: header checks and the one-pass scan of the tensor index.
#include "quant/quant_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernels/coding.h"
#include "platform/base/console.h"
#include "platform/base/utf8.h"
#include "platform/workers/workers.h"
#include "quant/file_bytes.h"

namespace quant {
namespace {

constexpr uint64_t kHeaderBytes = 12;
constexpr uint64_t kRecordFixedBytes = 9;  // kind u8, num_blocks u32, numel u32
constexpr uint64_t kBlockHeaderBytes = kernels::kBlockHeaderBytes;

base::Error record_past_end(uint64_t record_offset, const char* part, uint64_t file_len) {
  return base::Error::message(
      fmt::format("Tensor index record at offset {} runs past the end of the file: its {} "
                  "needs more than the {} bytes the file holds",
                  record_offset, part, file_len));
}

// Blocks whose headers a chunk of the equal-length check reads, at least: the check of a large
// weight is spread over the pool (the scan of a file is bound by memory and address
// translation, not arithmetic).
constexpr uint32_t kCheckGrain = 8192;

// The blocks from `pos` on that have `payload_len`, up to `num_blocks`: their headers sit
// at known strides, so they are read without one waiting on another (a walk by lengths
// would wait on each header in turn), in parallel chunks for large records. Counts only
// blocks whose header lies in the file.
uint32_t equal_blocks(std::span<const std::byte> file, uint64_t pos, uint32_t num_blocks,
                      uint32_t payload_len) {
  const uint64_t len = file.size(), step = kBlockHeaderBytes + payload_len;
  if (pos + kBlockHeaderBytes > len) return 0;
  const uint64_t in_file = (len - pos - kBlockHeaderBytes) / step + 1;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(num_blocks, in_file));
  // Per chunk of kCheckGrain blocks: its first block of another length, or its end.
  std::vector<uint32_t> first_other((n + kCheckGrain - 1) / kCheckGrain);
  workers::parallel_for(first_other.size(), 1, 1, [&](size_t c0, size_t c1) {
    for (size_t c = c0; c < c1; ++c) {
      auto b = static_cast<uint32_t>(c * kCheckGrain);
      const uint32_t end = std::min<uint32_t>(n, b + kCheckGrain);
      while (b < end && read_u32(file, pos + b * step + 8) == payload_len) ++b;
      first_other[c] = b;
    }
  });
  for (size_t c = 0; c < first_other.size(); ++c) {
    const uint32_t end = std::min<uint64_t>(n, (c + 1) * uint64_t{kCheckGrain});
    if (first_other[c] < end) return first_other[c];
  }
  return n;
}

// Jumps over a record's blocks by their payload lengths, reading only the 12-byte headers,
// and notes what it saw of them in `chain`. Stops early when fewer than 12 bytes remain; the
// result may lie past the end of the file.
uint64_t skip_blocks(std::span<const std::byte> file, uint64_t pos, uint32_t num_blocks,
                     BlockChain& chain) {
  const uint64_t len = file.size();
  chain = BlockChain{.in_file = true, .uniform = true, .payload_len = 0};
  uint32_t b = 0;
  if (num_blocks > 0 && pos + kBlockHeaderBytes <= len) {
    chain.payload_len = read_u32(file, pos + 8);
    b = equal_blocks(file, pos, num_blocks, chain.payload_len);
    chain.leading = b;
    chain.last_payload_len = chain.payload_len;
    pos += b * (kBlockHeaderBytes + chain.payload_len);
  }
  for (; b < num_blocks; ++b) {
    if (pos + kBlockHeaderBytes > len) {
      chain.in_file = false;
      break;
    }
    const uint32_t payload_len = read_u32(file, pos + 8);
    chain.uniform = chain.uniform && payload_len == chain.payload_len;
    if (chain.uniform) chain.leading = b + 1;
    chain.last_payload_len = payload_len;
    pos += kBlockHeaderBytes + payload_len;
  }
  chain.in_file = chain.in_file && pos <= len;
  chain.uniform = chain.uniform && chain.in_file;
  return pos;
}

// Positions are 64-bit, so sums of 32-bit fields cannot wrap.
template <class Index>
base::Status scan_index(std::span<const std::byte> file, uint32_t tensor_count, Index& index) {
  const uint64_t len = file.size();
  // The table grows with the records actually read: the count in the header sizes nothing.
  uint64_t pos = kHeaderBytes;
  for (uint32_t t = 0; t < tensor_count; ++t) {
    if (pos + 4 > len) break;  // a count larger than the records present ends quietly
    const uint64_t record = pos;
    const uint32_t name_len = read_u32(file, pos);
    if (pos + 4 + name_len > len) return base::fail(record_past_end(record, "name", len));
    std::string name(reinterpret_cast<const char*>(file.data() + pos + 4), name_len);
    TRY(base::validate_utf8(name));
    const uint64_t p = pos + 4 + name_len;
    if (p + kRecordFixedBytes > len) {
      return base::fail(record_past_end(record, "kind, block count and element count", len));
    }
    TensorInfo info;
    info.kind = read_u8(file, p);
    info.num_blocks = read_u32(file, p + 1);
    info.numel = read_u32(file, p + 5);
    info.data_offset = p + kRecordFixedBytes;
    QuantModel::Entry entry{.info = info, .chain = {}};
    pos = skip_blocks(file, info.data_offset, info.num_blocks, entry.chain);
    index.insert_or_assign(std::move(name), entry);  // a repeated name keeps the later record
  }
  return {};
}

}  // namespace

base::Result<QuantModel> QuantModel::open(const std::string& path) {
  TRY_ASSIGN(base::MappedFile map, base::MappedFile::open(path, "model file"));
  // Any failure below drops `map` (unmapping) and the partial index before returning.
  const std::span<const std::byte> file = map.bytes();
  if (file.size() < kHeaderBytes) return base::fail_message("File too small");
  if (std::memcmp(file.data(), "QNVL", 4) != 0) {
    return base::fail_message("Invalid Quenvale file format");
  }
  const uint32_t tensor_count = read_u32(file, 8);
  base::out_line(fmt::format("🔍 Scanning .qvl metadata ({} tensors)...", tensor_count));
  Index index;
  TRY(scan_index(file, tensor_count, index));
  base::out_line("✅ Metadata loaded. Ready for lazy extraction.");
  return QuantModel(std::move(map), std::move(index));
}

QuantModel::~QuantModel() {
  // Unmap first, then free the index (the members would go the other way round).
  { base::MappedFile unmapped = std::move(map_); }
}

const QuantModel::Entry* QuantModel::find_entry(std::string_view name) const {
  auto it = tensor_index_.find(name);
  return it == tensor_index_.end() ? nullptr : &it->second;
}

const TensorInfo* QuantModel::find(std::string_view name) const {
  const Entry* entry = find_entry(name);
  return entry == nullptr ? nullptr : &entry->info;
}

size_t QuantModel::tensor_count() const {
  return tensor_index_.size();
}

std::span<const std::byte> QuantModel::bytes() const {
  return map_.bytes();
}

uint64_t QuantModel::map_len() const {
  return map_.size();
}

}  // namespace quant
