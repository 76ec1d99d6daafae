// The sharded map: single-key operations, walks, and several threads on one map.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/shardmap/sharded_map.h"

namespace {

using Map = shardmap::ShardedMap<std::string, int>;
using shardmap::Visit;

TEST(ShardedMapTest, InsertReplaceGetRemove) {
  Map m;
  // The default constructor uses the default shard count.
  EXPECT_EQ(m.shard_count(), shardmap::default_shard_count());
  // insert_or_assign returns true for a new key and false when it replaces a value.
  EXPECT_TRUE(m.insert_or_assign("a", 1));
  EXPECT_FALSE(m.insert_or_assign("a", 2));
  EXPECT_TRUE(m.insert_or_assign("A", 3));  // keys compare byte for byte
  EXPECT_EQ(m.get("a"), 2);
  EXPECT_EQ(m.get("A"), 3);
  EXPECT_EQ(m.size(), 2u);
  // remove returns the removed value, and nullopt when the key is absent.
  EXPECT_EQ(m.remove("a"), 2);
  EXPECT_EQ(m.remove("a"), std::nullopt);
  EXPECT_FALSE(m.contains("a"));
  // with_write runs the callback only for a present key and returns whether it ran.
  EXPECT_FALSE(m.with_write("a", [](int&) { ADD_FAILURE(); }));
  EXPECT_TRUE(m.with_write("A", [](int& v) { v += 10; }));
  EXPECT_EQ(m.get("A"), 13);
  // upsert applies the update even right after creating: 100 plus one gives 101, and the second
  // call gives 102.
  m.upsert(
      "b", [] { return 100; }, [](int& v) { ++v; });
  m.upsert(
      "b", [] { return 100; }, [](int& v) { ++v; });
  EXPECT_EQ(m.get("b"), 102);
}

TEST(ShardedMapTest, WalksGoInShardOrderAndStopEarly) {
  for (size_t shards : {1u, 4u, 64u}) {
    // Fresh keys for each map, so where keys land differs between the three shard counts.
    Map m(shards, shardmap::HashKeys::fresh());
    // Multiples of 7919 written as text give 200 distinct keys.
    for (int i = 0; i < 200; ++i) m.insert_or_assign(std::to_string(i * 7919), i);
    size_t last_shard = 0, seen = 0;
    m.for_each_read([&](const std::string& k, const int&) {
      size_t s = m.shard_index(k);  // another read lock on a shard is fine
      // Shard indices never decrease during a walk.
      EXPECT_GE(s, last_shard);
      last_shard = s;
      ++seen;
      return Visit::kContinue;
    });
    EXPECT_EQ(seen, 200u);
    EXPECT_LT(last_shard, shards);

    seen = 0;
    m.for_each_read([&](const std::string&, const int&) {
      // Returning kStop on the seventh call ends the walk with no further visits.
      return ++seen == 7 ? Visit::kStop : Visit::kContinue;
    });
    EXPECT_EQ(seen, 7u);

    int tested = 0;
    // Values 49, 99, 149 and 199 all match, yet exactly one entry becomes -1, so find_if_write
    // stops at the first match and writes only to it.
    bool found = m.find_if_write(
        [&](const std::string&, const int& v) {
          ++tested;
          return v % 50 == 49;
        },
        [](const std::string&, int& v) { v = -1; });
    EXPECT_TRUE(found);
    int changed = 0;
    m.for_each_read([&](const std::string&, const int& v) {
      changed += v == -1;
      return Visit::kContinue;
    });
    EXPECT_EQ(changed, 1);
    EXPECT_LE(tested, 200);
    // With no match the result is false and the writer is never called.
    EXPECT_FALSE(m.find_if_write([](const std::string&, const int& v) { return v > 1000; },
                                 [](const std::string&, int&) { ADD_FAILURE(); }));
  }
}

TEST(ShardedMapTest, ManyThreadsOnOneMapLoseNothing) {
  Map m;
  constexpr int kThreads = 6;
  constexpr int kPerThread = 2000;
  std::atomic<bool> stop{false};
  std::atomic<long> walks{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each thread inserts 2000 keys of its own and removes the even-indexed half, and bumps
        // "counter" twice per iteration: once through upsert and once through find_if_write.
        std::string key = std::to_string(t * kPerThread + i);
        m.insert_or_assign(key, i);
        m.upsert(
            "counter", [] { return 0; }, [](int& v) { ++v; });
        if (i % 2 == 0) {
          EXPECT_EQ(m.remove(key), i);
        }
        m.find_if_write([](const std::string& k, const int&) { return k == "counter"; },
                        [](const std::string&, int& v) { ++v; });
      }
    });
  }
  std::thread walker([&] {
    while (!stop.load()) {
      long sum = 0;
      // The walker only reads at the same time as the writers; its sum keeps the loop doing work.
      m.for_each_read([&](const std::string&, const int& v) {
        sum += v >= 0;
        return Visit::kContinue;
      });
      walks += sum >= 0;
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  walker.join();
  // 2 bumps × 6 threads × 2000 iterations gives 24000.
  EXPECT_EQ(m.get("counter"), 2 * kThreads * kPerThread);
  // 6000 kept keys plus "counter" make 6001 entries.
  EXPECT_EQ(m.size(), size_t{kThreads * kPerThread / 2 + 1});
  EXPECT_GT(walks.load(), 0);
}

}  // namespace
