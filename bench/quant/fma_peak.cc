// The FMA-peak probe: each chunk of a parallel loop runs ten independent chains of 512-bit
// multiply-adds side by side, enough independent work to keep every FMA unit busy.
#include "fma_peak.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "platform/workers/workers.h"

namespace quant_bench {
namespace {

constexpr int kChains = 10;              // the registers c0..c9 below
constexpr long kStepsPerItem = 1 << 16;  // multiply-adds per chain for one loop item

// `steps` rounds of the ten chains, each its own register; the sum keeps the compiler from
// dropping them.
__attribute__((target("avx512f,fma"))) float chains(long steps, float seed) {
  const __m512 a = _mm512_set1_ps(0.999999f), b = _mm512_set1_ps(1e-7f);
  __m512 c0 = _mm512_set1_ps(seed), c1 = _mm512_add_ps(c0, b), c2 = _mm512_add_ps(c1, b),
         c3 = _mm512_add_ps(c2, b), c4 = _mm512_add_ps(c3, b), c5 = _mm512_add_ps(c4, b),
         c6 = _mm512_add_ps(c5, b), c7 = _mm512_add_ps(c6, b), c8 = _mm512_add_ps(c7, b),
         c9 = _mm512_add_ps(c8, b);
  for (long s = 0; s < steps; ++s) {
    c0 = _mm512_fmadd_ps(c0, a, b);
    c1 = _mm512_fmadd_ps(c1, a, b);
    c2 = _mm512_fmadd_ps(c2, a, b);
    c3 = _mm512_fmadd_ps(c3, a, b);
    c4 = _mm512_fmadd_ps(c4, a, b);
    c5 = _mm512_fmadd_ps(c5, a, b);
    c6 = _mm512_fmadd_ps(c6, a, b);
    c7 = _mm512_fmadd_ps(c7, a, b);
    c8 = _mm512_fmadd_ps(c8, a, b);
    c9 = _mm512_fmadd_ps(c9, a, b);
  }
  const __m512 sum =
      _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(_mm512_add_ps(c0, c1), _mm512_add_ps(c2, c3)),
                                  _mm512_add_ps(_mm512_add_ps(c4, c5), _mm512_add_ps(c6, c7))),
                    _mm512_add_ps(c8, c9));
  float lanes[16];
  _mm512_storeu_ps(lanes, sum);
  return lanes[0] + lanes[15];
}

double measure() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") == 0) return 0.0;
  const int threads = workers::thread_count();
  const size_t items = static_cast<size_t>(threads) * 128;
  std::atomic<float> sink{0.0f};
  double best = 0.0;
  for (int round = 0; round < 5; ++round) {
    const auto t0 = std::chrono::steady_clock::now();
    workers::parallel_for(items, 1, 1, [&](size_t b, size_t e) {
      sink.fetch_add(chains(static_cast<long>(e - b) * kStepsPerItem, static_cast<float>(b)));
    });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double flops =
        2.0 * 16 * kChains * static_cast<double>(kStepsPerItem) * static_cast<double>(items);
    best = std::max(best, flops / s / 1e9);
  }
  return best;
}

}  // namespace

double fma_peak_gflops() {
  static std::map<int, double> measured;
  const int threads = workers::thread_count();
  auto it = measured.find(threads);
  if (it == measured.end()) it = measured.emplace(threads, measure()).first;
  return it->second;
}

}  // namespace quant_bench
