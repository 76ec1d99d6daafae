// SipHash rounds and the derivation of per-map keys from the process keys.
#include "platform/shardmap/siphash.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "platform/crypto/random.h"

namespace shardmap {
namespace {

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  // One SipRound: add-rotate-xor steps mixing v0 with v1 and v2 with v3, with 32-bit rotations of
  // v0 and v2 crossing the two halves.
  v0 += v1;
  v1 = std::rotl(v1, 13);
  v1 ^= v0;
  v0 = std::rotl(v0, 32);
  v2 += v3;
  v3 = std::rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = std::rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = std::rotl(v1, 17);
  v1 ^= v2;
  v2 = std::rotl(v2, 32);
}

}  // namespace

HashKeys HashKeys::fresh() {
  // Like a per-table random state: the process keys once, the first key stepped per table.
  static std::atomic<uint64_t> counter{0};
  crypto::ProcessKeys base = crypto::process_keys();
  // Only k0 differs between calls, stepped by one each time; k1 is the process key for every map.
  uint64_t step = counter.fetch_add(1, std::memory_order_relaxed);
  return HashKeys{base.k0 + step, base.k1};
}

template <int C, int D>
BasicSipHasher<C, D>::BasicSipHasher(HashKeys keys)
    : v0_(keys.k0 ^ 0x736f6d6570736575ULL),
      v1_(keys.k1 ^ 0x646f72616e646f6dULL),
      v2_(keys.k0 ^ 0x6c7967656e657261ULL),
      v3_(keys.k1 ^ 0x7465646279746573ULL) {}

template <int C, int D>
void BasicSipHasher<C, D>::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

template <int C, int D>
void BasicSipHasher<C, D>::write(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  length_ += size;
  // Completes a word left pending by an earlier write, so "ab" then "cdefgh" compresses the same
  // word as "abcdefgh".
  while (size > 0 && ntail_ != 0) {  // top up the pending word
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    --size;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (size >= 8) {
    uint64_t m;
    std::memcpy(&m, p, 8);
    // Words are read little-endian on every host, so digests do not depend on byte order.
    if constexpr (std::endian::native == std::endian::big) m = __builtin_bswap64(m);
    compress(m);
    p += 8;
    size -= 8;
  }
  // Leftover bytes begin a fresh word: any pending one was completed by the first loop.
  for (size_t i = 0; i < size; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * i);
  ntail_ = size == 0 ? ntail_ : size;
}

template <int C, int D>
void BasicSipHasher<C, D>::write_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b, sizeof b);
}

template <int C, int D>
uint64_t BasicSipHasher<C, D>::finish() const {
  uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
  // The last word holds the pending bytes with the low byte of the total length on top, so 3 bytes
  // written give 0x03 in bits 56 to 63.
  uint64_t m = tail_ | (length_ & 0xFF) << 56;
  v3 ^= m;
  for (int i = 0; i < C; ++i) sip_round(v0, v1, v2, v3);
  v0 ^= m;
  v2 ^= 0xFF;
  for (int i = 0; i < D; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

template class BasicSipHasher<1, 3>;
template class BasicSipHasher<2, 4>;

}  // namespace shardmap
