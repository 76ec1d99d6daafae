// The turbo state's caches: creation, growth by appends, partial failure, clearing.
#include "quenvale_turbo/turbo_state.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using tensor::Tensor;
using turbo::KvCache;
using turbo::TurboConfig;
using turbo::TurboState;

// (1, heads, len, dim) with values start, start + 1, ...
Tensor counting(size_t heads, size_t len, size_t dim, float start) {
  std::vector<float> v(heads * len * dim);
  std::iota(v.begin(), v.end(), start);
  return Tensor::from_f32(std::move(v), {1, heads, len, dim}).value();
}

TEST(TurboState, CreateMakesOneEmptyCachePerLayer) {
  const TurboConfig config{.num_layers = 3, .num_heads = 40, .num_kv_heads = 8, .head_dim = 128};
  const TurboState state = TurboState::create(config);
  EXPECT_EQ(state.config, config);
  ASSERT_EQ(state.caches.size(), 3u);
  for (const KvCache& cache : state.caches) {
    EXPECT_FALSE(cache.k.has_value());
    EXPECT_FALSE(cache.v.has_value());
    EXPECT_EQ(cache.seq_len, 0u);
  }
  EXPECT_TRUE(TurboState::create(TurboConfig{}).caches.empty());
  EXPECT_EQ(TurboState::create(TurboConfig{}).cached_positions(), 0u);
}

TEST(KvCache, AppendsGrowAlongTheSequence) {
  KvCache cache;
  const Tensor k7 = counting(2, 7, 3, 0);
  ASSERT_TRUE(cache.append(k7, counting(2, 7, 3, 100)).has_value());
  EXPECT_EQ(cache.seq_len, 7u);
  EXPECT_EQ(cache.k->storage(), k7.storage());  // stored as given
  ASSERT_TRUE(cache.append(counting(2, 1, 3, 50), counting(2, 1, 3, 150)).has_value());
  EXPECT_EQ(cache.seq_len, 8u);
  EXPECT_EQ(cache.k->sizes(), (tensor::Shape{1, 2, 8, 3}));
  EXPECT_EQ(cache.v->sizes(), (tensor::Shape{1, 2, 8, 3}));
  // Head 1's rows: the seven old ones, then the new one.
  const std::vector<float> k = cache.k->to_vec_f32().value();
  EXPECT_EQ(k[8 * 3 + 0], 21.0f);      // head 1, position 0
  EXPECT_EQ(k[8 * 3 + 7 * 3], 53.0f);  // head 1, position 7 (new)
  const std::vector<float> v = cache.v->to_vec_f32().value();
  EXPECT_EQ(v[7 * 3], 150.0f);  // head 0, position 7 (new)
}

TEST(KvCache, FailedAppendsLeaveWhatTheyReached) {
  KvCache cache;
  // Keys with two axes have no sequence axis: nothing changes.
  auto flat = cache.append(Tensor::zeros({2, 3}).value(), Tensor::zeros({2, 3}).value());
  ASSERT_FALSE(flat.has_value());
  EXPECT_EQ(flat.error().kind(), base::ErrorKind::kTensor);
  EXPECT_FALSE(cache.k.has_value());
  EXPECT_EQ(cache.seq_len, 0u);

  ASSERT_TRUE(cache.append(counting(2, 7, 3, 0), counting(2, 7, 3, 0)).has_value());
  // Keys of another head count: the cache is unchanged.
  ASSERT_FALSE(cache.append(counting(3, 1, 3, 0), counting(2, 1, 3, 0)).has_value());
  EXPECT_EQ(cache.k->sizes(), (tensor::Shape{1, 2, 7, 3}));
  EXPECT_EQ(cache.seq_len, 7u);
  // Values of another width: the longer keys stay, the values and the count do not move.
  ASSERT_FALSE(cache.append(counting(2, 1, 3, 0), counting(2, 1, 4, 0)).has_value());
  EXPECT_EQ(cache.k->sizes(), (tensor::Shape{1, 2, 8, 3}));
  EXPECT_EQ(cache.v->sizes(), (tensor::Shape{1, 2, 7, 3}));
  EXPECT_EQ(cache.seq_len, 7u);

  cache.clear();
  EXPECT_FALSE(cache.k.has_value());
  EXPECT_FALSE(cache.v.has_value());
  EXPECT_EQ(cache.seq_len, 0u);
}

TEST(TurboState, ClearCachesEmptiesEveryLayer) {
  TurboState state =
      TurboState::create({.num_layers = 2, .num_heads = 2, .num_kv_heads = 2, .head_dim = 3});
  for (KvCache& cache : state.caches) {
    ASSERT_TRUE(cache.append(counting(2, 4, 3, 0), counting(2, 4, 3, 0)).has_value());
  }
  EXPECT_EQ(state.cached_positions(), 4u);
  state.clear_caches();
  for (const KvCache& cache : state.caches) EXPECT_EQ(cache.seq_len, 0u);
  EXPECT_EQ(state.cached_positions(), 0u);
}

}  // namespace
