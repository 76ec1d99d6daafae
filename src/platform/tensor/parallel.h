// The library's data-parallel loop over the OpenMP worker threads (the threading model of
// the OpenBLAS build it links), with small jobs kept on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

namespace tensor::detail {

// The number of worker threads a parallel loop may use: OMP_NUM_THREADS (else the
// cores), capped by OPENBLAS_NUM_THREADS when that is set.
int worker_count();

// Makes the calling thread's BLAS calls follow the OPENBLAS_NUM_THREADS cap too: the
// OpenMP build of OpenBLAS sizes its teams by the OpenMP thread count alone.
void apply_blas_thread_cap();

// True while the caller runs inside one of the library's parallel loops.
bool in_parallel();

// Calls body(begin, end) over disjoint ranges that together cover [0, total). The ranges
// go to several threads only when total / min_per_thread >= 2 and the caller is not itself
// inside a parallel loop; otherwise body(0, total) runs on the calling thread. Returns when
// every range is done. Range boundaries are multiples of `align` (except the last end).
// The work is cut into up to `chunks_per_thread` ranges per thread, handed out as threads
// come free.
void parallel_for(size_t total, size_t min_per_thread, size_t align,
                  const std::function<void(size_t, size_t)>& body, size_t chunks_per_thread = 4);

}  // namespace tensor::detail
