// The process's one pool of worker threads and its data-parallel loop.
//
// Contracts:
// - parallel_for cuts [0, total) into chunks and runs body(begin, end) on each, on the calling
//   thread and on up to thread_count() - 1 pool threads; it returns when every chunk is done.
// - Small loops never leave the calling thread: a loop goes parallel only when it has at least
//   two chunks of min_per_chunk items, when the caller is not itself inside a loop (loops never
//   nest) and when no other thread is using the pool at that moment.
// - Chunks are claimed one at a time as threads come free, and the caller claims them too, so a
//   pool thread that is slow to start (on a machine busy with other processes) never holds up a
//   loop: the others simply take its share. Only a chunk already started is waited for.
// - Pool threads spin briefly after a loop (hand-offs between the closely spaced loops of one
//   computation stay fast) and then sleep in the kernel; nothing spins while the pool is idle.
//   A loop wakes no more sleeping threads than it may use, and any pool thread may be one of
//   its helpers, so every thread a loop wakes can take its chunks.
// - A body may throw (in this program only std::bad_alloc from an allocation inside a chunk,
//   which the engine turns into an error). The loop then ends early: chunks not yet claimed
//   are skipped, and once every chunk that started has returned or thrown, parallel_for
//   rethrows the first exception caught on the calling thread; later ones are dropped.
// - Which thread runs which chunk varies from run to run; callers that want results
//   independent of the thread count make each output depend on one chunk only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace workers {

// Threads a loop may use, the calling thread included: set_thread_count's value, else
// OMP_NUM_THREADS when it is a positive number, else the processors this process may run
// on; capped by OPENBLAS_NUM_THREADS when that is a positive number. At least 1.
int thread_count();

// Overrides thread_count() for the rest of the process (n >= 1), or restores the default
// (n == 0). For benchmarks and tests; not meant to be changed while loops run.
void set_thread_count(int n);

// True on a thread that is running a chunk of a parallel loop.
bool in_parallel();

// A non-owning reference to a callable taking a chunk's (begin, end).
class ChunkBody {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, ChunkBody>)
      ChunkBody(F& f)  // NOLINT(google-explicit-constructor): used only at call sites below
      : object_(static_cast<void*>(&f)),
        call_([](void* o, size_t b, size_t e) { (*static_cast<F*>(o))(b, e); }) {}
  void operator()(size_t begin, size_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, size_t, size_t);
};

// Runs body(begin, end) over disjoint chunks covering [0, total). Chunk boundaries are
// multiples of `align` (the last end is total); there are at most chunks_per_thread chunks
// per thread and each holds at least min_per_chunk items (except when the loop runs as a
// single chunk on the calling thread).
void parallel_for_chunks(size_t total, size_t min_per_chunk, size_t align, ChunkBody body,
                         size_t chunks_per_thread = 4);

// As parallel_for_chunks, but ending on smaller chunks: chunks of `chunk` items from the
// start, and the loop's last items, about one chunk per thread, in chunks of `tail` items
// (when chunk is a multiple of tail; otherwise all of `chunk`). Every boundary is then a
// multiple of `tail` (the last end is total). Threads finishing early share the small ones
// while the others end their last big chunk, so the loop's end waits on one small chunk at
// most. Runs on the calling thread alone when there are fewer than two chunks of `chunk`.
void parallel_for_tapered_chunks(size_t total, size_t chunk, size_t tail, ChunkBody body);

// Loops since the process started that were cut into at least two chunks for the pool
// (parallel_for's test: several threads, at least two chunks of min_per_chunk items, not
// inside a loop). Counted by parallel_for; for benchmarks.
uint64_t pool_loops();

namespace detail {
void count_loop(size_t total, size_t min_per_chunk);
}  // namespace detail

template <class F>
void parallel_for(size_t total, size_t min_per_chunk, size_t align, F&& body,
                  size_t chunks_per_thread = 4) {
  detail::count_loop(total, min_per_chunk);
  parallel_for_chunks(total, min_per_chunk, align, ChunkBody(body), chunks_per_thread);
}

template <class F>
void parallel_for_tapered(size_t total, size_t chunk, size_t tail, F&& body) {
  detail::count_loop(total, chunk);
  parallel_for_tapered_chunks(total, chunk, tail, ChunkBody(body));
}

}  // namespace workers
