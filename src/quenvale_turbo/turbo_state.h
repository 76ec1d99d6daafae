// The turbo path's settings and its per-layer key/value caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/error.h"
#include "platform/tensor/tensor.h"

namespace turbo {

// How the turbo layer pass splits its projections into heads.
struct TurboConfig {
  uint64_t num_layers = 0;    // number of key/value caches
  uint64_t num_heads = 0;     // query heads
  uint64_t num_kv_heads = 0;  // key/value heads
  uint64_t head_dim = 0;      // width of one head; also fixes the attention scale
  bool operator==(const TurboConfig&) const = default;
};

// Positions reserved ahead along the sequence axis of one cached tensor: the buffer, its
// capacity and how many positions are written. Shared by copies of a cache, so that a copy
// never writes past positions another copy already shows.
struct SeqRoom {
  std::shared_ptr<tensor::Storage> storage;
  size_t capacity = 0;  // positions the buffer holds
  size_t used = 0;      // positions written, from the first
};

// The rotated keys and the values of every position one layer has seen, each of shape
// (1, kv_heads, seq_len, head_dim). Unbounded: it grows until clear().
struct KvCache {
  std::optional<tensor::Tensor> k;
  std::optional<tensor::Tensor> v;
  uint64_t seq_len = 0;

  // Adds new keys and values (1, kv_heads, s, head_dim) along the sequence axis; on an
  // empty cache they are stored as given (shared). A later append moves the contents into a
  // buffer with room for about twice as many positions and writes further positions into
  // that room, so an append costs its new positions, amortised; k and v are then views of
  // the first positions of their buffers (not contiguous when there are several heads). A
  // tensor handed out earlier never changes: appends write only past every position any
  // earlier view shows. The contents are those of concatenation along axis 2, and so are
  // the errors (the tensor library's): keys with fewer than three axes leave the cache
  // unchanged; a failed key concatenation leaves it unchanged; a failed value concatenation
  // leaves the longer keys stored with the old values and seq_len (the caller ends the
  // generation, and the next one clears the cache).
  base::Status append(const tensor::Tensor& new_k, const tensor::Tensor& new_v);
  // Releases the keys and values and their reserved room; seq_len becomes 0. Later appends
  // start a fresh buffer.
  void clear();

  std::shared_ptr<SeqRoom> k_room;  // absent until an append moves k into a buffer
  std::shared_ptr<SeqRoom> v_room;
};

// The engine's turbo state: its settings and one cache per decoder layer, entry i for the
// layer whose index is i. Used from one thread at a time.
struct TurboState {
  TurboConfig config;
  std::vector<KvCache> caches;

  // A copy of the settings and num_layers empty caches. Cannot fail.
  static TurboState create(const TurboConfig& config);
  // Empties every cache.
  void clear_caches();
  // seq_len of cache 0, or 0 when there are no caches.
  uint64_t cached_positions() const;
};

}  // namespace turbo
