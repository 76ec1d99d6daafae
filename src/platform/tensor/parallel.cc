// parallel_for on OpenMP threads.
#include "platform/tensor/parallel.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>

namespace tensor::detail {

namespace {

// OPENBLAS_NUM_THREADS as a positive thread count, or 0 when unset or not a number.
int openblas_thread_cap() {
  static const int cap = [] {
    const char* text = std::getenv("OPENBLAS_NUM_THREADS");
    if (text == nullptr) return 0;
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    return (end != text && *end == '\0' && v > 0 && v <= 4096) ? static_cast<int>(v) : 0;
  }();
  return cap;
}

}  // namespace

int worker_count() {
  const int n = std::max(1, omp_get_max_threads());
  const int cap = openblas_thread_cap();
  return cap > 0 ? std::min(n, cap) : n;
}

void apply_blas_thread_cap() {
  const int cap = openblas_thread_cap();
  if (cap > 0 && omp_get_max_threads() > cap) omp_set_num_threads(cap);
}

bool in_parallel() {
  return omp_in_parallel() != 0;
}

void parallel_for(size_t total, size_t min_per_thread, size_t align,
                  const std::function<void(size_t, size_t)>& body, size_t chunks_per_thread) {
  if (total == 0) return;
  size_t grain = std::max<size_t>(min_per_thread, 1);
  size_t pieces = std::min<size_t>(static_cast<size_t>(worker_count()), total / grain);
  if (pieces < 2 || in_parallel()) {
    body(0, total);
    return;
  }
  // A few chunks per thread, handed out as threads come free: on a busy machine a thread
  // that starts late then holds up only a small piece of the work.
  align = std::max<size_t>(align, 1);
  const size_t chunks = std::min(total / grain, pieces * std::max<size_t>(chunks_per_thread, 1));
  size_t chunk = (total + chunks - 1) / chunks;
  chunk = (chunk + align - 1) / align * align;
  const long n = static_cast<long>((total + chunk - 1) / chunk);
  const int threads = static_cast<int>(pieces);
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
  for (long i = 0; i < n; ++i) {
    size_t begin = static_cast<size_t>(i) * chunk;
    body(begin, std::min(total, begin + chunk));
  }
}

}  // namespace tensor::detail
