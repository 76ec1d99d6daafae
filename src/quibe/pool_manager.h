// The pool manager: named capacity pools, the allocations granted from them, and each
// requester's list of allocations.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/shardmap/sharded_map.h"
#include "quibe/allocation.h"
#include "quibe/resource_type.h"

namespace quibe {

// Thread-safety: every member function may be called from several threads at once. Each
// table is a sharded map with its own hash keys. register_pool and release take one shard
// lock at a time; allocate holds the chosen pool's shard write lock while it takes, one after
// the other, one allocations shard and one requester shard write lock. Nothing waits for a
// pools shard while holding another table's lock, so the operations cannot deadlock.
class PoolManager {
  struct Private {};

 public:
  // A new manager with three empty tables behind a shared handle. Cannot fail.
  static std::shared_ptr<PoolManager> create();
  explicit PoolManager(Private) {}
  PoolManager(const PoolManager&) = delete;
  PoolManager& operator=(const PoolManager&) = delete;

  // Stores the pool under its kind and name; a pool stored under an equal key is replaced
  // (capacity and used included) and the stored key stays.
  void register_pool(ResourcePool pool);

  // Grants `request.amount` from the first pool of `request.kind` with room, in the walk's
  // order. Gpu requests pass the security gate first. Errors, after which nothing has changed:
  // the gate's refusal; "No pool with <amount> available <kind>"; "Allocation failed" when the
  // chosen pool lost its room before it could be charged; "Pool not found" when it is gone;
  // "Allocation expiry is out of range" when now + duration_secs cannot be represented;
  // an operating-system error when no identifier can be drawn.
  base::Result<AllocationId> allocate(AllocationRequest request);

  // Takes the allocation back: removes it, gives its amount back to the pool it was charged to
  // (or, when that pool is gone, to the first pool of its kind in the walk), never leaving
  // `used` below 0.0, and drops it from its requester's list (an emptied list stays).
  // Error: "Allocation not found", with nothing changed.
  base::Status release(const AllocationId& id);

  // Read-only views, each a copy taken under read locks.
  std::optional<ResourcePool> find_pool(const PoolKey& key) const;
  std::vector<ResourcePool> pools() const;  // in walk order
  std::optional<Allocation> find_allocation(const AllocationId& id) const;
  size_t allocation_count() const { return allocations_.size(); }
  std::optional<std::vector<AllocationId>> requester_allocations(
      const std::string& requester) const;
  size_t requester_count() const { return requester_allocations_.size(); }

 private:
  base::Result<AllocationId> grant(ResourcePool& pool, const PoolKey& key,
                                   AllocationRequest& request);

  shardmap::ShardedMap<PoolKey, ResourcePool> pools_;
  shardmap::ShardedMap<AllocationId, Allocation> allocations_;
  shardmap::ShardedMap<std::string, std::vector<AllocationId>> requester_allocations_;
};

// Registers the start-up pools, in this order: "Local" (Cpu, 32.0 "GB") and "DualRTX3060"
// (Gpu, 24.0 "GB").
void register_default_pools(PoolManager& manager);

}  // namespace quibe
