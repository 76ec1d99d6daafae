// Which pool threads a loop reaches after the pool has slept: every loop gets the helpers it
// may use, and no more. No timing is asserted: chunks wait for each other, and a generous
// guard turns a loop that never gets its helpers into a failure rather than a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/workers/pool_probe.h"
#include "platform/workers/workers.h"

namespace {

constexpr auto kGuard = std::chrono::seconds(20);

class PoolWake : public testing::Test {
 protected:
  void SetUp() override {
    workers::set_thread_count(8);  // start at least seven pool threads
    workers::parallel_for(64, 1, 1, [](size_t, size_t) {});
    ASSERT_GE(workers::probe::started_threads(), 7);
  }
  void TearDown() override { workers::set_thread_count(0); }
};

// Waits until every pool thread sleeps; false when one is still up after the guard.
bool pool_sleeps() {
  const auto give_up = std::chrono::steady_clock::now() + kGuard;
  while (workers::probe::sleeping_threads() != workers::probe::started_threads()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Chunks that each wait until `size` of them run at once, on as many threads.
class Meeting {
 public:
  explicit Meeting(int size) : size_(size) {}
  void arrive() {
    std::unique_lock lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    ++inside_;
    met_ = met_ || inside_ >= size_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, kGuard, [&] { return met_ || gave_up_; })) {
      gave_up_ = true;
      changed_.notify_all();
    }
    --inside_;
  }
  bool met() const { return met_; }
  size_t threads() const { return threads_.size(); }

 private:
  const int size_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::thread::id> threads_;
  int inside_ = 0;
  bool met_ = false;
  bool gave_up_ = false;  // one chunk waited out the guard: the others stop waiting
};

TEST_F(PoolWake, LoopsAfterASleepGetEveryHelperTheyMayUse) {
  struct Case {
    int threads, chunks;
  };
  // Two chunks at eight threads is the case where a wake-up used to reach a thread that
  // could not help; the others wake some, most or all of the sleeping threads.
  const Case cases[] = {{2, 2}, {8, 2}, {3, 3}, {8, 5}, {8, 8}};
  for (const Case& c : cases) {
    workers::set_thread_count(c.threads);
    for (int trial = 0; trial < 8; ++trial) {
      SCOPED_TRACE(testing::Message()
                   << c.threads << " threads, " << c.chunks << " chunks, trial " << trial);
      ASSERT_TRUE(pool_sleeps());
      Meeting meeting(c.chunks);
      workers::parallel_for(
          static_cast<size_t>(c.chunks), 1, 1, [&](size_t, size_t) { meeting.arrive(); }, 1);
      ASSERT_TRUE(meeting.met());
      EXPECT_EQ(meeting.threads(), static_cast<size_t>(c.chunks));
    }
  }
}

// Loops started while the pool threads are falling asleep, after pauses around the length of
// their spin (busy pauses, which end when asked): every loop still gets every helper it may
// use, whichever threads are on their way to sleep, asleep or awake when it starts.
TEST_F(PoolWake, LoopsStartedAsThreadsFallAsleepGetEveryHelper) {
  const int chunk_counts[] = {2, 5, 8};
  for (int round = 0; round < 1000; ++round) {
    const int chunks = chunk_counts[round % 3];
    SCOPED_TRACE(testing::Message() << chunks << " chunks, round " << round);
    const auto resume =
        std::chrono::steady_clock::now() + std::chrono::microseconds(150 + round % 100);
    while (std::chrono::steady_clock::now() < resume) {
    }
    Meeting meeting(chunks);
    workers::parallel_for(
        static_cast<size_t>(chunks), 1, 1, [&](size_t, size_t) { meeting.arrive(); }, 1);
    ASSERT_TRUE(meeting.met());
  }
}

TEST_F(PoolWake, LoopsUseNoMoreThreadsThanTheCount) {
  for (int threads : {2, 3, 5}) {
    workers::set_thread_count(threads);
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(testing::Message() << threads << " threads, trial " << trial);
      Meeting meeting(threads);  // the first chunks hold every thread the loop may use
      std::mutex mutex;
      std::set<std::thread::id> ran;
      workers::parallel_for(
          static_cast<size_t>(threads) * 16, 1, 1,
          [&](size_t begin, size_t) {
            if (begin < static_cast<size_t>(threads)) meeting.arrive();
            const std::lock_guard lock(mutex);
            ran.insert(std::this_thread::get_id());
          },
          16);
      ASSERT_TRUE(meeting.met());
      EXPECT_LE(ran.size(), static_cast<size_t>(threads));
    }
  }
}

}  // namespace
