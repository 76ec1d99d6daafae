// How many threads a loop may use (the override, the environment or the affinity mask), and
// the count of loops handed to the pool.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/workers/workers.h"

namespace workers {
namespace {

constexpr long kMaxThreads = 1024;

// A positive whole number (the first of a comma-separated list, as OpenMP allows), or 0.
int env_count(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  const bool whole = end != text && (*end == '\0' || *end == ',');
  return whole && v > 0 ? static_cast<int>(std::min(v, kMaxThreads)) : 0;
}

int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int default_count() {
  static const int count = [] {
    const int omp = env_count("OMP_NUM_THREADS");
    const int blas = env_count("OPENBLAS_NUM_THREADS");
    int n = omp > 0 ? omp : affinity_count();
    if (blas > 0) n = std::min(n, blas);
    return std::clamp(n, 1, static_cast<int>(kMaxThreads));
  }();
  return count;
}

std::atomic<int> g_override{0};
std::atomic<uint64_t> g_pool_loops{0};

}  // namespace

int thread_count() {
  const int n = g_override.load(std::memory_order_relaxed);
  return n > 0 ? n : default_count();
}

uint64_t pool_loops() {
  return g_pool_loops.load(std::memory_order_relaxed);
}

void detail::count_loop(size_t total, size_t min_per_chunk) {
  if (in_parallel() || total / std::max<size_t>(min_per_chunk, 1) < 2 || thread_count() < 2) return;
  g_pool_loops.fetch_add(1, std::memory_order_relaxed);
}

void set_thread_count(int n) {
  g_override.store(std::clamp(n, 0, static_cast<int>(kMaxThreads)), std::memory_order_relaxed);
}

}  // namespace workers
