// The engine's request and the hashing of allocation identifiers.
#include "quibe/allocation.h"

namespace quibe {

// Every field except kind is fixed here; duration_secs is left empty, so grant computes no expiry
// for this request.
AllocationRequest make_engine_request(ResourceType kind) {
  AllocationRequest r;
  r.requester = "quenvale-cli";
  r.title = "Ghost Model Inference";
  r.category = "Inference";
  r.workload = "Ghost Model (70B)";
  r.purpose = "Sovereign AI";
  r.description = "Running 70B model with 1GB VRAM paging";
  r.kind = std::move(kind);
  r.amount = 1.5;
  r.priority = 90;
  r.duration_secs = std::nullopt;
  return r;
}

// Only the 16 UUID bytes are hashed, the same bytes operator== compares, so equal identifiers
// always land in the same shard.
void hash_append(shardmap::Hasher& h, const AllocationId& id) {
  h.write(id.uuid.bytes.data(), id.uuid.bytes.size());
}

}  // namespace quibe
