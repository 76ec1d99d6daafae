// The worker pool's loop: every item once, chunk boundaries, nesting, concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/workers/workers.h"

namespace {

// Thread count 0 is set after each test, so a count set by one test does not carry into the next.
class ThreadCount : public testing::Test {
 protected:
  void TearDown() override { workers::set_thread_count(0); }
};

// Runs a loop and checks that every item was visited exactly once, in chunks that start on
// multiples of `align`.
void expect_each_item_once(size_t total, size_t grain, size_t align) {
  // The counters are atomic because chunks run on several threads; a count of 2 shows an overlap,
  // and 0 shows a gap.
  std::vector<std::atomic<int>> seen(total);
  std::atomic<int> bad_starts{0};
  workers::parallel_for(total, grain, align, [&](size_t begin, size_t end) {
    // A chunk must begin on a multiple of align; for total 7 with align 4, the only starts allowed
    // are 0 and 4.
    if (begin % align != 0) bad_starts.fetch_add(1);
    for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
  });
  for (size_t i = 0; i < total; ++i) ASSERT_EQ(seen[i].load(), 1) << "item " << i;
  EXPECT_EQ(bad_starts.load(), 0);
}

TEST_F(ThreadCount, EveryItemOnceForEveryThreadCountAndShape) {
  struct Case {
    size_t total, grain, align;
  };
  // The cases include a grain larger than the total (100, 200) and totals that are not multiples
  // of align (4097 with 64, 100000 with 7).
  const Case cases[] = {{1, 1, 1},     {2, 1, 1},      {7, 1, 4},     {1000, 1, 1},
                        {1000, 3, 16}, {4097, 64, 64}, {100, 200, 1}, {100000, 10, 7}};
  for (int threads : {1, 2, 3, 8, 16}) {
    workers::set_thread_count(threads);
    EXPECT_EQ(workers::thread_count(), threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << threads << " threads, total " << c.total);
      expect_each_item_once(c.total, c.grain, c.align);
    }
  }
}

// A tapered loop covers every item once, in chunks of `chunk` items from the start and then,
// for about one chunk per thread at the end, chunks of `tail` items, every boundary a multiple
// of `tail`.
TEST_F(ThreadCount, TaperedLoopsEndOnSmallChunks) {
  struct Case {
    size_t total, chunk, tail;
  };
  const Case cases[] = {{10, 4, 1},     {64, 8, 2},    {1000, 64, 16},
                        {1003, 64, 16}, {5000, 10, 3}, {100, 200, 10}};
  for (int threads : {1, 2, 3, 8}) {
    workers::set_thread_count(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << threads << " threads, total " << c.total);
      std::mutex mutex;
      std::vector<std::pair<size_t, size_t>> chunks;
      workers::parallel_for_tapered(c.total, c.chunk, c.tail, [&](size_t begin, size_t end) {
        std::lock_guard lock(mutex);
        chunks.emplace_back(begin, end);
      });
      std::sort(chunks.begin(), chunks.end());
      // The pieces are the threads, capped by the count of whole chunks. For 100 items with chunk
      // 200 the cap is 0, so the loop must come back as one call over everything.
      const size_t pieces = std::min<size_t>(threads, c.total / c.chunk);
      if (pieces < 2) {
        EXPECT_EQ(chunks, (std::vector<std::pair<size_t, size_t>>{{0, c.total}}));
        continue;
      }
      // Small tail chunks are expected only when chunk is a multiple of tail; for 5000, 10, 3 only
      // chunk-sized pieces are checked.
      const bool tapers = c.chunk % c.tail == 0;
      size_t at = 0, small_items = 0;
      for (const auto& [begin, end] : chunks) {
        ASSERT_EQ(begin, at);
        const size_t size = end - begin;
        // Once one small chunk appears, every later chunk must be small too.
        if (tapers && (small_items > 0 || size < c.chunk)) {
          EXPECT_TRUE(size == c.tail || end == c.total) << begin;  // once small, small to the end
          EXPECT_EQ(begin % c.tail, 0u);
          small_items += size;
        } else {
          EXPECT_TRUE(size == c.chunk || end == c.total) << begin;
        }
        at = end;
      }
      EXPECT_EQ(at, c.total);
      if (tapers) {
        EXPECT_GT(small_items, 0u);
        // For 1000 items, chunk 64 and 8 threads, pieces is 8, so at most 576 items may fall in
        // tail chunks.
        EXPECT_LE(small_items, (pieces + 1) * c.chunk);
      }
    }
  }
}

TEST_F(ThreadCount, SmallLoopsAndNestedLoopsStayOnTheCallingThread) {
  workers::set_thread_count(4);
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  // A grain of 6 over 10 items makes fewer than two chunks, so the body runs once, inline, over
  // the whole range.
  workers::parallel_for(10, 6, 1, [&](size_t begin, size_t end) {  // under two chunks
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_EQ(begin, 0u);
    EXPECT_EQ(end, 10u);
    ++calls;
  });
  EXPECT_EQ(calls, 1);
  // The flag must be off again once the loop has returned.
  EXPECT_FALSE(workers::in_parallel());

  std::atomic<int> inner_split{0};
  workers::parallel_for(64, 1, 1, [&](size_t, size_t) {
    EXPECT_TRUE(workers::in_parallel());
    const std::thread::id here = std::this_thread::get_id();
    // A loop started inside a parallel body must not split: it runs as one call, 0 to 1000, on the
    // same thread.
    workers::parallel_for(1000, 1, 1, [&](size_t begin, size_t end) {
      if (std::this_thread::get_id() != here || begin != 0 || end != 1000) inner_split++;
    });
  });
  EXPECT_EQ(inner_split.load(), 0);
}

TEST_F(ThreadCount, LoopsFromSeveralThreadsAtOnceAllComplete) {
  workers::set_thread_count(4);
  std::vector<std::thread> callers;
  std::atomic<long> sum{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        workers::parallel_for(256, 1, 1, [&](size_t begin, size_t end) {
          sum.fetch_add(static_cast<long>(end - begin));
        });
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // Four callers each run 200 loops of 256 items, so 204,800 items must be counted, with none lost
  // or repeated while the loops overlap.
  EXPECT_EQ(sum.load(), 4L * 200 * 256);
}

}  // namespace
