// Keyed SipHash-1-3 and SipHash-2-4 as a streaming hasher, and the per-map hash keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace shardmap {

// The 128-bit key of one hash function.
struct HashKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;

  // Keys of their own for one new map, derived from random keys the process draws once from
  // the kernel's random source: every call gives a different pair. Thread-safe.
  static HashKeys fresh();
};

// A streaming SipHash with `C` compression and `D` finalisation rounds over the bytes written
// so far. Writing "ab" then "c" gives the same digest as writing "abc". Not thread-safe; copy
// it freely.
template <int C, int D>
class BasicSipHasher {
 public:
  explicit BasicSipHasher(HashKeys keys);

  void write(const void* data, size_t size);
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u64(uint64_t v);
  // The digest of everything written; the hasher may go on being written to afterwards.
  uint64_t finish() const;

 private:
  void compress(uint64_t m);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  size_t ntail_ = 0;   // how many bytes of tail_ are pending
  uint64_t length_ = 0;
};

using SipHasher13 = BasicSipHasher<1, 3>;
using SipHasher24 = BasicSipHasher<2, 4>;
extern template class BasicSipHasher<1, 3>;
extern template class BasicSipHasher<2, 4>;

// The hasher of the maps.
using Hasher = SipHasher13;

// Feeding keys into a hasher: overloads for the common types here; a key type of another
// namespace provides `void hash_append(shardmap::Hasher&, const Key&)` beside itself.
// Texts are written followed by a 0xFF byte so that adjacent texts cannot run together.
inline void hash_append(Hasher& h, std::string_view s) {
  h.write(s.data(), s.size());
  h.write_u8(0xFF);
}
inline void hash_append(Hasher& h, const std::string& s) {
  hash_append(h, std::string_view(s));
}
template <class T>
requires std::is_integral_v<T> || std::is_enum_v<T>
void hash_append(Hasher& h, T v) {
  h.write_u64(static_cast<uint64_t>(v));
}

// The keyed hash of one key type, for use inside a table.
template <class K>
struct KeyedHash {
  HashKeys keys;
  size_t operator()(const K& key) const {
    Hasher h(keys);
    hash_append(h, key);
    return static_cast<size_t>(h.finish());
  }
};

}  // namespace shardmap
