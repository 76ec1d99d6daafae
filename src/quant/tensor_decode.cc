// One tensor's decode: walk the block headers once (bounds and offsets), then decode the
// blocks, in parallel for large tensors. Values never depend on how the work is split.
#include "quant/tensor_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/coding.h"
#include "kernels/kernel_set.h"
#include "platform/workers/workers.h"
#include "quant/file_bytes.h"

namespace quant {
namespace {

using kernels::kBlockHeaderBytes;
using kernels::kBlockValues;
// A share of a parallel decode holds at least this many values (or blocks of values).
constexpr size_t kCopyChunk = size_t{1} << 16;
constexpr size_t kMinBlocksPerChunk = 256;

// One block whose values land in the output: out[start, start + count).
struct BlockJob {
  uint64_t payload_offset;
  uint32_t payload_len;
  float scale;
  float min;
  size_t start;
  size_t count;
};

base::Error past_end(std::string_view name, uint64_t file_len, const std::string& what) {
  return base::Error::message(
      fmt::format("Data of tensor {} runs past the end of the model file ({} bytes): {}", name,
                  file_len, what));
}

base::Status copy_raw(std::span<const std::byte> file, const TensorInfo& info,
                      std::string_view name, std::span<float> out) {
  // Raw floats start after the first block header; its fields are not consulted.
  const uint64_t first = info.data_offset + kBlockHeaderBytes;
  const uint64_t bytes = uint64_t{4} * info.numel;
  if (info.numel != 0 && first + bytes > file.size()) {
    return base::fail(past_end(
        name, file.size(),
        fmt::format("{} raw values of {} bytes from offset {}", info.numel, bytes, first)));
  }
  const std::byte* src = file.data() + first;
  workers::parallel_for(out.size(), kCopyChunk, 16, [&](size_t begin, size_t end) {
    // little-endian floats, bit for bit
    std::memcpy(out.data() + begin, src + begin * 4, (end - begin) * 4);
  });
  return {};
}

// Checks every block header and payload against the end of the file, in file order, and
// lists the blocks that write into out.
base::Result<std::vector<BlockJob>> walk_blocks(std::span<const std::byte> file,
                                                const TensorInfo& info, std::string_view name,
                                                size_t out_size) {
  const uint64_t len = file.size();
  std::vector<BlockJob> jobs;
  jobs.reserve(std::min<size_t>(info.num_blocks, (out_size + kBlockValues - 1) / kBlockValues));
  uint64_t f = info.data_offset;
  size_t index = 0;  // positions passed so far
  for (uint32_t b = 0; b < info.num_blocks; ++b) {
    if (f + kBlockHeaderBytes > len) {
      return base::fail(past_end(name, len, fmt::format("block {} header at offset {}", b, f)));
    }
    const uint32_t payload_len = read_u32(file, f + 8);
    if (f + kBlockHeaderBytes + payload_len > len) {
      return base::fail(past_end(name, len,
                                 fmt::format("block {} payload of {} bytes at offset {}", b,
                                             payload_len, f + kBlockHeaderBytes)));
    }
    const size_t count = std::min<size_t>(info.numel - index, kBlockValues);
    if (index < out_size && count != 0) {
      jobs.push_back({f + kBlockHeaderBytes, payload_len, read_f32(file, f), read_f32(file, f + 4),
                      index, std::min(count, out_size - index)});
    }
    index += count;
    f += kBlockHeaderBytes + payload_len;
  }
  return jobs;
}

}  // namespace

base::Status decode_tensor(std::span<const std::byte> file, const TensorInfo& info,
                           std::string_view name, std::span<float> out) {
  const kernels::Coding& coding = kernels::coding_of_kind(info.kind);
  if (coding.bits == 32) return copy_raw(file, info, name, out);
  TRY_ASSIGN(const std::vector<BlockJob> jobs, walk_blocks(file, info, name, out.size()));
  const kernels::BlockDecoder decode = kernels::decoder_for_kind(kernels::active_set(), info.kind);
  const uint64_t per_byte = kernels::codes_per_byte(coding.bits);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  workers::parallel_for(jobs.size(), kMinBlocksPerChunk, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const BlockJob& job = jobs[i];
      std::span<float> dst = out.subspan(job.start, job.count);
      decode({bytes + job.payload_offset, job.payload_len}, dst, job.scale, job.min);
      // A payload with fewer codes than count leaves the rest of the block at 0.0.
      const size_t written =
          static_cast<size_t>(std::min<uint64_t>(job.count, per_byte * job.payload_len));
      std::fill(dst.begin() + static_cast<ptrdiff_t>(written), dst.end(), 0.0f);
    }
  });
  // Positions no block reaches (too few blocks for numel) are 0.0 as well.
  const size_t covered = jobs.empty() ? 0 : jobs.back().start + jobs.back().count;
  std::fill(out.begin() + static_cast<ptrdiff_t>(covered), out.end(), 0.0f);
  return {};
}

}  // namespace quant
