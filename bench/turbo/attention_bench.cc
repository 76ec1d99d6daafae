// One turbo step of one layer (append a position to the key/value cache, then attend over
// it) on TinyLlama's attention shape, today's concatenation and repeated-head products
// beside the growing cache and the direct kernel, at 1 and 8 threads; each build of the
// direct kernel on one thread; and the causal prompt pass (queries = keys) on both attention
// paths, and on each kernel set's build of the kernels. Compare the "min" rows, e.g.
//   build/bench/turbo/turbo_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels/kernel_testing.h"
#include "platform/tensor/tensor.h"
#include "platform/workers/workers.h"
#include "quenvale_turbo/attention.h"
#include "quenvale_turbo/turbo_state.h"

namespace {

using tensor::Tensor;

constexpr size_t kHeads = 32, kKvHeads = 4, kHeadDim = 64;
constexpr int kStepsPerFill = 8;  // timed steps after each (untimed) refill of the cache

template <class T>
T must(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

void must_ok(const base::Status& s) {
  if (!s) {
    std::fprintf(stderr, "error: %s\n", s.error().message().c_str());
    std::abort();
  }
}

Tensor random_tensor(size_t heads, size_t len, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(heads * len * kHeadDim);
  for (float& x : v) x = dist(rng);
  return must(Tensor::from_f32(std::move(v), {1, heads, len, kHeadDim}));
}

double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

// The inputs of steps at a cache of `positions`: the cached keys and values and one
// position's query, key and value.
struct StepInputs {
  Tensor k_fill, v_fill, q, k_one, v_one;
  explicit StepInputs(size_t positions)
      : k_fill(random_tensor(kKvHeads, positions, 1)),
        v_fill(random_tensor(kKvHeads, positions, 2)),
        q(random_tensor(kHeads, 1, 3)),
        k_one(random_tensor(kKvHeads, 1, 4)),
        v_one(random_tensor(kKvHeads, 1, 5)) {}
};

constexpr turbo::AttentionConfig kConfig{.scale = 0.125f, .causal = true};

using Clock = std::chrono::steady_clock;

double seconds_per_step(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count() / kStepsPerFill;
}

// Today's step: both caches concatenated with the new position, heads repeated, products.
void BM_StepToday(benchmark::State& state) {
  workers::set_thread_count(static_cast<int>(state.range(1)));
  const StepInputs in(static_cast<size_t>(state.range(0)) - 1);
  for (auto _ : state) {
    Tensor k = in.k_fill, v = in.v_fill;
    const auto start = Clock::now();
    for (int s = 0; s < kStepsPerFill; ++s) {
      const std::array<Tensor, 2> keys = {k, in.k_one};
      k = must(Tensor::cat(keys, 2));
      const std::array<Tensor, 2> values = {v, in.v_one};
      v = must(Tensor::cat(values, 2));
      benchmark::DoNotOptimize(must(turbo::turbo_attention_products(in.q, k, v, kConfig)));
    }
    state.SetIterationTime(seconds_per_step(start));
  }
  workers::set_thread_count(0);
}

// The new step: the cache appends into its reserved room, the direct kernel reads it.
void BM_StepNew(benchmark::State& state) {
  workers::set_thread_count(static_cast<int>(state.range(1)));
  const StepInputs in(static_cast<size_t>(state.range(0)) - 1);
  for (auto _ : state) {
    turbo::KvCache cache;
    must_ok(cache.append(in.k_fill, in.v_fill));
    must_ok(cache.append(in.k_one, in.v_one));  // moves the contents into a buffer
    const auto start = Clock::now();
    for (int s = 0; s < kStepsPerFill; ++s) {
      must_ok(cache.append(in.k_one, in.v_one));
      benchmark::DoNotOptimize(must(turbo::turbo_attention(in.q, *cache.k, *cache.v, kConfig)));
    }
    state.SetIterationTime(seconds_per_step(start));
  }
  workers::set_thread_count(0);
}

// One attention call at a cache of `positions` on one kernel set's build of the direct
// kernel (0 plain, 1 AVX2, 2 AVX-512), one thread.
void BM_StepKernel(benchmark::State& state) {
  const auto sets = kernels::kernel_sets();
  const auto index = static_cast<size_t>(state.range(1));
  if (index >= sets.size() || !kernels::runs_here(sets[index])) {
    state.SkipWithError("not on this processor");
    return;
  }
  const kernels::testing::ScopedKernelSet use(sets[index]);
  workers::set_thread_count(1);
  const StepInputs in(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(must(turbo::turbo_attention(in.q, in.k_fill, in.v_fill, kConfig)));
  }
  workers::set_thread_count(0);
}

BENCHMARK(BM_StepKernel)
    ->ArgsProduct({{64, 2048}, {0, 1, 2}})
    ->ArgNames({"positions", "build"})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);

void step_args(benchmark::internal::Benchmark* b) {
  for (int64_t threads : {1, 8})
    for (int64_t positions : {64, 512, 2048}) b->Args({positions, threads});
  b->ArgNames({"positions", "threads"})
      ->Unit(benchmark::kMicrosecond)
      ->UseManualTime()
      ->Repetitions(5)
      ->ComputeStatistics("min", min_of)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_StepToday)->Apply(step_args);
BENCHMARK(BM_StepNew)->Apply(step_args);

// The causal prompt pass of n positions: attention only, on each path.
template <bool kDirect>
void BM_Prompt(benchmark::State& state) {
  workers::set_thread_count(static_cast<int>(state.range(1)));
  const size_t n = static_cast<size_t>(state.range(0));
  const Tensor q = random_tensor(kHeads, n, 6), k = random_tensor(kKvHeads, n, 7),
               v = random_tensor(kKvHeads, n, 8);
  for (auto _ : state) {
    benchmark::DoNotOptimize(kDirect ? must(turbo::turbo_attention(q, k, v, kConfig))
                                     : must(turbo::turbo_attention_products(q, k, v, kConfig)));
  }
  workers::set_thread_count(0);
}

void prompt_args(benchmark::internal::Benchmark* b) {
  for (int64_t threads : {1, 8})
    for (int64_t n : {16, 64}) b->Args({n, threads});
  b->ArgNames({"queries", "threads"})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Repetitions(5)
      ->ComputeStatistics("min", min_of)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Prompt<false>)->Name("BM_PromptProducts")->Apply(prompt_args);
BENCHMARK(BM_Prompt<true>)->Name("BM_PromptTurbo")->Apply(prompt_args);

// The causal prompt pass of one layer on one kernel set's build (0 plain, 1 AVX2,
// 2 AVX-512): the direct kernel up to 512 queries, the tiled kernel past that. GFLOPS counts
// the multiply-adds of the scores and the weighted values as two operations each:
// heads * n(n+1)/2 * head_dim * 4.
void BM_PromptKernel(benchmark::State& state) {
  const auto sets = kernels::kernel_sets();
  const auto index = static_cast<size_t>(state.range(1));
  if (index >= sets.size() || !kernels::runs_here(sets[index])) {
    state.SkipWithError("not on this processor");
    return;
  }
  const kernels::testing::ScopedKernelSet use(sets[index]);
  workers::set_thread_count(static_cast<int>(state.range(2)));
  const size_t n = static_cast<size_t>(state.range(0));
  const Tensor q = random_tensor(kHeads, n, 6), k = random_tensor(kKvHeads, n, 7),
               v = random_tensor(kKvHeads, n, 8);
  for (auto _ : state) benchmark::DoNotOptimize(must(turbo::turbo_attention(q, k, v, kConfig)));
  const double flops = 4.0 * kHeads * kHeadDim * static_cast<double>(n) * (n + 1) / 2;
  state.counters["GFLOPS"] =
      benchmark::Counter(flops * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  workers::set_thread_count(0);
}

BENCHMARK(BM_PromptKernel)
    ->ArgsProduct({{512, 520, 2048}, {0, 1, 2}, {1, 8}})
    ->ArgNames({"queries", "build", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);

}  // namespace
