// Granting, refusing and releasing allocations; the security gate; the amount's text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quibe/amount_text.h"
#include "quibe/pool_manager.h"
#include "quibe/security_gate.h"

namespace {

using namespace quibe;

// The exact refusal text from check_gpu_intent, compared both in the gate test and on the allocate
// path.
constexpr const char* kRefusal =
    "Security Layer 4.0: Proactive block - Malicious GPU Intent (Cryptojacking suspected)";

// Starts from the engine request for the kind and overrides only the amount, so requester, title,
// priority and the other fields keep the engine defaults.
AllocationRequest request(ResourceType kind, double amount) {
  AllocationRequest r = make_engine_request(std::move(kind));
  r.amount = amount;
  return r;
}

// Dereferences find_pool's result without a check, so the key must name a registered pool.
double used_of(const PoolManager& m, const PoolKey& key) {
  return m.find_pool(key)->used;
}

// Each test gets its own manager holding the default pools: a Cpu pool with 32 free and a Gpu pool
// with 24 free, both in GB; local and gpu are the keys of those two pools.
class AllocateTest : public ::testing::Test {
 protected:
  void SetUp() override { register_default_pools(*manager); }
  // Member initializers run before SetUp, so the manager exists by the time register_default_pools
  // is called on it.
  std::shared_ptr<PoolManager> manager = PoolManager::create();
  const PoolKey local{Cpu{}, "Local"};
  const PoolKey gpu{Gpu{}, "DualRTX3060"};
};

TEST(AmountTextTest, ShortestRoundTripWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  // Integral values print without a decimal point, and huge or tiny values are written out in full
  // rather than with an exponent; 123456789012345678 prints as the shortest text that reads back
  // to the same double, which ends in 680; NaN prints as "NaN" whatever its sign, and infinities
  // keep their sign.
  for (const Case& c : std::vector<Case>{
           {1.5, "1.5"},
           {2.0, "2"},
           {0.0, "0"},
           {-0.0, "-0"},
           {-3.25, "-3.25"},
           {0.1, "0.1"},
           {1e-7, "0.0000001"},
           {1e23, "100000000000000000000000"},
           {123456789012345678.0, "123456789012345680"},
           {1e300, "1" + std::string(300, '0')},
           {5e-324, "0." + std::string(323, '0') + "5"},
           {std::numeric_limits<double>::quiet_NaN(), "NaN"},
           {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
           {std::numeric_limits<double>::infinity(), "inf"},
           {-std::numeric_limits<double>::infinity(), "-inf"},
       }) {
    std::string text = format_amount(c.value);
    EXPECT_EQ(text, c.text) << c.value;
    // For finite values strtod of the text must give back the same double; NaN and the infinities
    // are skipped.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), c.value);
    }
  }
}

TEST(SecurityGateTest, MiningWordsAfterFullLowerCasing) {
  struct Case {
    std::string purpose, description;
    bool refused;
  };
  // A refusal comes from a mining word found in either field after lower-casing, even inside a
  // longer word; a space breaks the word, so "sha 256" and "kecc ak" pass while "keccak-less" is
  // refused for the word it contains.
  for (const Case& c : std::vector<Case>{
           {"Sovereign AI", "Running 70B model with 1GB VRAM paging", false},
           {"Sovereign AI", "determining things", true},  // "mining" inside a word
           {"SHA256 farm", "", true},                     // capitals
           {"\xe2\x84\xaa"
            "eccak",
            "", true},  // Kelvin sign K lower-cases to k
           {"", "ETHASH", true},
           {"", "Monero", true},
           {"CrYpTo", "", true},
           {"M\xc4\xb0N\xc4\xb0NG", "", false},  // dotted capital I becomes i + U+0307
           {"sha 256", "keccak-less", true},
           {"sha 256", "kecc ak", false},
       }) {
    auto st = check_gpu_intent(c.purpose, c.description);
    EXPECT_EQ(!st.has_value(), c.refused) << c.purpose << " / " << c.description;
    // Only a refusal is checked for the fixed message.
    if (!st) {
      EXPECT_EQ(st.error().message(), kRefusal);
    }
  }
}

TEST_F(AllocateTest, EngineRequestIsGrantedFromTheDefaultPoolsAndReturned) {
  // The same checks run for both kinds; the engine request's default amount of 1.5 is charged to
  // the matching default pool and returned on release.
  for (const auto& [kind, key] : {std::pair{ResourceType(Gpu{}), gpu}, {Cpu{}, local}}) {
    auto id = manager->allocate(make_engine_request(kind));
    ASSERT_TRUE(id.has_value()) << id.error().message();
    EXPECT_EQ(used_of(*manager, key), 1.5);
    auto alloc = manager->find_allocation(*id);
    ASSERT_TRUE(alloc);
    EXPECT_EQ(alloc->id, *id);
    EXPECT_EQ(alloc->requester, "quenvale-cli");
    EXPECT_EQ(alloc->title, "Ghost Model Inference");
    EXPECT_EQ(alloc->kind, kind);
    EXPECT_EQ(alloc->amount, 1.5);
    EXPECT_EQ(alloc->priority, 90);
    EXPECT_FALSE(alloc->expires_at);
    // created_at is read from the same clock as crypto::utc_now and must lie within 5 seconds of
    // it.
    EXPECT_LE(std::chrono::abs(crypto::utc_now() - alloc->created_at), std::chrono::seconds(5));
    EXPECT_EQ(alloc->pool, key);
    // Version 4 in the top nibble of byte 6 marks a random UUID.
    EXPECT_EQ(id->uuid.bytes[6] >> 4, 4);

    ASSERT_TRUE(manager->release(*id).has_value());
    EXPECT_EQ(used_of(*manager, key), 0.0);
    // Releasing the same id a second time fails with "Allocation not found" and leaves used alone,
    // so a double release never subtracts twice.
    auto again = manager->release(*id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "Allocation not found");
    EXPECT_EQ(used_of(*manager, key), 0.0);
  }
  EXPECT_EQ(manager->allocation_count(), 0u);
}

TEST_F(AllocateTest, FullPoolAndNoPoolMessages) {
  // Fills the 32-unit Cpu pool exactly.
  ASSERT_TRUE(manager->allocate(request(Cpu{}, 32.0)).has_value());
  EXPECT_EQ(used_of(*manager, local), 32.0);
  auto more = manager->allocate(request(Cpu{}, 0.5));
  ASSERT_FALSE(more);
  // The message holds the amount as format_amount prints it and the kind in its text form.
  EXPECT_EQ(more.error().message(), "No pool with 0.5 available Cpu");

  // The amount is not validated: zero fits a full pool, a negative amount lowers used.
  ASSERT_TRUE(manager->allocate(request(Cpu{}, 0.0)).has_value());
  ASSERT_TRUE(manager->allocate(request(Cpu{}, -2.0)).has_value());
  // 32 + 0 - 2 leaves used at 30.
  EXPECT_EQ(used_of(*manager, local), 30.0);

  struct Case {
    ResourceType kind;
    double amount;
    std::string message;
  };
  // A NaN amount is refused although the Cpu pool has 2 free; 24.5 is just over the Gpu pool's 24;
  // no Storage or Custom pool is registered.
  for (const Case& c : std::vector<Case>{
           {Cpu{}, std::nan(""), "No pool with NaN available Cpu"},
           {Gpu{}, 24.5, "No pool with 24.5 available Gpu"},
           {Gpu{}, 1e23, "No pool with 100000000000000000000000 available Gpu"},
           {Storage{}, 2.0, "No pool with 2 available Storage"},
           {Custom{"render farm"}, 1.0, "No pool with 1 available Custom(\"render farm\")"},
       }) {
    auto r = manager->allocate(request(c.kind, c.amount));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Only the three Cpu grants of 32, 0 and -2 were recorded; none of the refusals added one.
  EXPECT_EQ(manager->allocation_count(), 3u);
  EXPECT_EQ(used_of(*manager, gpu), 0.0);
}

// The intent check is skipped for Cpu requests, and for Gpu it runs before any pool is searched: a
// manager with no pools gives the refusal text rather than a no-pool message.
TEST_F(AllocateTest, GateRunsOnlyForGpuAndBeforeTheWalk) {
  AllocationRequest cpu = request(Cpu{}, 1.0);
  cpu.purpose = "monero";
  EXPECT_TRUE(manager->allocate(cpu).has_value());

  auto no_gpu_pools = PoolManager::create();
  AllocationRequest mining = request(Gpu{}, 1.0);
  mining.description = "Crypto mining rig";
  auto r = no_gpu_pools->allocate(mining);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kRefusal);

  r = manager->allocate(mining);
  ASSERT_FALSE(r);
  EXPECT_EQ(used_of(*manager, gpu), 0.0);
  // The refused Gpu request added nothing, so only the earlier Cpu grant is listed for the engine
  // requester.
  EXPECT_FALSE(manager->requester_allocations("quenvale-cli")->size() != 1);

  // Requester, title, category and workload are never examined.
  AllocationRequest named = request(Gpu{}, 1.0);
  named.requester = named.title = named.workload = "crypto";
  named.category = "mining";
  EXPECT_TRUE(manager->allocate(named).has_value());
}

TEST_F(AllocateTest, ExpiryFromDuration) {
  AllocationRequest past = request(Cpu{}, 1.0);
  // A negative duration gives an expiry 60 seconds before creation, with one second of slack
  // allowed below.
  past.duration_secs = -60;
  auto id = manager->allocate(past);
  ASSERT_TRUE(id);
  auto alloc = manager->find_allocation(*id);
  ASSERT_TRUE(alloc && alloc->expires_at);
  EXPECT_LT(*alloc->expires_at, alloc->created_at);
  EXPECT_GT(*alloc->expires_at, alloc->created_at - std::chrono::seconds(61));

  // Durations this large make the expiry overflow, and each request is refused without charging
  // the pool, recording an allocation or creating a list for "far".
  for (int64_t secs : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    AllocationRequest far = request(Cpu{}, 1.0);
    far.requester = "far";
    far.duration_secs = secs;
    auto r = manager->allocate(far);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Allocation expiry is out of range");
  }
  EXPECT_EQ(used_of(*manager, local), 1.0);
  EXPECT_EQ(manager->allocation_count(), 1u);
  EXPECT_FALSE(manager->requester_allocations("far"));
}

// A duration whose nanoseconds alone overflow 64 bits still gives an expiry the clock holds
// (about 1653 for a reading after 1970).
TEST_F(AllocateTest, ExpiryFarInThePastWithinTheClock) {
  AllocationRequest old = request(Cpu{}, 1.0);
  // Ten billion seconds is about 1e19 nanoseconds, more than a signed 64-bit count holds, yet the
  // grant must still succeed.
  old.duration_secs = -10'000'000'000;
  auto id = manager->allocate(old);
  ASSERT_TRUE(id) << id.error().message();
  auto alloc = manager->find_allocation(*id);
  ASSERT_TRUE(alloc && alloc->expires_at);
  // In whole seconds: the span is too long for a nanosecond difference.
  const int64_t back =
      crypto::unix_seconds(alloc->created_at) - crypto::unix_seconds(*alloc->expires_at);
  // The upper bound leaves 60 seconds of slack between creation and the expiry calculation.
  EXPECT_GE(back, 10'000'000'000);
  EXPECT_LE(back, 10'000'000'060);
}

TEST_F(AllocateTest, RequesterListsKeepGrantOrder) {
  auto first = manager->allocate(request(Cpu{}, 1.0));
  auto second = manager->allocate(request(Gpu{}, 1.0));
  ASSERT_TRUE(first && second);
  // Ids are listed in grant order, and each release removes just its own id.
  EXPECT_EQ(*manager->requester_allocations("quenvale-cli"),
            (std::vector<AllocationId>{*first, *second}));
  ASSERT_TRUE(manager->release(*first));
  EXPECT_EQ(*manager->requester_allocations("quenvale-cli"), (std::vector<AllocationId>{*second}));
  ASSERT_TRUE(manager->release(*second));
  auto list = manager->requester_allocations("quenvale-cli");
  ASSERT_TRUE(list);  // an emptied list stays
  EXPECT_TRUE(list->empty());
  // The requester stays counted after its list has emptied.
  EXPECT_EQ(manager->requester_count(), 1u);
}

TEST_F(AllocateTest, ReleaseIntoAReplacedPoolStopsAtZero) {
  auto id = manager->allocate(make_engine_request(Cpu{}));
  ASSERT_TRUE(id);
  // Re-registering the same key replaces the pool, and the replacement's used is left at its
  // default, so returning the earlier 1.5 would take it below zero; used must stop at 0 instead.
  manager->register_pool({.name = "Local", .kind = Cpu{}, .capacity = 32.0, .unit = "GB"});
  ASSERT_TRUE(manager->release(*id));
  EXPECT_EQ(used_of(*manager, local), 0.0);
}

// Two pools of one kind: the first in the walk is charged first, and a release gives the
// amount back to the pool that was charged, not to whichever pool of the kind comes first.
TEST(ReleaseTest, AmountGoesBackToTheChargedPool) {
  auto manager = PoolManager::create();
  manager->register_pool({.name = "A", .kind = Cpu{}, .capacity = 10.0, .unit = "GB"});
  manager->register_pool({.name = "B", .kind = Cpu{}, .capacity = 10.0, .unit = "GB"});
  // The walk order is read from pools() rather than assumed, and the first pool listed is the one
  // expected to be charged first.
  const std::string first_in_walk = manager->pools()[0].name;

  auto one = manager->allocate(request(Cpu{}, 6.0));
  // 6 + 6 is more than one pool's 10, so the second grant goes to the other pool.
  auto two = manager->allocate(request(Cpu{}, 6.0));
  ASSERT_TRUE(one && two);
  EXPECT_EQ(manager->find_allocation(*one)->pool.name, first_in_walk);
  const PoolKey second_pool = manager->find_allocation(*two)->pool;
  ASSERT_NE(second_pool.name, first_in_walk);

  // Releasing the second grant credits only the pool it was charged to.
  ASSERT_TRUE(manager->release(*two));
  EXPECT_EQ(manager->find_pool(second_pool)->used, 0.0);
  EXPECT_EQ(manager->find_pool({Cpu{}, first_in_walk})->used, 6.0);
  ASSERT_TRUE(manager->release(*one));
  for (const ResourcePool& p : manager->pools()) EXPECT_EQ(p.used, 0.0) << p.name;
}

}  // namespace
