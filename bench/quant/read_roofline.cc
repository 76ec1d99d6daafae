// The read roofline: every thread of a loop sums its share of a piece of a large buffer.
#include "read_roofline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/workers/workers.h"

namespace quant_bench {
namespace {

// A 1 GiB buffer, far larger than any last-level cache. It is split into `kBufferBytes / bytes`
// pieces, so consecutive indices read memory that the previous read left uncached.
constexpr size_t kBufferBytes = size_t{1} << 30;

// The buffer, faulted in once; nullptr when the memory cannot be had.
const uint8_t* big_buffer() {
  // The static initialiser runs once. The memset touches every page so that no timed read pays for
  // page faults.
  static uint8_t* buf = [] {
    auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, kBufferBytes));
    if (p != nullptr) std::memset(p, 1, kBufferBytes);
    return p;
  }();
  return buf;
}

// Four independent sums keep the additions from chaining on one register. Only whole groups of
// four 8-byte words are read. Callers pass multiples of 64 bytes, so nothing is dropped.
uint64_t read_sum(const uint8_t* p, size_t n) {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const auto* w = reinterpret_cast<const uint64_t*>(p);
  for (size_t i = 0; i + 4 <= n / 8; i += 4) {
    s0 += w[i];
    s1 += w[i + 1];
    s2 += w[i + 2];
    s3 += w[i + 3];
  }
  return s0 + s1 + s2 + s3;
}

}  // namespace

double read_piece_seconds(size_t bytes, size_t index) {
  const uint8_t* buf = big_buffer();
  if (buf == nullptr || bytes == 0 || bytes > kBufferBytes) return 0.0;
  // The index wraps over the pieces. For example, with 100 MiB reads there are 10 pieces, and
  // index 13 reads piece 3.
  const uint8_t* piece = buf + (index % (kBufferBytes / bytes)) * bytes;
  // Every chunk's sum goes into the atomic, so the reads have a use and are not optimised away.
  std::atomic<uint64_t> sink{0};
  const auto t0 = std::chrono::steady_clock::now();
  workers::parallel_for(bytes / 64, 1024, 1, [&](size_t b, size_t e) {
    sink += read_sum(piece + b * 64, (e - b) * 64);
  });
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double read_seconds(size_t bytes) {
  if (big_buffer() == nullptr || bytes == 0 || bytes > kBufferBytes) return 0.0;
  const size_t pieces = kBufferBytes / bytes;
  // The result is the best of three rounds, each the mean over every piece.
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    double total = 0.0;
    for (size_t k = 0; k < pieces; ++k) total += read_piece_seconds(bytes, k);
    best = std::min(best, total / static_cast<double>(pieces));
  }
  return best;
}

}  // namespace quant_bench
