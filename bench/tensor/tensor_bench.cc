// Tensor library speed beside its references in the same run: matrix products against
// direct cblas calls on the same buffers, element-wise ops against memcpy bandwidth, and
// the softmax and argmax of attention and greedy decoding.
//
// On a machine shared with other busy processes threaded figures are noisy; compare the
// "min" rows (OMP_NUM_THREADS=1 gives per-core figures), e.g.
//   build/bench/tensor/tensor_bench --benchmark_repetitions=6
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// (one command line).
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/tensor/tensor.h"

namespace {

using tensor::Shape;
using tensor::Tensor;

Tensor must(base::Result<Tensor> r) {
  if (!r) {
    std::fprintf(stderr, "tensor error: %s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

Tensor random_tensor(Shape shape, unsigned seed) {
  size_t n = 1;
  for (size_t s : shape) n *= s;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return must(Tensor::from_f32(std::move(v), std::move(shape)));
}

// The fastest repetition: on a shared machine the least disturbed run is the one to compare.
double min_of(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

const float* data(const Tensor& t) {
  return static_cast<const float*>(t.storage()->data()) + t.offset();
}

// ---- x (m, 2048) times w.t() for w (out, 2048): a layer's projection ----

void projection_args(benchmark::internal::Benchmark* b) {
  b->Args({1, 5632})
      ->Args({128, 2048})
      ->Args({147, 512})
      ->Args({147, 2048})
      ->Args({147, 5632})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->ComputeStatistics("min", min_of);
}

void BM_ProjectionLibrary(benchmark::State& state) {
  const auto m = static_cast<size_t>(state.range(0)), out = static_cast<size_t>(state.range(1));
  Tensor x = random_tensor({m, 2048}, 1), w = random_tensor({out, 2048}, 2);
  Tensor wt = must(w.t());
  for (auto _ : state) benchmark::DoNotOptimize(must(x.matmul(wt)));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m * out * 2048));
}
BENCHMARK(BM_ProjectionLibrary)->Apply(projection_args);

void BM_ProjectionBlas(benchmark::State& state) {
  const auto m = static_cast<int>(state.range(0)), out = static_cast<int>(state.range(1));
  Tensor x = random_tensor({size_t(m), 2048}, 1), w = random_tensor({size_t(out), 2048}, 2);
  std::vector<float> y(size_t(m) * size_t(out));
  for (auto _ : state) {
    if (m == 1) {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, out, 2048, 1.0f, data(w), 2048, data(x), 1, 0.0f,
                  y.data(), 1);
    } else {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, out, 2048, 1.0f, data(x), 2048,
                  data(w), 2048, 0.0f, y.data(), out);
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * m * out * 2048));
}
BENCHMARK(BM_ProjectionBlas)->Apply(projection_args);

// ---- attention scores: (1, H, L, 64) x (1, H, 64, L), 32 heads of 128 or 512 positions
// and 4 heads of 600 (fewer heads than threads) ----

void batched_args(benchmark::internal::Benchmark* b) {
  b->Args({32, 128})
      ->Args({32, 512})
      ->Args({4, 600})
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->ComputeStatistics("min", min_of);
}

void BM_BatchedLibrary(benchmark::State& state) {
  const auto heads = static_cast<size_t>(state.range(0)), len = static_cast<size_t>(state.range(1));
  Tensor q = random_tensor({1, heads, len, 64}, 3), k = random_tensor({1, heads, 64, len}, 4);
  for (auto _ : state) benchmark::DoNotOptimize(must(q.matmul(k)));
}
BENCHMARK(BM_BatchedLibrary)->Apply(batched_args);

void BM_BatchedBlasLoop(benchmark::State& state) {
  const auto heads = static_cast<size_t>(state.range(0));
  const auto len = static_cast<int>(state.range(1));
  const auto n = static_cast<size_t>(len);
  Tensor q = random_tensor({1, heads, n, 64}, 3), k = random_tensor({1, heads, 64, n}, 4);
  std::vector<float> out(heads * n * n);
  for (auto _ : state) {
    for (size_t h = 0; h < heads; ++h)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, len, len, 64, 1.0f,
                  data(q) + h * n * 64, 64, data(k) + h * 64 * n, len, 0.0f, out.data() + h * n * n,
                  len);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BatchedBlasLoop)->Apply(batched_args);

// ---- element-wise ops on 16M floats against memcpy of the bytes they move ----

constexpr size_t kElems = size_t{1} << 24;

void BM_AddLibrary(benchmark::State& state) {
  Tensor a = random_tensor({4096, 4096}, 5), b = random_tensor({4096, 4096}, 6);
  for (auto _ : state) benchmark::DoNotOptimize(must(a.add(b)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElems * 4 * 3));
}
BENCHMARK(BM_AddLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

void BM_MulLibrary(benchmark::State& state) {
  Tensor a = random_tensor({4096, 4096}, 5), b = random_tensor({4096, 4096}, 6);
  for (auto _ : state) benchmark::DoNotOptimize(must(a.mul(b)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElems * 4 * 3));
}
BENCHMARK(BM_MulLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

void BM_BroadcastAddRowLibrary(benchmark::State& state) {
  Tensor a = random_tensor({4096, 4096}, 5), row = random_tensor({4096}, 6);
  for (auto _ : state) benchmark::DoNotOptimize(must(a.broadcast_add(row)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElems * 4 * 2));
}
BENCHMARK(BM_BroadcastAddRowLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

// memcpy of 16M floats into a fresh buffer each time, as the library's ops write theirs.
void BM_MemcpyFresh(benchmark::State& state) {
  Tensor a = random_tensor({kElems}, 5);
  for (auto _ : state) {
    void* out = std::aligned_alloc(64, kElems * 4);
    std::memcpy(out, data(a), kElems * 4);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElems * 4 * 2));
}
BENCHMARK(BM_MemcpyFresh)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

// memcpy of 16M floats into a buffer already touched: the machine's copy bandwidth.
void BM_MemcpyWarm(benchmark::State& state) {
  Tensor a = random_tensor({kElems}, 5);
  std::vector<float> out(kElems);
  for (auto _ : state) {
    std::memcpy(out.data(), data(a), kElems * 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElems * 4 * 2));
}
BENCHMARK(BM_MemcpyWarm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

// ---- softmax of attention weights and argmax of a vocabulary's logits ----

void BM_SoftmaxLibrary(benchmark::State& state) {
  Tensor s = random_tensor({32, 512, 512}, 7);
  for (auto _ : state) benchmark::DoNotOptimize(must(s.softmax_last()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.numel() * 4 * 2));
}
BENCHMARK(BM_SoftmaxLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

void BM_ArgmaxLibrary(benchmark::State& state) {
  Tensor logits = random_tensor({1, 152064}, 8);
  for (auto _ : state) benchmark::DoNotOptimize(must(logits.argmax_last()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * logits.numel() * 4));
}
BENCHMARK(BM_ArgmaxLibrary)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

// ---- layout copies of attention: transposed keys made contiguous, against memcpy ----

void BM_TransposeCopyLibrary(benchmark::State& state) {
  Tensor k = random_tensor({1, 32, 512, 128}, 9);
  Tensor kt = must(k.transpose(2, 3));
  for (auto _ : state) benchmark::DoNotOptimize(must(kt.contiguous()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k.numel() * 4 * 2));
}
BENCHMARK(BM_TransposeCopyLibrary)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

void BM_TransposeCopyMemcpy(benchmark::State& state) {
  Tensor k = random_tensor({1, 32, 512, 128}, 9);
  std::vector<float> out(k.numel());
  for (auto _ : state) {
    std::memcpy(out.data(), data(k), k.numel() * 4);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k.numel() * 4 * 2));
}
BENCHMARK(BM_TransposeCopyMemcpy)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->ComputeStatistics("min", min_of);

}  // namespace

BENCHMARK_MAIN();
