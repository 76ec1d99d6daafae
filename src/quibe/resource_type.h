// Resource kinds, resource pools and the key a pool is stored under.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/shardmap/siphash.h"

namespace quibe {

struct Gpu {
  bool operator==(const Gpu&) const = default;
};
struct Cpu {
  bool operator==(const Cpu&) const = default;
};
struct Memory {
  bool operator==(const Memory&) const = default;
};
struct Bandwidth {
  bool operator==(const Bandwidth&) const = default;
};
struct Storage {
  bool operator==(const Storage&) const = default;
};
// A kind named by a text of its own; compared byte for byte, letter case included.
struct Custom {
  std::string text;
  bool operator==(const Custom&) const = default;
};

// The kind of a resource. Equal when the same variant and, for Custom, the same text.
// A std::variant with named makers: ResourceType::gpu(), or ResourceType(Gpu{}).
struct ResourceType : std::variant<Gpu, Cpu, Memory, Bandwidth, Storage, Custom> {
  using variant::variant;

  static ResourceType gpu() { return Gpu{}; }
  static ResourceType cpu() { return Cpu{}; }
  static ResourceType memory() { return Memory{}; }
  static ResourceType bandwidth() { return Bandwidth{}; }
  static ResourceType storage() { return Storage{}; }
  static ResourceType custom(std::string text) { return Custom{std::move(text)}; }

  bool operator==(const ResourceType&) const = default;
};

// "Gpu", "Cpu", "Memory", "Bandwidth", "Storage", or Custom("text") with the text quoted the
// way a debug form quotes it: \" \\ \t \r \n \0, and \u{hex} for other control characters,
// characters that do not print and combining marks.
std::string format_resource_type(const ResourceType& kind);

void hash_append(shardmap::Hasher& h, const ResourceType& kind);

// One capacity pool. Free room is capacity - used, computed when needed.
struct ResourcePool {
  std::string name;
  ResourceType kind;
  double capacity = 0.0;
  double used = 0.0;
  std::string unit;  // a label that travels with the pool; never parsed or compared
};

// The key of a stored pool: its kind and name, both compared exactly.
struct PoolKey {
  ResourceType kind;
  std::string name;
  bool operator==(const PoolKey&) const = default;
};

void hash_append(shardmap::Hasher& h, const PoolKey& key);

}  // namespace quibe
