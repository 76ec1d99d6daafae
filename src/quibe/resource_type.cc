// Text form and hashing of resource kinds and pool keys.
#include "quibe/resource_type.h"

#include "platform/base/error.h"

namespace quibe {
namespace {

// Example: a Custom kind with the text a"b is written as Custom("a\"b").
struct KindName {
  std::string operator()(const Gpu&) const { return "Gpu"; }
  std::string operator()(const Cpu&) const { return "Cpu"; }
  std::string operator()(const Memory&) const { return "Memory"; }
  std::string operator()(const Bandwidth&) const { return "Bandwidth"; }
  std::string operator()(const Storage&) const { return "Storage"; }
  std::string operator()(const Custom& c) const {
    return "Custom(" + base::debug_quote(c.text) + ")";
  }
};

}  // namespace

std::string format_resource_type(const ResourceType& kind) {
  return std::visit(KindName{}, kind);
}

void hash_append(shardmap::Hasher& h, const ResourceType& kind) {
  // The variant index separates kinds that carry no data. For Custom, the text is hashed as well,
  // so Custom kinds with different texts differ, as they do under operator==.
  h.write_u64(kind.index());
  if (const auto* custom = std::get_if<Custom>(&kind)) shardmap::hash_append(h, custom->text);
}

void hash_append(shardmap::Hasher& h, const PoolKey& key) {
  // Kind and then name are hashed, the same fields PoolKey's operator== compares.
  hash_append(h, key.kind);
  shardmap::hash_append(h, key.name);
}

}  // namespace quibe
