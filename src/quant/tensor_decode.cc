// One tensor's decode: walk the block headers once (bounds and offsets), then decode the
// blocks, in parallel for large tensors. Values never depend on how the work is split.
#include "quant/tensor_decode.h"

#include <fmt/format.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quant/dequantize_variants.h"
#include "quant/file_bytes.h"

namespace quant {
namespace {

constexpr size_t kBlockValues = 256;
constexpr uint64_t kBlockHeaderBytes = 12;
// Below this many values a tensor decodes on the calling thread alone.
constexpr size_t kParallelValues = size_t{1} << 18;
constexpr size_t kCopyChunk = size_t{1} << 16;

std::atomic<int> g_decode_threads{0};

// The threads for a decode of n values: one below the size where splitting pays.
int threads_for(size_t n) {
  return n >= kParallelValues ? decode_threads() : 1;
}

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

uint64_t codes_per_byte(uint8_t kind) {
  return kind == 4 ? 2 : kind == 8 ? 1 : 4;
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
  const auto chunks = static_cast<int64_t>((out.size() + kCopyChunk - 1) / kCopyChunk);
  const int threads = threads_for(out.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads) if (threads > 1)
  for (int64_t c = 0; c < chunks; ++c) {
    const size_t begin = static_cast<size_t>(c) * kCopyChunk;
    const size_t n = std::min(kCopyChunk, out.size() - begin);
    std::memcpy(out.data() + begin, src + begin * 4, n * 4);  // little-endian floats, bit for bit
  }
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

void set_decode_threads(int n) {
  g_decode_threads.store(std::max(n, 0));
}

int decode_threads() {
  const int n = g_decode_threads.load();
  return n == 0 ? omp_get_max_threads() : n;
}

base::Status decode_tensor(std::span<const std::byte> file, const TensorInfo& info,
                           std::string_view name, std::span<float> out) {
  if (info.kind == 0) return copy_raw(file, info, name, out);
  TRY_ASSIGN(const std::vector<BlockJob> jobs, walk_blocks(file, info, name, out.size()));
  const detail::BlockDecoder decode = detail::decoder_for_kind(info.kind);
  const uint64_t per_byte = codes_per_byte(info.kind);
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());
  const auto n_jobs = static_cast<int64_t>(jobs.size());
  const int threads = threads_for(out.size());
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) if (threads > 1)
  for (int64_t i = 0; i < n_jobs; ++i) {
    const BlockJob& job = jobs[static_cast<size_t>(i)];
    std::span<float> dst = out.subspan(job.start, job.count);
    decode({bytes + job.payload_offset, job.payload_len}, dst, job.scale, job.min);
    // A payload with fewer codes than count leaves the rest of the block at 0.0.
    const size_t written =
        static_cast<size_t>(std::min<uint64_t>(job.count, per_byte * job.payload_len));
    std::fill(dst.begin() + static_cast<ptrdiff_t>(written), dst.end(), 0.0f);
  }
  // Positions no block reaches (too few blocks for numel) are 0.0 as well.
  const size_t covered = jobs.empty() ? 0 : jobs.back().start + jobs.back().count;
  std::fill(out.begin() + static_cast<ptrdiff_t>(covered), out.end(), 0.0f);
  return {};
}

}  // namespace quant
