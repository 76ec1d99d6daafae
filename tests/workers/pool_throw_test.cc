// Loops whose bodies throw: the first exception reaches the caller once no chunk runs any
// more, unclaimed chunks are skipped, and the pool keeps working afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/workers/workers.h"

namespace {

// Bounds every wait on a Signal, so a loop that never brings a helper fails the test instead of
// hanging.
constexpr auto kGuard = std::chrono::seconds(20);

// Carries the begin index of the chunk that threw, so a test can tell which chunk's exception
// reached the caller.
struct Thrown {
  size_t begin;
};

class PoolThrow : public testing::Test {
 protected:
  // Sets the thread count back to 0 after each test, so every test starts from the same pool
  // setting.
  void TearDown() override { workers::set_thread_count(0); }
};

// A flag that chunks wait on, for at most the guard.
class Signal {
 public:
  void raise() {
    const std::lock_guard lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  // Returns false when the guard runs out before raise(); the predicate also covers a raise() that
  // happened before the wait began.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// Counts the chunks inside the body, an exception's unwinding included.
class Inside {
 public:
  // Because the count drops in the destructor, a chunk that leaves by an exception is counted out
  // during unwinding.
  explicit Inside(std::atomic<int>& count) : count_(count) { count_.fetch_add(1); }
  ~Inside() { count_.fetch_sub(1); }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  std::atomic<int>& count_;
};

// The sum reaches 10000 only if every index is covered exactly once, which shows the pool still
// runs whole loops after one threw; in_parallel must be false again on the caller.
void expect_pool_works() {
  std::atomic<size_t> sum{0};
  workers::parallel_for(10000, 1, 1, [&](size_t b, size_t e) { sum.fetch_add(e - b); });
  EXPECT_EQ(sum.load(), 10000u);
  EXPECT_FALSE(workers::in_parallel());
}

TEST_F(PoolThrow, EveryChunkThrowingEndsTheLoopAfterOneChunkPerThread) {
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    workers::set_thread_count(threads);
    std::mutex mutex;
    std::vector<size_t> begins;
    try {
      workers::parallel_for(
          4096, 1, 1,
          [&](size_t begin, size_t) {
            {
              const std::lock_guard lock(mutex);
              // The begin is recorded under the lock before throwing, so the caught exception's
              // begin must already be in the list.
              begins.push_back(begin);
            }
            throw Thrown{begin};
          },
          64);
      ADD_FAILURE() << "no exception";
    } catch (const Thrown& t) {
      EXPECT_NE(std::find(begins.begin(), begins.end(), t.begin), begins.end());
    }
    // A thread stops claiming once its chunk threw, so the rest of the loop was skipped.
    EXPECT_GE(begins.size(), 1u);
    EXPECT_LE(begins.size(), static_cast<size_t>(threads));
    expect_pool_works();
  }
}

TEST_F(PoolThrow, CallerRethrowsOnlyAfterRunningChunksFinish) {
  workers::set_thread_count(4);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> inside{0};
  std::atomic<int> finished{0};
  Signal helper_in, caller_throws;
  // Starts true so that only a timed-out wait can make it false.
  bool helper_came = true;
  try {
    workers::parallel_for(
        4, 1, 1,
        [&](size_t begin, size_t) {
          const Inside here(inside);
          // The caller's own chunk waits until a helper is inside the body, releases it and
          // throws, so the helper is still running when the exception starts.
          if (std::this_thread::get_id() == caller) {
            helper_came = helper_in.wait();
            caller_throws.raise();
            throw Thrown{begin};
          }
          // Helpers report that they are in, then wait until the caller's chunk has thrown before
          // sleeping and finishing.
          helper_in.raise();
          caller_throws.wait();
          // Still running well after the caller's chunk threw.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          finished.fetch_add(1);
        },
        1);
    ADD_FAILURE() << "no exception";
  } catch (const Thrown&) {
    // Zero means every chunk that had started, the sleeping helper included, left the body before
    // parallel_for rethrew.
    EXPECT_EQ(inside.load(), 0) << "a chunk still runs after the loop threw";
  }
  EXPECT_TRUE(helper_came);
  // At least one helper ran its chunk to the end, so the loop waited for it instead of abandoning
  // it.
  EXPECT_GE(finished.load(), 1);
  expect_pool_works();
}

TEST_F(PoolThrow, AnExceptionFromAPoolThreadReachesTheCaller) {
  workers::set_thread_count(2);
  const std::thread::id caller = std::this_thread::get_id();
  Signal helper_threw;
  bool helper_came = true;
  try {
    workers::parallel_for(
        2, 1, 1,
        [&](size_t, size_t) {
          // The caller's chunk returns normally, but only after the helper has thrown, so the only
          // exception in the loop comes from a pool thread.
          if (std::this_thread::get_id() == caller) {
            helper_came = helper_threw.wait();
            return;
          }
          helper_threw.raise();
          throw std::runtime_error("from a pool thread");
        },
        1);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "from a pool thread");
  }
  EXPECT_TRUE(helper_came);
  expect_pool_works();
}

TEST_F(PoolThrow, ANestedLoopThrowsThroughItsOuterLoop) {
  workers::set_thread_count(4);
  EXPECT_THROW(workers::parallel_for(64, 1, 1,
                                     [](size_t begin, size_t) {
                                       // Only the outer chunk with begin 0 runs an inner loop
                                       // whose chunks throw; the Thrown has to pass through the
                                       // inner parallel_for and then the outer one.
                                       workers::parallel_for(100, 1, 1, [&](size_t, size_t) {
                                         if (begin == 0) throw Thrown{begin};
                                       });
                                     }),
               Thrown);
  expect_pool_works();
}

}  // namespace
