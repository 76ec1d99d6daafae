// The worker pool behind parallel_for: one loop at a time, published through one atomic
// cursor that the caller and the pool threads claim chunks from.
//
// The cursor packs the loop's epoch, its chunk count and the next unclaimed chunk, so a
// claim (a compare-and-swap on the cursor) can only succeed for the loop that is running:
// a thread that read an older loop's cursor fails its claim and looks again. A loop's
// parameters are written before its cursor is published and stay untouched until every
// chunk is claimed and finished, so a successful claim always runs with its own loop's body.
//
// A loop offers seats to as many pool threads as it may use. Any pool thread that sees the
// loop may take one (a compare-and-swap on the seat word, which carries the loop's epoch too),
// so every thread a wake-up reaches can help; a thread that finds the seats taken goes back to
// waiting without resetting its spin.
//
// Each pool thread sleeps on a futex word of its own, and the sleeping threads form a stack:
// a loop wakes the ones that fell asleep last, whose caches and processors are the warmest,
// and leaves the long sleepers alone. The stack takes no lock, so a loop never waits for a
// pool thread that the scheduler stopped on its way to sleep: threads push themselves, and
// only the thread running a loop (one at a time) pops.
//
// A chunk that throws ends the loop early: the first exception caught is kept, the chunks no
// thread has claimed yet are marked done without running, and the caller rethrows once every
// chunk that started has finished.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/workers/pool_probe.h"
#include "platform/workers/workers.h"

namespace workers {
namespace {

using Clock = std::chrono::steady_clock;

// How long a pool thread looks for the next loop before it sleeps, and how long the caller
// spins for the last chunks before it sleeps. Long enough to bridge the gaps between the
// loops of one computation, short enough that an idle pool costs nothing.
constexpr auto kSpin = std::chrono::microseconds(200);
// A thread whose spin was cut short by the scheduler (the machine has more runnable threads
// than processors) sleeps at once instead of spinning, for this long: its spinning would only
// take processor time from the threads that have work, this process's own included.
constexpr auto kQuietAfterPreemption = std::chrono::milliseconds(50);
// Between two looks at the clock a spinning thread pauses a microsecond or two. A gap this
// long means the scheduler gave its processor to another thread in between (for a time
// slice: a few milliseconds); interrupts and a virtual machine's host take shorter breaks
// (here mostly under 0.1 ms, a few a second up to 1 ms), which say nothing about the load.
constexpr auto kPreempted = std::chrono::milliseconds(1);
constexpr uint32_t kMaxChunks = (1u << 18) - 1;
constexpr uint64_t kEpochMask = (uint64_t{1} << 28) - 1;
constexpr uint32_t kMaxSeats = 0xffff;
constexpr uint64_t kNoEpoch = ~uint64_t{0};

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word, int count = 1) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

inline void cpu_relax() {
  __builtin_ia32_pause();
}

// Calls done() every few iterations until it returns true or `deadline` has passed; done()
// is asked at least once. Sets `interrupted` when two of its looks at the clock lie
// kPreempted or more apart: the thread was off its processor in between. A spin that ends at
// its first question never reads the clock; any other looks at it once more as it ends, so a
// break just before the end (the awaited loop often comes while the thread is away) counts.
template <class Done>
bool spin_until(Done done, Clock::time_point deadline, bool& interrupted) {
  if (done()) return true;
  auto last = Clock::now();
  const auto look = [&] {
    const auto now = Clock::now();
    if (now - last >= kPreempted) interrupted = true;
    last = now;
    return now;
  };
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (done()) {
        look();
        return true;
      }
      cpu_relax();
    }
    if (look() >= deadline) return done();
  }
}

// Cursor fields: epoch (28 bits) | chunk count (18 bits) | next chunk (18 bits).
struct Cursor {
  uint64_t bits;
  uint32_t next() const { return static_cast<uint32_t>(bits & kMaxChunks); }
  uint32_t count() const { return static_cast<uint32_t>((bits >> 18) & kMaxChunks); }
  uint64_t epoch() const { return bits >> 36; }
  bool has_work() const { return next() < count(); }
  // This cursor with every chunk claimed.
  Cursor exhausted() const { return Cursor{bits - next() + count()}; }
  static Cursor make(uint64_t epoch, uint32_t count) {
    return Cursor{(epoch << 36) | (uint64_t{count} << 18)};
  }
};

