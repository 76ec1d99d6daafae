// Several threads allocating from and releasing into one manager.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "quibe/pool_manager.h"

namespace {

using namespace quibe;

// Six worker threads in each phase.
constexpr int kThreads = 6;

AllocationRequest request(ResourceType kind, double amount, std::string requester) {
  AllocationRequest r = make_engine_request(std::move(kind));
  r.amount = amount;
  r.requester = std::move(requester);
  return r;
}

// The refusals that a dry pool can produce; any other error counts as unexpected.
bool expected_refusal(const base::Error& e) {
  const std::string& m = e.message();
  return m == "Allocation failed" || m.starts_with("No pool with ");
}

TEST(PoolConcurrencyTest, NothingLostAndUsedStaysInBounds) {
  auto manager = PoolManager::create();
  manager->register_pool({.name = "A", .kind = Cpu{}, .capacity = 20.0, .unit = "GB"});
  manager->register_pool({.name = "B", .kind = Cpu{}, .capacity = 20.0, .unit = "GB"});
  manager->register_pool({.name = "G", .kind = Gpu{}, .capacity = 10.0, .unit = "GB"});

  std::atomic<bool> done{false};
  std::atomic<int> bad_bounds{0};
  // Reads pools() in a loop until done is set, counting every reading where a pool's used is below
  // zero or above its capacity.
  std::thread watcher([&] {
    while (!done.load()) {
      for (const ResourcePool& p : manager->pools()) {
        if (!(p.used >= 0.0 && p.used <= p.capacity)) ++bad_bounds;
      }
    }
  });

  // Phase 1: every thread grabs until the pools run dry, releasing every third grant.
  std::vector<std::vector<AllocationId>> kept(kThreads);
  std::atomic<int> unexpected{0};
  // The latch makes all six threads begin allocating together, so the calls overlap.
  std::latch start(kThreads);
  auto grab = [&](int t) {
    start.arrive_and_wait();
    // Odd threads share the requester "shared", so one list is updated from several threads at
    // once; even threads have their own names.
    const std::string me = t % 2 ? "shared" : "t" + std::to_string(t);
    for (int i = 0; i < 150; ++i) {
      // Every third request is for Gpu, and amounts alternate between 1.5 and 0.5.
      ResourceType kind = i % 3 == 0 ? ResourceType(Gpu{}) : ResourceType(Cpu{});
      auto id = manager->allocate(request(kind, i % 2 ? 0.5 : 1.5, me));
      if (!id) {
        if (!expected_refusal(id.error())) ++unexpected;
        continue;
      }
      // Grants where i % 3 is 1 are released at once; the rest are kept for phase 2.
      if (i % 3 == 1) {
        if (!manager->release(*id)) ++unexpected;
      } else {
        kept[t].push_back(*id);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(grab, t);
  for (auto& th : threads) th.join();
  threads.clear();
  EXPECT_EQ(unexpected.load(), 0);

  // Every pool's used is exactly the sum of the outstanding grants charged to it.
  std::map<std::string, double> charged;
  size_t outstanding = 0;
  for (const auto& ids : kept) {
    for (const AllocationId& id : ids) {
      auto a = manager->find_allocation(id);
      ASSERT_TRUE(a);
      charged[a->pool.name] += a->amount;
      ++outstanding;
    }
  }
  EXPECT_EQ(manager->allocation_count(), outstanding);
  for (const ResourcePool& p : manager->pools()) EXPECT_EQ(p.used, charged[p.name]) << p.name;

  // Phase 2: release everything while other grants come and go.
  for (int t = 0; t < kThreads; ++t) {
    // Each thread releases its own kept ids, and between releases it takes and returns an extra
    // 0.5 that may be refused while the pools are full.
    threads.emplace_back([&, t] {
      for (const AllocationId& id : kept[t]) {
        if (!manager->release(id)) ++unexpected;
        auto extra = manager->allocate(request(Cpu{}, 0.5, "extra"));
        if (extra && !manager->release(*extra)) ++unexpected;
      }
    });
  }
  for (auto& th : threads) th.join();
  // The watcher stops only after both phases have finished.
  done = true;
  watcher.join();

  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(bad_bounds.load(), 0);
  EXPECT_EQ(manager->allocation_count(), 0u);
  for (const ResourcePool& p : manager->pools()) EXPECT_EQ(p.used, 0.0) << p.name;
  // A thread that found the pools dry has no list; every list there is must be empty.
  EXPECT_GE(manager->requester_count(), 1u);
  for (const char* who : {"t0", "t2", "t4", "shared", "extra"}) {
    auto list = manager->requester_allocations(who);
    if (list) {
      EXPECT_TRUE(list->empty()) << who;
    }
  }
}

}  // namespace
