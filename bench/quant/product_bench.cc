// One-row products x · Wᵀ of TinyLlama-sized weights read from the model file's blocks,
// beside the memory roofline (reading as many bytes once from a buffer far larger than the
// last-level cache) and the decode-then-multiply path, all in the same run.
//
// Every iteration uses the next of several copies of the weight, which together exceed the
// last-level cache, so products read their blocks from memory as a model's layers do.
// Counters: GB/s of weight bytes read, roofline_us (the read-sum of the same bytes at the
// same thread count, from another piece of a buffer far larger than the cache, run just
// before each product: the median) and of_roofline (its median time over the product's;
// 1.0 would be reading at the roofline); interleaved, both meet the same load. path 0 reads
// in place, path 1 decodes the whole weight and then multiplies (the former path).
//   build/bench/quant/quant_bench --benchmark_filter=Product --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/tensor/tensor.h"
#include "platform/workers/workers.h"
#include "quant/lazy_weight.h"
#include "read_roofline.h"
#include "weight_copies.h"

namespace {

using quant_bench::copies;
using quant_bench::Copies;
using quant_bench::kHidden;
using quant_bench::kIntermediate;
using quant_bench::kVocab;
using qvl_testing::Coding;

enum class Path { kInPlace, kDecodeThenMultiply };

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void BM_Product(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0)),
               cols = static_cast<size_t>(state.range(1));
  const auto coding = static_cast<Coding>(state.range(2));
  const int threads = static_cast<int>(state.range(3));
  const auto path = static_cast<Path>(state.range(4));
  workers::set_thread_count(threads);
  const Copies& c = copies(rows, cols, coding);
  auto x = tensor::Tensor::from_f32(qvl_testing::random_values(cols, 9), {1, cols});
  if (!x) std::abort();
  size_t next = 0;
  std::vector<double> reads, products;
  for (auto _ : state) {
    reads.push_back(quant_bench::read_piece_seconds(c.bytes_per_copy, next));
    const auto t0 = std::chrono::steady_clock::now();
    const quant::LazyWeight& w = c.weights[next++ % c.weights.size()];
    if (path == Path::kInPlace) {
      auto view = w.view();
      auto y = view ? view->multiply_t(*x) : std::unexpected(view.error());
      if (!y) state.SkipWithError(y.error().message().c_str());
      benchmark::DoNotOptimize(y);
    } else {
      auto decoded = w.load();
      auto y = decoded ? quant::multiply_decoded_t(*decoded, *x) : std::unexpected(decoded.error());
      if (!y) state.SkipWithError(y.error().message().c_str());
      benchmark::DoNotOptimize(y);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    products.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  state.counters["GB/s"] = benchmark::Counter(
      static_cast<double>(c.bytes_per_copy) * static_cast<double>(state.iterations()) / 1e9,
      benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
  const double roofline = median(reads), product = median(products);
  state.counters["roofline_us"] = roofline * 1e6;
  // The fraction of the roofline reached: the median read's time over the median product's.
  state.counters["of_roofline"] = roofline / std::max(product, 1e-12);
  workers::set_thread_count(0);
}

void product_args(benchmark::internal::Benchmark* b) {
  const std::pair<int64_t, int64_t> shapes[] = {
      {kHidden, kHidden}, {kIntermediate, kHidden}, {kHidden, kIntermediate}, {kVocab, kHidden}};
  for (Coding coding : {Coding::k4Bit, Coding::k2Bit, Coding::k8Bit, Coding::kRaw}) {
    for (auto [rows, cols] : shapes) {
      for (int64_t threads : {1, 2, 8}) {
        for (Path p : {Path::kInPlace, Path::kDecodeThenMultiply}) {
          b->Args({rows, cols, static_cast<int64_t>(coding), threads, static_cast<int64_t>(p)});
        }
      }
    }
  }
  b->ArgNames({"rows", "cols", "coding", "threads", "path"});
  b->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(0.3);
}

BENCHMARK(BM_Product)->Apply(product_args);

}  // namespace
