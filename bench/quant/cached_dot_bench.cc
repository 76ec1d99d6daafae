// One kernel set's dot kernel over a small coded weight that stays in the core's caches, on
// this thread: the kernel's own cost per weight, without the memory and the worker pool.
//
// Counters: ns_per_16 (nanoseconds per 16 weights of one input row) and weights/s. rows
// [16, 2048] (about 18 KB of 4-bit blocks) stays in the first-level cache, [256, 2048] in the
// second; m is the number of input rows. Compare sets, or builds, in the same run:
//   build/bench/quant/quant_bench --benchmark_filter=CachedDot --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "kernels/kernel_set.h"
#include "support/qvl_writer.h"

namespace {

// Blocks of random codes with scale 0.01 and min -0.08, laid out as in a model file.
std::vector<uint8_t> random_blocks(int bits, size_t values) {
  const size_t payload = 256 * static_cast<size_t>(bits) / 8;
  std::vector<uint8_t> bytes;
  uint32_t state = 12345;
  auto put_f32 = [&](float f) {
    uint8_t b[4];
    std::memcpy(b, &f, 4);
    bytes.insert(bytes.end(), b, b + 4);
  };
  for (size_t block = 0; block < values / 256; ++block) {
    put_f32(0.01f);
    put_f32(-0.08f);
    put_f32(0.0f);
    for (size_t i = 0; i < payload; ++i) {
      state = state * 1664525u + 1013904223u;
      bytes.push_back(static_cast<uint8_t>(state >> 24));
    }
  }
  return bytes;
}

void BM_CachedDot(benchmark::State& state, std::string_view set_name, int bits) {
  const size_t rows = static_cast<size_t>(state.range(0)),
               cols = static_cast<size_t>(state.range(1)), m = static_cast<size_t>(state.range(2));
  const kernels::KernelSet* set = nullptr;
  for (const kernels::KernelSet& s : kernels::kernel_sets()) {
    if (s.name == set_name) set = &s;
  }
  if (set == nullptr || !kernels::runs_here(*set)) {
    return state.SkipWithError("not on this processor");
  }
  const std::vector<uint8_t> bytes = random_blocks(bits, rows * cols);
  const kernels::BlockMatrix w{.base = bytes.data(),
                               .stride = 12 + 256 * static_cast<size_t>(bits) / 8,
                               .bits = bits,
                               .rows = rows,
                               .cols = cols};
  const kernels::DotKernel& k = kernels::dot_kernel_for(*set, w);
  const std::vector<float> x = qvl_testing::random_values(m * cols, 3);
  // x on a cache line, as products arrange it.
  std::vector<float> storage(x.size() + 16);
  float* xa = storage.data() + (16 - reinterpret_cast<uintptr_t>(storage.data()) / 4 % 16) % 16;
  for (size_t i = 0; i < m; ++i) {
    if (k.arrange != nullptr) {
      k.arrange(bits, x.data() + i * cols, cols, xa + i * cols);
    } else {
      std::copy_n(x.data() + i * cols, cols, xa + i * cols);
    }
  }
  std::vector<float> y(m * rows);
  for (auto _ : state) {
    k.rows(w, 0, rows, xa, m, y.data(), rows);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  const double weights = static_cast<double>(rows * cols * m);
  state.counters["weights/s"] = benchmark::Counter(
      weights * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Inverted rate: seconds over (groups of 16 weights / 1e9).
  state.counters["ns_per_16"] =
      benchmark::Counter(weights * static_cast<double>(state.iterations()) / 16 / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void cached_args(benchmark::internal::Benchmark* b) {
  for (int64_t rows : {16, 256}) {
    for (int64_t m : {1, 2}) b->Args({rows, 2048, m});
  }
  b->ArgNames({"rows", "cols", "m"})->Unit(benchmark::kMicrosecond)->MinTime(0.2);
}

BENCHMARK_CAPTURE(BM_CachedDot, 4bit_avx512, "avx512", 4)->Apply(cached_args);
BENCHMARK_CAPTURE(BM_CachedDot, 4bit_avx2, "avx2", 4)->Apply(cached_args);
BENCHMARK_CAPTURE(BM_CachedDot, 4bit_plain, "plain", 4)->Apply(cached_args);
BENCHMARK_CAPTURE(BM_CachedDot, 2bit_avx512, "avx512", 2)->Apply(cached_args);
BENCHMARK_CAPTURE(BM_CachedDot, 8bit_avx512, "avx512", 8)->Apply(cached_args);

}  // namespace