// Seat fields: epoch (28 bits, from bit 32) | seats offered (16 bits) | seats taken (16 bits).
struct Seats {
  uint64_t bits;
  uint64_t epoch() const { return bits >> 32; }
  uint32_t offered() const { return static_cast<uint32_t>((bits >> 16) & kMaxSeats); }
  uint32_t taken() const { return static_cast<uint32_t>(bits & kMaxSeats); }
  static Seats make(uint64_t epoch, uint32_t offered) {
    return Seats{(epoch << 32) | (uint64_t{std::min(offered, kMaxSeats)} << 16)};
  }
};

// Where a pool thread stands with the stack of sleepers.
enum SleeperState : uint32_t {
  kAwake,   // off the stack
  kAsleep,  // on the stack, asleep or about to be
  kUp,      // on the stack but awake: it found a loop to join after pushing itself
};

// A pool thread's entry on the stack of sleepers. It lives on its thread's stack, which
// outlives every use: pool threads never return.
struct alignas(64) Sleeper {
  std::atomic<uint32_t> state{kAwake};  // the thread sleeps on this word while it is kAsleep
  Sleeper* below = nullptr;  // the entry under it; the thread writes it only while off the stack
};

thread_local bool t_in_loop = false;

// Marks the calling thread as inside a loop for its lifetime, an exception's unwinding included.
class InLoop {
 public:
  InLoop() { t_in_loop = true; }
  ~InLoop() { t_in_loop = false; }
  InLoop(const InLoop&) = delete;
  InLoop& operator=(const InLoop&) = delete;
};

// Whether the calling thread may spin now: not while the machine is busy. Spins are bounded
// by kSpin; one that the scheduler interrupted marks the machine busy for a while. (The clock
// tells: asking the kernel for the thread's switch count would cost a system call on both
// sides of every spin, on the way into and out of every loop.)
class SpinPermit {
 public:
  // When a spin starting now must end.
  Clock::time_point deadline() const {
    const auto now = Clock::now();
    return now < quiet_until_ ? now : now + kSpin;
  }
  // spin_until, noting an interrupted spin.
  template <class Done>
  bool spin(Done done, Clock::time_point deadline) {
    bool interrupted = false;
    const bool found = spin_until(done, deadline, interrupted);
    if (interrupted) quiet_until_ = Clock::now() + kQuietAfterPreemption;
    return found;
  }

 private:
  Clock::time_point quiet_until_{};
};

// How a loop's items are cut: `head` chunks of `big` items first, then chunks of `small`
// (at most big) up to the end. Threads claim chunks in order, so the big ones go first and
// the loop ends on small ones: the threads that finish their last big chunk early take the
// small ones while the others finish theirs, and the loop's end waits on one small chunk at
// most instead of one big one.
struct ChunkPlan {
  size_t total, big, small;
  uint32_t head, count;
  size_t begin(uint32_t i) const { return i <= head ? i * big : head * big + (i - head) * small; }
  size_t end(uint32_t i) const { return std::min(total, begin(i + 1)); }
};

