// Allocation requests, identifiers and granted allocations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/crypto/clock.h"
#include "platform/crypto/uuid.h"
#include "platform/shardmap/siphash.h"
#include "quibe/resource_type.h"

namespace quibe {

// One request for an amount of one kind; consumed by PoolManager::allocate.
struct AllocationRequest {
  std::string requester;  // key of the requester's list; copied into the allocation
  std::string title;
  std::optional<std::string> category;  // carried, not interpreted
  std::string workload;                 // carried, not interpreted
  std::string purpose;                  // examined by the security gate (Gpu only)
  std::string description;              // examined by the security gate (Gpu only)
  ResourceType kind;
  double amount = 0.0;                   // in the pools' unit
  uint8_t priority = 0;                  // recorded; no effect on the choice of pool
  std::optional<int64_t> duration_secs;  // sets the expiry when present
};

// The engine's start-up request: 1.5 of `kind` for "quenvale-cli", priority 90, no expiry.
AllocationRequest make_engine_request(ResourceType kind);

// The identifier of a granted allocation: a version-4 UUID, equal when its 16 bytes are.
struct AllocationId {
  crypto::Uuid uuid;
  bool operator==(const AllocationId&) const = default;
  std::string to_string() const { return uuid.to_string(); }
};

void hash_append(shardmap::Hasher& h, const AllocationId& id);

// One granted allocation.
struct Allocation {
  AllocationId id;
  std::string requester;
  std::string title;
  ResourceType kind;
  double amount = 0.0;
  uint8_t priority = 0;
  crypto::UtcTime created_at;
  std::optional<crypto::UtcTime> expires_at;
  // The pool that was charged, so that the amount goes back to that pool (not merely to some
  // pool of the same kind) when the allocation is released.
  PoolKey pool;
};

}  // namespace quibe
