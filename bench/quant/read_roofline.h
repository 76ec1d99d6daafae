// The memory roofline of this machine at the current thread count: the time to read bytes
// once from a buffer far larger than the last-level cache, through the worker pool.
#pragma once

#include <cstddef>

namespace quant_bench {

// Seconds per read of `bytes` (at most 1 GiB): the pieces of a 1 GiB buffer, faulted in once,
// are read one per parallel loop at workers::thread_count(); the fastest of three rounds.
double read_seconds(size_t bytes);

// Seconds of one read of `bytes` (at most 1 GiB): piece `index` (modulo the pieces the buffer
// holds) of the same buffer, in one parallel loop at workers::thread_count(); 0 when the
// buffer cannot be had.
double read_piece_seconds(size_t bytes, size_t index);

}  // namespace quant_bench
