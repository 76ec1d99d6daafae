// A concurrent hash map split into shards, each behind its own reader-writer lock.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "platform/shardmap/shard_count.h"
#include "platform/shardmap/siphash.h"

namespace shardmap {

// What a walk's visitor asks for after each entry.
enum class Visit { kContinue, kStop };

// Keys `K` need operator== and a `hash_append(shardmap::Hasher&, const K&)` overload.
//
// Thread-safety: every member function may be called from several threads at once. A key's
// keyed hash picks its shard; single-key operations take that shard's lock alone (a write
// lock to change, insert or remove, a read lock to read). Walks visit the shards in shard
// order and hold one shard's lock at a time. Callbacks run under a shard lock: they must not
// call back into the same map (that would deadlock); they may use other maps.
template <class K, class V>
class ShardedMap {
 public:
  // The default shard count and hash keys of its own.
  ShardedMap() : ShardedMap(default_shard_count(), HashKeys::fresh()) {}
  // `shard_count` must be a power of two.
  ShardedMap(size_t shard_count, HashKeys keys)
      : shard_count_(shard_count),
        shift_(64 - std::countr_zero(shard_count)),
        hash_{keys},
        shards_(std::make_unique<Shard[]>(shard_count)) {
    assert(std::has_single_bit(shard_count));
    for (size_t i = 0; i < shard_count_; ++i) {
      shards_[i].entries = Table(0, hash_);
    }
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  size_t shard_count() const { return shard_count_; }
  const HashKeys& keys() const { return hash_.keys; }
  uint64_t hash_of(const K& key) const { return hash_(key); }
  // The shard a key lives in: the top bits of its hash (the tables inside use the low ones).
  size_t shard_index(const K& key) const {
    return shift_ >= 64 ? 0 : static_cast<size_t>(static_cast<uint64_t>(hash_(key)) >> shift_);
  }

  // Stores `value` under `key`. An entry with an equal key keeps its stored key and gets the
  // new value. Returns true when the key was new.
  bool insert_or_assign(K key, V value) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it != s.entries.end()) {
      it->second = std::move(value);
      return false;
    }
    s.entries.emplace(std::move(key), std::move(value));
    return true;
  }

  // Removes the entry under `key` and returns its value, or nothing when there is none.
  std::optional<V> remove(const K& key) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.entries.erase(it);
    return out;
  }

  // Runs fn(V&) on the entry under `key` under its shard's write lock. Returns false (and does
  // not run fn) when there is no such entry.
  template <class Fn>
  bool with_write(const K& key, Fn&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return false;
    fn(it->second);
    return true;
  }

  // Runs fn(const V&) on the entry under `key` under its shard's read lock; false when absent.
  template <class Fn>
  bool with_read(const K& key, Fn&& fn) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) return false;
    fn(it->second);
    return true;
  }

  // Under the shard's write lock: inserts make() under `key` when there is no entry yet, then
  // runs fn(V&) on the entry.
  template <class Make, class Fn>
  void upsert(K key, Make&& make, Fn&& fn) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mutex);
    auto it = s.entries.find(key);
    if (it == s.entries.end()) it = s.entries.emplace(std::move(key), make()).first;
    fn(it->second);
  }

  // A copy of the value under `key`, or nothing.
  std::optional<V> get(const K& key) const {
    std::optional<V> out;
    with_read(key, [&](const V& v) { out = v; });
    return out;
  }

  bool contains(const K& key) const {
    return with_read(key, [](const V&) {});
  }

  // Walks the entries shard by shard in shard order, each shard under its read lock, calling
  // fn(const K&, const V&) -> Visit; kStop ends the walk at once.
  template <class Fn>
  void for_each_read(Fn&& fn) const {
    for (size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      for (const auto& [k, v] : shards_[i].entries) {
        if (fn(k, v) == Visit::kStop) return;
      }
    }
  }

  // Walks the entries shard by shard in shard order, each shard under its write lock, and
  // runs fn(const K&, V&) on the first entry for which pred(const K&, const V&) holds, then
  // stops. Returns whether such an entry was found.
  template <class Pred, class Fn>
  bool find_if_write(Pred&& pred, Fn&& fn) {
    for (size_t i = 0; i < shard_count_; ++i) {
      std::unique_lock lock(shards_[i].mutex);
      for (auto& [k, v] : shards_[i].entries) {
        if (pred(std::as_const(k), std::as_const(v))) {
          fn(k, v);
          return true;
        }
      }
    }
    return false;
  }

  // The number of entries, counted shard by shard (a moving figure under concurrent change).
  size_t size() const {
    size_t n = 0;
    for (size_t i = 0; i < shard_count_; ++i) {
      std::shared_lock lock(shards_[i].mutex);
      n += shards_[i].entries.size();
    }
    return n;
  }

 private:
  using Table = std::unordered_map<K, V, KeyedHash<K>>;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    Table entries;
  };

  Shard& shard_for(const K& key) { return shards_[shard_index(key)]; }
  const Shard& shard_for(const K& key) const { return shards_[shard_index(key)]; }

  size_t shard_count_;
  int shift_;
  KeyedHash<K> hash_;
  std::unique_ptr<Shard[]> shards_;
};

}  // namespace shardmap
