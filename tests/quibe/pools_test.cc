// Resource kinds, their text form, pool registration and the manager's lifetime.
#include <gtest/gtest.h>

#include <memory>

#include "quibe/pool_manager.h"

namespace {

using namespace quibe;

TEST(ResourceTypeTest, TextForms) {
  struct Case {
    ResourceType kind;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {Gpu{}, "Gpu"},
           {Cpu{}, "Cpu"},
           {Memory{}, "Memory"},
           {Bandwidth{}, "Bandwidth"},
           {Storage{}, "Storage"},
           {Custom{"render farm"}, "Custom(\"render farm\")"},
           {Custom{""}, "Custom(\"\")"},
           {Custom{"a\"b\\c\nd"}, "Custom(\"a\\\"b\\\\c\\nd\")"},
           {Custom{std::string("t\tr\r\0z", 6)}, "Custom(\"t\\tr\\r\\0z\")"},
           {Custom{"bell\x07 del\x7f"}, "Custom(\"bell\\u{7} del\\u{7f}\")"},
           {Custom{"e\xcc\x81"}, "Custom(\"e\\u{301}\")"},  // combining acute accent
           {Custom{"it's Gr\xc3\xbc\xc3\x9f"
                   "e"},
            "Custom(\"it's Gr\xc3\xbc\xc3\x9f"
            "e\")"},
       }) {
    EXPECT_EQ(format_resource_type(c.kind), c.text);
  }
}

// Custom kinds compare by exact, case-sensitive text, and a copy is independent: changing a's text
// leaves b's unchanged.
TEST(ResourceTypeTest, EqualityAndCopies) {
  EXPECT_EQ(ResourceType(Custom{"Farm"}), ResourceType(Custom{"Farm"}));
  EXPECT_NE(ResourceType(Custom{"Farm"}), ResourceType(Custom{"farm"}));
  EXPECT_NE(ResourceType(Gpu{}), ResourceType(Cpu{}));
  EXPECT_EQ(ResourceType::gpu(), ResourceType(Gpu{}));
  EXPECT_EQ(ResourceType::cpu(), ResourceType(Cpu{}));
  EXPECT_EQ(format_resource_type(ResourceType::custom("x")), "Custom(\"x\")");
  ResourceType a = Custom{"x"};
  ResourceType b = a;
  std::get<Custom>(a).text = "y";
  EXPECT_EQ(std::get<Custom>(b).text, "x");
}

// The default pools start with 32 free on Cpu and 24 free on Gpu, both in GB, with no allocations
// or requesters yet.
TEST(PoolManagerTest, DefaultPools) {
  auto manager = PoolManager::create();
  register_default_pools(*manager);
  auto pools = manager->pools();
  ASSERT_EQ(pools.size(), 2u);
  auto local = manager->find_pool({Cpu{}, "Local"});
  auto gpu = manager->find_pool({Gpu{}, "DualRTX3060"});
  ASSERT_TRUE(local && gpu);
  EXPECT_EQ(local->capacity - local->used, 32.0);
  EXPECT_EQ(local->unit, "GB");
  EXPECT_EQ(gpu->capacity - gpu->used, 24.0);
  EXPECT_EQ(gpu->unit, "GB");
  EXPECT_EQ(manager->allocation_count(), 0u);
  EXPECT_EQ(manager->requester_count(), 0u);
}

TEST(PoolManagerTest, RegisteringAnEqualKeyReplacesThePool) {
  auto manager = PoolManager::create();
  manager->register_pool({.name = "Local", .kind = Cpu{}, .capacity = 32.0, .unit = "GB"});
  ASSERT_TRUE(manager->allocate(make_engine_request(Cpu{})).has_value());
  // The replacement takes over capacity, used and unit as given; the earlier grant's 1.5 is not
  // carried into it.
  manager->register_pool(
      {.name = "Local", .kind = Cpu{}, .capacity = 8.0, .used = 2.0, .unit = "TB"});
  ASSERT_EQ(manager->pools().size(), 1u);
  auto pool = manager->find_pool({Cpu{}, "Local"});
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->capacity, 8.0);
  EXPECT_EQ(pool->used, 2.0);
  EXPECT_EQ(pool->unit, "TB");
}

// A key is the kind together with the name, and both Custom text and name are compared
// case-sensitively, so all five registrations are distinct.
TEST(PoolManagerTest, KeysDifferByKindTextAndLetterCase) {
  auto manager = PoolManager::create();
  for (auto [kind, name] : std::vector<std::pair<ResourceType, std::string>>{
           {Cpu{}, "Pool"},
           {Gpu{}, "Pool"},
           {Custom{"Farm"}, "Pool"},
           {Custom{"farm"}, "Pool"},
           {Cpu{}, "pool"},
       }) {
    manager->register_pool({.name = name, .kind = kind, .capacity = 1.0, .unit = "GB"});
  }
  EXPECT_EQ(manager->pools().size(), 5u);
  EXPECT_TRUE(manager->find_pool({Custom{"farm"}, "Pool"}));
  EXPECT_FALSE(manager->find_pool({Custom{"FARM"}, "Pool"}));
  EXPECT_FALSE(manager->find_pool({Memory{}, "Pool"}));
}

// The weak_ptr stays alive while any shared handle remains, and after the last reset the manager
// is destroyed even though an allocation is still recorded.
TEST(PoolManagerTest, DroppingTheLastHandleFreesRecordedAllocations) {
  auto manager = PoolManager::create();
  register_default_pools(*manager);
  ASSERT_TRUE(manager->allocate(make_engine_request(Gpu{})).has_value());
  std::weak_ptr<PoolManager> watch = manager;
  auto second = manager;
  manager.reset();
  EXPECT_FALSE(watch.expired());
  second.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
