// Key/value caches growing into reserved room: the same contents as concatenation after
// appends of mixed lengths, views handed out earlier never change, clear and copies.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <utility>
#include <vector>

#include "quenvale_turbo/turbo_state.h"
#include "support/held_bytes.h"

namespace {

using tensor::Tensor;
using turbo::KvCache;

constexpr size_t kHeads = 3, kDim = 5;

// (1, kHeads, len, kDim) with values start, start + 1, ...
Tensor counting(size_t len, float start) {
  std::vector<float> v(kHeads * len * kDim);
  std::iota(v.begin(), v.end(), start);
  return Tensor::from_f32(std::move(v), {1, kHeads, len, kDim}).value();
}

Tensor cat(const Tensor& a, const Tensor& b) {
  const std::array<Tensor, 2> parts = {a, b};
  return Tensor::cat(parts, 2).value();
}

// A tensor handed out by the cache and the values it showed then.
struct Seen {
  Tensor view;
  std::vector<float> values;
};

// Appends of the given lengths to `cache`, checked against concatenation after each one;
// every k and v handed out is remembered in `seen`.
void append_and_check(KvCache& cache, const std::vector<size_t>& lengths, float base,
                      std::vector<Seen>& seen) {
  std::optional<Tensor> want_k = cache.k, want_v = cache.v;
  for (size_t i = 0; i < lengths.size(); ++i) {
    const Tensor k = counting(lengths[i], base + 1000.0f * float(i));
    const Tensor v = counting(lengths[i], -base - 1000.0f * float(i));
    ASSERT_TRUE(cache.append(k, v).has_value());
    want_k = want_k ? cat(*want_k, k) : k;
    want_v = want_v ? cat(*want_v, v) : v;
    ASSERT_EQ(cache.k->sizes(), want_k->sizes());
    ASSERT_EQ(cache.v->sizes(), want_v->sizes());
    EXPECT_EQ(cache.seq_len, want_k->sizes()[2]);
    EXPECT_EQ(cache.k->to_vec_f32().value(), want_k->to_vec_f32().value()) << "append " << i;
    EXPECT_EQ(cache.v->to_vec_f32().value(), want_v->to_vec_f32().value()) << "append " << i;
    seen.push_back({*cache.k, cache.k->to_vec_f32().value()});
    seen.push_back({*cache.v, cache.v->to_vec_f32().value()});
  }
}

void expect_unchanged(const std::vector<Seen>& seen) {
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].view.to_vec_f32().value(), seen[i].values) << "tensor " << i;
  }
}

const std::vector<size_t> kMixed = {7, 1, 1, 3, 1, 16, 1, 1, 40, 1, 2, 1, 0, 1, 100, 1};

TEST(KvCacheGrowth, AppendsOfMixedLengthsMatchConcatenation) {
  KvCache cache;
  std::vector<Seen> seen;
  append_and_check(cache, kMixed, 0.0f, seen);
  expect_unchanged(seen);
}

TEST(KvCacheGrowth, StepsWriteIntoReservedRoom) {
  KvCache cache;
  std::vector<Seen> seen;
  append_and_check(cache, {7, 1}, 0.0f, seen);
  const auto room = cache.k->storage();
  append_and_check(cache, {1, 1, 1}, 5.0f, seen);
  EXPECT_EQ(cache.k->storage(), room);  // no copy of the whole cache
  EXPECT_FALSE(cache.k->is_contiguous());
  expect_unchanged(seen);
}

