// Weight buffers: huge-page-backed anonymous mappings for large sizes (the mapping's RAII
// owner is the storage object itself).
#include "quant/weight_storage.h"

#include <sys/mman.h>

#include <cstdint>

namespace quant {
namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Below this a buffer takes few faults anyway and the allocator may reuse memory.
constexpr size_t kMappedBytes = size_t{4} << 20;

// Owns an anonymous mapping of `bytes` at `base` and unmaps it when the last tensor goes.
class MappedStorage final : public tensor::Storage {
 public:
  MappedStorage(size_t n, void* base, size_t bytes)
      : Storage(tensor::DType::kF32, n, base), bytes_(bytes) {}
  ~MappedStorage() override { ::munmap(data(), bytes_); }

 private:
  size_t bytes_;
};

}  // namespace

base::Result<std::shared_ptr<tensor::Storage>> allocate_weight_storage(size_t n) {
  if (n > SIZE_MAX / sizeof(float) - 2 * kHugePage || n * sizeof(float) < kMappedBytes) {
    return tensor::Storage::allocate(tensor::DType::kF32, n, /*zeroed=*/false);
  }
  const size_t bytes = (n * sizeof(float) + kHugePage - 1) / kHugePage * kHugePage;
  // Map one huge page more, then trim so that the buffer starts on a 2 MiB boundary.
  const size_t padded = bytes + kHugePage;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return base::fail(base::Error::last_os());
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned != start) ::munmap(raw, aligned - start);
  if (const size_t tail = start + padded - (aligned + bytes); tail != 0) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  }
  void* base = reinterpret_cast<void*>(aligned);
  ::madvise(base, bytes, MADV_HUGEPAGE);  // a hint: without it the buffer still works
  auto* storage = new (std::nothrow) MappedStorage(n, base, bytes);
  if (storage == nullptr) {
    ::munmap(base, bytes);
    return base::fail_message("out of memory allocating a weight storage record");
  }
  return std::shared_ptr<tensor::Storage>(storage);
}

}  // namespace quant
