// SipHash reference vectors, streaming and per-map keys.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/shardmap/shard_count.h"
#include "platform/shardmap/siphash.h"

namespace {

// The reference key 00 01 .. 0f.
const shardmap::HashKeys kRefKeys{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

std::vector<uint8_t> counting(size_t n) {
  // Bytes 0, 1, …, n-1; every n used here is at most 63, so no value wraps.
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

TEST(SipHashTest, ReferenceVectors) {
  struct Case {
    size_t len;
    uint64_t sip24, sip13;
  };
  // Lengths cover empty input, less than one 8-byte block, exactly one block, one byte short of
  // two blocks, and 63 bytes, each checked for SipHash-2-4 and SipHash-1-3.
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31, 0xabac0158050fc4dc},
                        Case{1, 0x74f839c593dc67fd, 0xc9f49bf37d57ca93},
                        Case{7, 0xab0200f58b01d137, 0xd3927d989bb11140},
                        Case{8, 0x93f5f5799a932462, 0x369095118d299a8e},
                        Case{15, 0xa129ca6149be45e5, 0xd320d86d2a519956},
                        Case{63, 0x958a324ceb064572, 0x9d199062b7bbb3a8}}) {
    auto msg = counting(c.len);
    shardmap::SipHasher24 h24(kRefKeys);
    h24.write(msg.data(), msg.size());
    EXPECT_EQ(h24.finish(), c.sip24) << c.len;
    shardmap::SipHasher13 h13(kRefKeys);
    h13.write(msg.data(), msg.size());
    EXPECT_EQ(h13.finish(), c.sip13) << c.len;
  }
}

TEST(SipHashTest, StreamingMatchesOneWriteForEverySplit) {
  auto msg = counting(63);
  shardmap::SipHasher13 whole(kRefKeys);
  whole.write(msg.data(), msg.size());
  // Split points a step by 5 and b by 3 from a, so empty pieces are included; whole.finish() is
  // called again each time, so finish must not change the hasher's result.
  for (size_t a = 0; a <= msg.size(); a += 5) {
    for (size_t b = a; b <= msg.size(); b += 3) {
      shardmap::SipHasher13 h(kRefKeys);
      h.write(msg.data(), a);
      h.write(msg.data() + a, b - a);
      h.write(msg.data() + b, msg.size() - b);
      ASSERT_EQ(h.finish(), whole.finish()) << a << " " << b;
    }
  }
}

TEST(SipHashTest, AdjacentTextsDoNotRunTogether) {
  shardmap::KeyedHash<std::string> hash{kRefKeys};
  shardmap::Hasher a(kRefKeys), b(kRefKeys);
  // hash_append must mark where each string ends, so "ab" then "c" hashes differently from "a"
  // then "bc".
  shardmap::hash_append(a, std::string("ab"));
  shardmap::hash_append(a, std::string("c"));
  shardmap::hash_append(b, std::string("a"));
  shardmap::hash_append(b, std::string("bc"));
  EXPECT_NE(a.finish(), b.finish());
  EXPECT_EQ(hash("x"), hash("x"));
}

// Each fresh() call draws new keys, so two maps hash the same text differently.
TEST(SipHashTest, FreshKeysDifferPerMapAndChangeTheHash) {
  auto k1 = shardmap::HashKeys::fresh();
  auto k2 = shardmap::HashKeys::fresh();
  EXPECT_FALSE(k1.k0 == k2.k0 && k1.k1 == k2.k1);
  EXPECT_NE(shardmap::KeyedHash<std::string>{k1}("Local"),
            shardmap::KeyedHash<std::string>{k2}("Local"));
}

TEST(ShardCountTest, SmallestPowerOfTwoNotBelowFourTimesProcessors) {
  // Four times the processor count, rounded up to a power of two: 3 gives 12 and then 16, 8 gives
  // 32, 12 gives 48 and then 64; 0 and 1 both give 4.
  EXPECT_EQ(shardmap::shard_count_for(0), 4u);
  EXPECT_EQ(shardmap::shard_count_for(1), 4u);
  EXPECT_EQ(shardmap::shard_count_for(2), 8u);
  EXPECT_EQ(shardmap::shard_count_for(3), 16u);
  EXPECT_EQ(shardmap::shard_count_for(8), 32u);
  EXPECT_EQ(shardmap::shard_count_for(12), 64u);
  size_t procs = shardmap::available_processors();
  EXPECT_GE(procs, 1u);
  EXPECT_EQ(shardmap::default_shard_count(), shardmap::shard_count_for(procs));
}

}  // namespace
