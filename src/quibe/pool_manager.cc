// Registering pools, granting allocations from them and taking them back.
#include "quibe/pool_manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "quibe/amount_text.h"
#include "quibe/security_gate.h"

namespace quibe {
namespace {

// Room is capacity - used against the amount; a NaN on either side never fits.
bool has_room(const ResourcePool& pool, double amount) {
  // Every comparison with NaN is false. Example: capacity 24, used 23, amount 1.5 gives 1 >= 1.5,
  // so the pool is skipped.
  return pool.capacity - pool.used >= amount;
}

void give_back(ResourcePool& pool, double amount) {
  double left = pool.used - amount;
  // Both a negative difference and NaN fail the > test, so used falls back to 0.0.
  pool.used = left > 0.0 ? left : 0.0;  // NaN included
}

}  // namespace

std::shared_ptr<PoolManager> PoolManager::create() {
  // The private tag type lets only create call the constructor, so every manager lives behind a
  // shared_ptr.
  return std::make_shared<PoolManager>(Private{});
}

void PoolManager::register_pool(ResourcePool pool) {
  PoolKey key{pool.kind, pool.name};
  pools_.insert_or_assign(std::move(key), std::move(pool));
}

base::Result<AllocationId> PoolManager::allocate(AllocationRequest request) {
  // The gate runs before any lock is taken, so a refused request never touches the tables.
  if (std::holds_alternative<Gpu>(request.kind)) {
    TRY(check_gpu_intent(request.purpose, request.description));
  }

  std::optional<PoolKey> chosen;
  // This walk only records a key under read locks. The pool can change before the write lock below
  // is taken, which is why grant checks the room again.
  pools_.for_each_read([&](const PoolKey& key, const ResourcePool& pool) {
    if (key.kind != request.kind || !has_room(pool, request.amount)) {
      return shardmap::Visit::kContinue;
    }
    chosen = key;
    return shardmap::Visit::kStop;
  });
  if (!chosen) {
    return base::fail_message(fmt::format("No pool with {} available {}",
                                          format_amount(request.amount),
                                          format_resource_type(request.kind)));
  }

  // The default error stays in result when with_write does not run the callback for the chosen
  // key.
  base::Result<AllocationId> result = base::fail_message("Pool not found");
  pools_.with_write(*chosen, [&](ResourcePool& pool) { result = grant(pool, *chosen, request); });
  return result;
}

// Runs under the write lock of the chosen pool's shard. Everything that can fail comes before
// the charge, so a failure leaves the manager as it was.
base::Result<AllocationId> PoolManager::grant(ResourcePool& pool, const PoolKey& key,
                                              AllocationRequest& request) {
  // Another thread may have charged this pool between the read-locked walk and this write lock.
  if (!has_room(pool, request.amount)) return base::fail_message("Allocation failed");

  std::optional<crypto::UtcTime> expires_at;
  if (request.duration_secs) {
    // An empty result from add_seconds means the sum could not be represented; nothing has been
    // charged yet.
    expires_at = crypto::add_seconds(crypto::utc_now(), *request.duration_secs);
    if (!expires_at) return base::fail_message("Allocation expiry is out of range");
  }
  TRY_ASSIGN(crypto::Uuid uuid, crypto::Uuid::new_v4());
  AllocationId id{uuid};

  // The charge comes only after the expiry and the identifier have been obtained.
  pool.used += request.amount;
  // requester is copied rather than moved because it is moved into the requester table below. The
  // allocations shard lock and then the requester shard lock are each taken while this pool's lock
  // is held.
  Allocation allocation{
      .id = id,
      .requester = request.requester,
      .title = std::move(request.title),
      .kind = std::move(request.kind),
      .amount = request.amount,
      .priority = request.priority,
      .created_at = crypto::utc_now(),
      .expires_at = expires_at,
      .pool = key,
  };
  allocations_.insert_or_assign(id, std::move(allocation));
  // For a new requester the factory supplies an empty list, and the id is then appended to it.
  requester_allocations_.upsert(
      std::move(request.requester), [] { return std::vector<AllocationId>{}; },
      [&](std::vector<AllocationId>& list) { list.push_back(id); });
  return id;
}

base::Status PoolManager::release(const AllocationId& id) {
  // Removing first means that of two concurrent releases of one id, only one receives the
  // allocation; the other returns "Allocation not found".
  std::optional<Allocation> removed = allocations_.remove(id);
  if (!removed) return base::fail_message("Allocation not found");

  const double amount = removed->amount;
  bool credited =
      pools_.with_write(removed->pool, [&](ResourcePool& pool) { give_back(pool, amount); });
  // with_write returned false because the charged pool's key is gone. The amount goes to the first
  // pool of the same kind, and it is dropped if no such pool exists.
  if (!credited) {
    pools_.find_if_write(
        [&](const PoolKey& key, const ResourcePool&) { return key.kind == removed->kind; },
        [&](const PoolKey&, ResourcePool& pool) { give_back(pool, amount); });
  }

  // std::erase removes every equal id. An emptied list is left in place, so requester_count does
  // not fall.
  requester_allocations_.with_write(removed->requester,
                                    [&](std::vector<AllocationId>& list) { std::erase(list, id); });
  return {};
}

std::optional<ResourcePool> PoolManager::find_pool(const PoolKey& key) const {
  return pools_.get(key);
}

std::vector<ResourcePool> PoolManager::pools() const {
  std::vector<ResourcePool> out;
  pools_.for_each_read([&](const PoolKey&, const ResourcePool& pool) {
    out.push_back(pool);
    return shardmap::Visit::kContinue;
  });
  return out;
}

std::optional<Allocation> PoolManager::find_allocation(const AllocationId& id) const {
  return allocations_.get(id);
}

std::optional<std::vector<AllocationId>> PoolManager::requester_allocations(
    const std::string& requester) const {
  return requester_allocations_.get(requester);
}

void register_default_pools(PoolManager& manager) {
  // Calling this again replaces both pools, which resets their used amounts to 0.0.
  manager.register_pool(
      ResourcePool{.name = "Local", .kind = Cpu{}, .capacity = 32.0, .used = 0.0, .unit = "GB"});
  manager.register_pool(ResourcePool{
      .name = "DualRTX3060", .kind = Gpu{}, .capacity = 24.0, .used = 0.0, .unit = "GB"});
}

}  // namespace quibe
