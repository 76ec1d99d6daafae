// The buffer pool behind tensor storage. Freshly mapped memory costs a page fault per
// page on first touch (and the kernel zeroes it), which for the multi-megabyte weight and
// activation tensors of a layer costs more than the arithmetic on them (on a virtual
// machine a 4 KiB page's fault can take 10 us, while one 2 MiB huge page's fault replaces
// 512 of them for a few hundred). So large buffers are mapped 2 MiB-aligned, those written
// whole with transparent huge pages requested, rounded up to size classes (whole huge pages,
// see size_class), and kept after release for reuse. A few small buffers are kept too.
#include "platform/tensor/buffers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <list>
#include <mutex>

namespace tensor::detail {
namespace {

constexpr size_t kAlignment = 64;
constexpr size_t kLargeBytes = size_t{1} << 20;  // from here on: mapped and pooled
constexpr size_t kHugePage = size_t{2} << 20;

// Bytes kept for reuse, at most: enough for the activations and scratch tensors of a
// layer, which come and go at every step, while a process's resident memory still follows
// the tensors that are alive.
constexpr size_t kPoolLimit = size_t{32} << 20;

// The size class of a large request: for a buffer that is written whole, whole huge pages
// when that adds at most 1 MiB (one fault per 2 MiB on first touch, for at most half a huge
// page more of resident memory), else the next multiple of 1/8 of its power of two. A
// request of 1 MiB exactly (a power-of-two table, which often lives long) is not doubled,
// and a buffer that may be written only in part (room reserved ahead) keeps the tighter
// class: a huge page is resident as a whole from its first write.
size_t size_class(size_t bytes, bool written_whole) {
  const size_t whole = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (written_whole && bytes > kLargeBytes && whole - bytes <= kHugePage / 2) return whole;
  const size_t p = size_t{1} << (63 - __builtin_clzll(bytes));
  const size_t step = std::max(p / 8, size_t{64} << 10);
  return (bytes + step - 1) / step * step;
}

// A mapping of `capacity` bytes, 2 MiB-aligned, with huge pages asked for when `huge`.
void* map_large(size_t capacity, bool huge) {
  const size_t span = capacity + kHugePage;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto start = reinterpret_cast<uintptr_t>(raw);
  uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(raw, aligned - start);
  uintptr_t end = start + span, used_end = aligned + capacity;
  if (end > used_end) munmap(reinterpret_cast<void*>(used_end), end - used_end);
  auto* data = reinterpret_cast<void*>(aligned);
  if (huge) madvise(data, capacity, MADV_HUGEPAGE);
  return data;
}

class Pool {
 public:
  bool take(size_t capacity, bool huge, Buffer& out) {
    std::lock_guard lock(mutex_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {  // the most recent first
      if (it->capacity == capacity && it->huge == huge) {
        out = *it;
        out.zero = false;
        total_ -= capacity;
        kept_.erase(std::next(it).base());
        return true;
      }
    }
    return false;
  }

  void give(const Buffer& b) {
    std::list<Buffer> dropped;
    {
      std::lock_guard lock(mutex_);
      if (b.capacity > kPoolLimit) {
        dropped.push_back(b);
      } else {
        kept_.push_back(b);
        total_ += b.capacity;
        while (total_ > kPoolLimit) {
          total_ -= kept_.front().capacity;
          dropped.splice(dropped.end(), kept_, kept_.begin());
        }
      }
    }
    for (const Buffer& d : dropped) munmap(d.data, d.capacity);
  }

 private:
  std::mutex mutex_;
  std::list<Buffer> kept_;  // oldest first
  size_t total_ = 0;
};

// Small buffers up to this size are kept after release too, at most kSmallSlots of them
// and kSmallPoolLimit bytes in all: the same few sizes come and go at every step of a
// generation (a row of activations, a norm's weight), and the heap's aligned allocation
// and release of each costs more than the work on it.
constexpr size_t kSmallKept = size_t{256} << 10;
constexpr size_t kSmallPoolLimit = size_t{1} << 20;
constexpr size_t kSmallSlots = 64;

class SmallPool {
 public:
  bool take(size_t capacity, Buffer& out) {
    std::lock_guard lock(mutex_);
    for (size_t i = count_; i-- > 0;) {  // the most recent first
      if (kept_[i].capacity == capacity) {
        out = kept_[i];
        total_ -= capacity;
        std::copy(kept_.begin() + i + 1, kept_.begin() + count_, kept_.begin() + i);
        --count_;
        return true;
      }
    }
    return false;
  }

  void give(const Buffer& b) {
    std::array<void*, kSmallSlots + 1> dropped{};
    size_t drops = 0;
    {
      std::lock_guard lock(mutex_);
      while (count_ > 0 && (count_ == kSmallSlots || total_ + b.capacity > kSmallPoolLimit)) {
        dropped[drops++] = kept_[0].data;
        total_ -= kept_[0].capacity;
        std::copy(kept_.begin() + 1, kept_.begin() + count_, kept_.begin());
        --count_;
      }
      kept_[count_++] = b;
      total_ += b.capacity;
    }
    for (size_t i = 0; i < drops; ++i) std::free(dropped[i]);
  }

 private:
  std::mutex mutex_;
  std::array<Buffer, kSmallSlots> kept_{};  // oldest first
  size_t count_ = 0;
  size_t total_ = 0;
};

// Never destroyed: storage released during program exit may still return buffers to them.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}
SmallPool& small_pool() {
  static SmallPool* p = new SmallPool;
  return *p;
}

}  // namespace

size_t mapped_bytes(size_t bytes) {
  return bytes < kLargeBytes ? 0 : size_class(bytes, /*written_whole=*/true);
}

Buffer acquire_buffer(size_t bytes, bool written_whole) {
  if (bytes < kLargeBytes) {
    size_t rounded = std::max((bytes + kAlignment - 1) / kAlignment * kAlignment, kAlignment);
    Buffer b;
    if (rounded <= kSmallKept && small_pool().take(rounded, b)) return b;
    return Buffer{std::aligned_alloc(kAlignment, rounded), rounded, false};
  }
  // Huge pages only for a buffer written whole: one written in part would be resident whole.
  const size_t capacity = size_class(bytes, written_whole);
  const bool huge = written_whole && capacity >= kHugePage;
  Buffer b;
  if (pool().take(capacity, huge, b)) return b;
  return Buffer{map_large(capacity, huge), capacity, true, huge};
}

void release_buffer(const Buffer& buffer) {
  if (buffer.data == nullptr) return;
  if (buffer.capacity <= kSmallKept) {
    small_pool().give(buffer);
    return;
  }
  if (buffer.capacity < kLargeBytes) {
    std::free(buffer.data);
    return;
  }
  pool().give(buffer);
}

}  // namespace tensor::detail