// A long prompt's caches hold about the bytes of their positions: the room reserved ahead
// (as many positions again) stays untouched until steps reach it.
TEST(KvCacheGrowth, ReservedRoomIsNotResident) {
#ifdef QV_TEST_ASAN
  GTEST_SKIP() << "the sanitizer counts allocated bytes, not resident ones";
#endif
  constexpr size_t kCaches = 8, kKvHeads = 4, kWidth = 64, kPrompt = 520;
  std::vector<KvCache> caches(kCaches);
  for (KvCache& cache : caches) {
    std::vector<float> values(kKvHeads * kPrompt * kWidth, 1.0f);
    const Tensor k = Tensor::from_f32(values, {1, kKvHeads, kPrompt, kWidth}).value();
    const Tensor v = Tensor::from_f32(std::move(values), {1, kKvHeads, kPrompt, kWidth}).value();
    ASSERT_TRUE(cache.append(k, v).has_value());
  }
  const Tensor one =
      Tensor::from_f32(std::vector<float>(kKvHeads * kWidth, 2.0f), {1, kKvHeads, 1, kWidth})
          .value();
  const uint64_t before = test_support::held_bytes();
  for (KvCache& cache : caches) ASSERT_TRUE(cache.append(one, one).has_value());  // into room
  const uint64_t after = test_support::held_bytes();
  const uint64_t held = after > before ? after - before : 0;
  // Each of the 16 rooms (1,040 positions, just over 1 MiB) has 521 positions written.
  const uint64_t written = 2 * kCaches * kKvHeads * (kPrompt + 1) * kWidth * sizeof(float);
  EXPECT_LE(held, written + written / 4) << "written " << written << ", resident " << held;
}

TEST(KvCacheGrowth, ClearThenReuseStartsAFreshBuffer) {
  KvCache cache;
  std::vector<Seen> seen;
  append_and_check(cache, {4, 1, 1}, 0.0f, seen);
  const auto old_room = cache.k->storage();
  cache.clear();
  EXPECT_FALSE(cache.k.has_value());
  append_and_check(cache, {2, 1, 1, 5}, 77.0f, seen);
  EXPECT_NE(cache.k->storage(), old_room);
  expect_unchanged(seen);
}

TEST(KvCacheGrowth, CopiesOfACacheGrowApart) {
  KvCache first;
  std::vector<Seen> seen;
  append_and_check(first, {6, 1}, 0.0f, seen);
  KvCache second = first;
  append_and_check(second, {1, 2, 1}, 500.0f, seen);
  append_and_check(first, {1, 1, 3}, 900.0f, seen);
  expect_unchanged(seen);
}

TEST(KvCacheGrowth, NonContiguousInputsAreCopiedByValue) {
  KvCache cache;
  std::vector<Seen> seen;
  append_and_check(cache, {5, 1}, 0.0f, seen);
  // Position 2 of a wider tensor: a narrowed view.
  const Tensor wide_k = counting(4, 3000.0f), wide_v = counting(4, -3000.0f);
  const Tensor k = wide_k.narrow(2, 2, 1).value(), v = wide_v.narrow(2, 2, 1).value();
  const Tensor want_k = cat(*cache.k, k), want_v = cat(*cache.v, v);
  ASSERT_TRUE(cache.append(k, v).has_value());
  EXPECT_EQ(cache.k->to_vec_f32().value(), want_k.to_vec_f32().value());
  EXPECT_EQ(cache.v->to_vec_f32().value(), want_v.to_vec_f32().value());
  expect_unchanged(seen);
}

TEST(KvCacheGrowth, AFailedValueAppendInRoomKeepsTheLongerKeys) {
  KvCache cache;
  std::vector<Seen> seen;
  append_and_check(cache, {5, 1, 1}, 0.0f, seen);
  const Tensor wrong = Tensor::zeros({1, kHeads, 1, kDim + 1}).value();
  ASSERT_FALSE(cache.append(counting(1, 0.0f), wrong).has_value());
  EXPECT_EQ(cache.k->sizes(), (tensor::Shape{1, kHeads, 8, kDim}));
  EXPECT_EQ(cache.v->sizes(), (tensor::Shape{1, kHeads, 7, kDim}));
  EXPECT_EQ(cache.seq_len, 7u);
  expect_unchanged(seen);
}

}  // namespace