class Pool {
 public:
  // Runs the loop with up to `helpers` pool threads beside the caller, or returns false
  // (nothing run) when another thread holds the pool. Rethrows the first exception a chunk
  // threw, once no chunk runs any more.
  bool run(ChunkBody body, const ChunkPlan& plan, int helpers) {
    std::unique_lock lock(use_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    start_threads(helpers);
    helpers = std::min(helpers, started_.load(std::memory_order_relaxed));
    const uint64_t epoch = ++epoch_ & kEpochMask;
    body_.store(&body, std::memory_order_relaxed);
    total_.store(plan.total, std::memory_order_relaxed);
    big_.store(plan.big, std::memory_order_relaxed);
    small_.store(plan.small, std::memory_order_relaxed);
    head_.store(plan.head, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    caller_asleep_.store(0, std::memory_order_relaxed);
    failed_.store(false, std::memory_order_relaxed);
    seats_.store(Seats::make(epoch, static_cast<uint32_t>(helpers)).bits,
                 std::memory_order_relaxed);
    cursor_.store(Cursor::make(epoch, plan.count).bits, std::memory_order_seq_cst);
    wake_helpers(helpers);
    work(epoch);
    wait_done(plan.count);
    if (failed_.load(std::memory_order_relaxed))
      std::rethrow_exception(std::exchange(failure_, {}));
    return true;
  }

  int started() const { return started_.load(std::memory_order_relaxed); }
  int sleeping() const { return sleepers_.load(std::memory_order_seq_cst); }

 private:
  // Wakes as many sleeping threads as the loop has seats that the awake ones cannot fill,
  // the last to fall asleep first. Called after the loop's cursor is published.
  //
  // No loop goes without the helpers it counts on. A thread about to sleep (fall_asleep)
  // counts itself in sleepers_, puts itself on the stack, then reads the cursor; a loop
  // publishes its cursor, then reads sleepers_, then the stack's top; all seq_cst, so they
  // take place in one order. A thread whose count this read misses reads the cursor after its
  // publication and joins the loop. A thread whose count it sees is on the stack when a pop
  // below reads the top, or puts itself there after that read and so reads the cursor after
  // the publication and joins; a counted thread already woken by an earlier loop reads the
  // cursor once it runs. A counted thread left on the stack stays asleep on purpose: the loop
  // woke the threads it needs from above it. A thread leaves the count only once it runs
  // again (a woken thread still waiting for a processor counts as asleep, so the next loop
  // does not rely on it), and every thread not counted is awake and reads the cursor before
  // it sleeps again.
  //
  // Popping is safe without a lock: only this thread pops (the caller holds use_), and an
  // entry's `below` changes only while it is off the stack, so the top cannot come back to an
  // entry with another `below` between the read and the swap.
  void wake_helpers(int helpers) {
    const int asleep = sleepers_.load(std::memory_order_seq_cst);
    if (asleep <= 0) return;
    const int awake = started_.load(std::memory_order_relaxed) - asleep;
    for (int wanted = std::min(asleep, helpers - awake); wanted > 0;) {
      Sleeper* s = top_.load(std::memory_order_seq_cst);
      while (s != nullptr && !top_.compare_exchange_weak(s, s->below, std::memory_order_seq_cst)) {
      }
      if (s == nullptr) return;
      if (s->state.exchange(kAwake, std::memory_order_acq_rel) == kAsleep) {
        futex_wake(s->state);
        --wanted;
      }  // else kUp: that thread is awake and reads the cursor before it sleeps again
    }
  }

  // Puts the calling pool thread to sleep until a loop wakes it, unless joinable() finds a loop
  // after it has put itself on the stack (see wake_helpers for why no loop is missed). The
  // kernel puts the thread to sleep only while its state still reads kAsleep, and a waker
  // changes the state before it calls futex_wake, so a wake-up just before the wait is kept.
  template <class Joinable>
  void fall_asleep(Sleeper& me, const Joinable& joinable) {
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    uint32_t state = kUp;
    if (!me.state.compare_exchange_strong(state, kAsleep, std::memory_order_seq_cst)) {
      me.state.store(kAsleep, std::memory_order_relaxed);  // kAwake: off the stack, push
      me.below = top_.load(std::memory_order_relaxed);
      while (!top_.compare_exchange_weak(me.below, &me, std::memory_order_seq_cst)) {
      }
    }  // else still on the stack from an earlier push: asleep again where it stands
    if (joinable()) {
      state = kAsleep;
      me.state.compare_exchange_strong(state, kUp, std::memory_order_acq_rel);  // else woken
    } else {
      while (me.state.load(std::memory_order_acquire) == kAsleep) futex_wait(me.state, kAsleep);
    }
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }

  // Claims and runs chunks of loop `epoch` until none is left.
  void work(uint64_t epoch) {
    Cursor c{cursor_.load(std::memory_order_acquire)};
    while (c.epoch() == epoch && c.has_work()) {
      const ChunkBody* body = body_.load(std::memory_order_relaxed);
      const ChunkPlan plan{.total = total_.load(std::memory_order_relaxed),
                           .big = big_.load(std::memory_order_relaxed),
                           .small = small_.load(std::memory_order_relaxed),
                           .head = head_.load(std::memory_order_relaxed),
                           .count = c.count()};
      if (cursor_.compare_exchange_weak(c.bits, c.bits + 1, std::memory_order_acq_rel)) {
        const uint32_t i = c.next();
        const uint32_t ended = 1 + run_chunk(*body, plan.begin(i), plan.end(i), epoch);
        const uint32_t finished = done_.fetch_add(ended, std::memory_order_seq_cst) + ended;
        if (finished == c.count() && caller_asleep_.load(std::memory_order_seq_cst) != 0) {
          futex_wake(done_, 1);
        }
        c.bits = cursor_.load(std::memory_order_acquire);
      }
    }
  }

  // Runs one chunk. When it throws, keeps the first exception of the loop and returns how
  // many unclaimed chunks it cancelled.
  uint32_t run_chunk(const ChunkBody& body, size_t begin, size_t end, uint64_t epoch) {
    try {
      body(begin, end);
      return 0;
    } catch (...) {
      if (!failed_.exchange(true, std::memory_order_acq_rel)) failure_ = std::current_exception();
      return cancel(epoch);
    }
  }

  // Claims every chunk of loop `epoch` that no thread has claimed; returns how many.
  uint32_t cancel(uint64_t epoch) {
    Cursor c{cursor_.load(std::memory_order_acquire)};
    while (c.epoch() == epoch && c.has_work()) {
      if (cursor_.compare_exchange_weak(c.bits, c.exhausted().bits, std::memory_order_acq_rel)) {
        return c.count() - c.next();
      }
    }
    return 0;
  }

  void wait_done(uint32_t chunks) {
    auto finished = [&] { return done_.load(std::memory_order_acquire) == chunks; };
    thread_local SpinPermit permit;
    if (finished()) return;
    if (permit.spin(finished, permit.deadline())) return;
    caller_asleep_.store(1, std::memory_order_seq_cst);
    for (uint32_t d = done_.load(std::memory_order_seq_cst); d != chunks;
         d = done_.load(std::memory_order_seq_cst)) {
      futex_wait(done_, d);
    }
  }

  // Takes a seat in loop `epoch`; false when that loop is over or its seats are taken.
  bool take_seat(uint64_t epoch) {
    Seats s{seats_.load(std::memory_order_acquire)};
    while (s.epoch() == epoch && s.taken() < s.offered()) {
      if (seats_.compare_exchange_weak(s.bits, s.bits + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
  }

  void thread_main() {
    t_in_loop = true;
    Sleeper me;
    SpinPermit permit;
    uint64_t refused = kNoEpoch;  // a loop whose seats were all taken
    auto spin_end = permit.deadline();
    for (;;) {
      Cursor c{0};
      const auto joinable = [&] {
        c.bits = cursor_.load(std::memory_order_seq_cst);
        return c.has_work() && c.epoch() != refused;
      };
      if (!permit.spin(joinable, spin_end)) {
        fall_asleep(me, joinable);
        spin_end = permit.deadline();
      } else if (take_seat(c.epoch())) {
        work(c.epoch());
        spin_end = permit.deadline();
      } else {
        refused = c.epoch();  // keep the spin's deadline: a full loop is no reason to stay up
      }
    }
  }

  // Starts pool threads until there are `helpers` (or the system refuses more).
  void start_threads(int helpers) {
    while (started_.load(std::memory_order_relaxed) < helpers) {
      try {
        std::thread(&Pool::thread_main, this).detach();
      } catch (const std::system_error&) {
        break;  // run with the threads there are
      }
      started_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  std::mutex use_;
  uint64_t epoch_ = 0;           // under use_
  std::exception_ptr failure_;   // the current loop's first exception; see failed_
  std::atomic<int> started_{0};  // written under use_
  std::atomic<uint64_t> cursor_{0};
  std::atomic<uint64_t> seats_{0};
  std::atomic<const ChunkBody*> body_{nullptr};
  std::atomic<size_t> total_{0};
  std::atomic<size_t> big_{0};
  std::atomic<size_t> small_{0};
  std::atomic<uint32_t> head_{0};
  std::atomic<uint32_t> done_{0};           // chunks of the current loop finished or cancelled
  std::atomic<uint32_t> caller_asleep_{0};  // the caller sleeps on done_
  std::atomic<Sleeper*> top_{nullptr};      // the stack of sleepers: the last to fall asleep
  std::atomic<int> sleepers_{0};            // threads in fall_asleep (see wake_helpers)
  std::atomic<bool> failed_{false};         // set by the chunk whose exception failure_ holds
};

// Never destroyed: its threads live until the process ends.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

bool in_parallel() {
  return t_in_loop;
}

namespace {

// Chunks of equal size, `chunk` items each (the last one shorter).
ChunkPlan even_plan(size_t total, size_t chunk) {
  return {.total = total,
          .big = chunk,
          .small = chunk,
          .head = 0,
          .count = static_cast<uint32_t>((total + chunk - 1) / chunk)};
}

// The threads a loop of `total` items in chunks of at least `grain` uses, the caller included;
// below 2 the loop runs on the caller alone.
size_t loop_pieces(size_t total, size_t grain) {
  if (t_in_loop) return 1;
  return std::min<size_t>(static_cast<size_t>(thread_count()), total / grain);
}

// Runs the loop of `plan` with pieces - 1 helpers, or on the calling thread alone when
// another thread holds the pool.
void run_plan(ChunkBody body, const ChunkPlan& plan, size_t pieces) {
  const InLoop in_loop;
  if (!pool().run(body, plan, static_cast<int>(pieces) - 1)) body(0, plan.total);
}

}  // namespace

void parallel_for_chunks(size_t total, size_t min_per_chunk, size_t align, ChunkBody body,
                         size_t chunks_per_thread) {
  if (total == 0) return;
  const size_t grain = std::max<size_t>(min_per_chunk, 1);
  const size_t pieces = loop_pieces(total, grain);
  if (pieces < 2) {
    body(0, total);
    return;
  }
  align = std::max<size_t>(align, 1);
  const size_t wanted = std::min<size_t>(
      {total / grain, pieces * std::max<size_t>(chunks_per_thread, 1), size_t{kMaxChunks}});
  size_t chunk = (total + wanted - 1) / wanted;
  chunk = (chunk + align - 1) / align * align;
  run_plan(body, even_plan(total, chunk), pieces);
}

void parallel_for_tapered_chunks(size_t total, size_t chunk, size_t tail, ChunkBody body) {
  if (total == 0) return;
  chunk = std::max<size_t>(chunk, 1);
  const size_t pieces = loop_pieces(total, chunk);
  if (pieces < 2) {
    body(0, total);
    return;
  }
  chunk = std::max(chunk, (total + kMaxChunks - 1) / kMaxChunks);
  ChunkPlan plan = even_plan(total, chunk);
  // The last `pieces` chunks' worth of items, from a big chunk's boundary, in small chunks.
  const size_t head = total / chunk > pieces ? total / chunk - pieces : 0;
  const size_t small_count = (total - head * chunk + tail - 1) / std::max<size_t>(tail, 1);
  if (tail > 0 && tail < chunk && chunk % tail == 0 && head + small_count <= kMaxChunks) {
    plan = {.total = total,
            .big = chunk,
            .small = tail,
            .head = static_cast<uint32_t>(head),
            .count = static_cast<uint32_t>(head + small_count)};
  }
  run_plan(body, plan, pieces);
}

namespace probe {

int started_threads() {
  return pool().started();
}

int sleeping_threads() {
  return pool().sleeping();
}

}  // namespace probe
}  // namespace workers
