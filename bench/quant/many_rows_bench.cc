// Many-row products x · Wᵀ (x: m rows) of TinyLlama-sized weights read in place from their
// blocks, beside the tensor library's sgemm on the same weight already decoded to floats,
// timed alternately in the same loop so that both see the same machine load.
//
// Counters: GFLOPS of the in-place product (2 m rows cols per product), sgemm_GFLOPS of
// x.matmul(decoded weight transposed) and of_sgemm, the in-place product's speed over the
// sgemm's (1.0: the decoding costs nothing); core_GFLOPS, the in-place product's GFLOPS per
// thread, and of_peak, its fraction of the f32 FMA peak measured at the same thread count
// in the same process (fma_peak.h). On a shared machine compare the minimum of
// several repetitions (the _min row's time, the _max row's rates):
//   build/bench/quant/quant_bench --benchmark_filter=ManyRows --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "fma_peak.h"
#include "platform/tensor/tensor.h"
#include "platform/workers/workers.h"
#include "quant/weight_view.h"
#include "weight_copies.h"

namespace {

using qvl_testing::Coding;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ManyRows(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0)),
               cols = static_cast<size_t>(state.range(1));
  const auto coding = static_cast<Coding>(state.range(2));
  const size_t m = static_cast<size_t>(state.range(3));
  const int threads = static_cast<int>(state.range(4));
  workers::set_thread_count(threads);
  const quant_bench::Copies& c = quant_bench::copies(rows, cols, coding);
  auto x = tensor::Tensor::from_f32(qvl_testing::random_values(m * cols, 9), {m, cols});
  auto decoded = c.weights.front().load();
  auto decoded_t = decoded ? decoded->t() : std::unexpected(decoded.error());
  if (!x || !decoded_t) std::abort();
  const double peak = quant_bench::fma_peak_gflops();
  size_t next = 0;
  double in_place = 0.0, sgemm = 0.0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto view = c.weights[next++ % c.weights.size()].view();
    auto y = view ? view->multiply_t(*x) : std::unexpected(view.error());
    const double seconds = seconds_since(t0);
    if (!y) state.SkipWithError(y.error().message().c_str());
    benchmark::DoNotOptimize(y);
    state.SetIterationTime(seconds);
    in_place += seconds;
    t0 = std::chrono::steady_clock::now();
    auto z = x->matmul(*decoded_t);
    sgemm += seconds_since(t0);
    if (!z) state.SkipWithError(z.error().message().c_str());
    benchmark::DoNotOptimize(z);
  }
  const double flops =
      2.0 * static_cast<double>(m * rows * cols) * static_cast<double>(state.iterations());
  const double gflops = flops / 1e9 / std::max(in_place, 1e-12);
  state.counters["GFLOPS"] = gflops;
  state.counters["sgemm_GFLOPS"] = flops / 1e9 / std::max(sgemm, 1e-12);
  state.counters["of_sgemm"] = sgemm / std::max(in_place, 1e-12);
  state.counters["core_GFLOPS"] = gflops / threads;
  state.counters["peak_GFLOPS"] = peak;
  state.counters["of_peak"] = gflops / std::max(peak, 1e-12);
  workers::set_thread_count(0);
}

void many_rows_args(benchmark::internal::Benchmark* b) {
  using quant_bench::kHidden, quant_bench::kIntermediate;
  const std::pair<int64_t, int64_t> shapes[] = {
      {kHidden, kHidden}, {kIntermediate, kHidden}, {kHidden, kIntermediate}};
  for (Coding coding : {Coding::k4Bit, Coding::k8Bit}) {
    for (auto [rows, cols] : shapes) {
      for (int64_t m : {16, 48, 128, 512}) {
        for (int64_t threads : {8, 2}) {
          b->Args({rows, cols, static_cast<int64_t>(coding), m, threads});
        }
      }
    }
  }
  b->ArgNames({"rows", "cols", "coding", "m", "threads"});
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.2);
  // Over repetitions: the least time (and counters) and the greatest rates.
  b->ComputeStatistics(
      "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics(
      "max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

BENCHMARK(BM_ManyRows)->Apply(many_rows_args);

}  // namespace
