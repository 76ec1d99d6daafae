// Storage: the owned, 64-byte-aligned buffers that tensors share.
#include <fmt/format.h>

#include <cstring>
#include <new>

#include "platform/tensor/buffers.h"
#include "platform/tensor/internal.h"
#include "platform/workers/workers.h"
#include "platform/tensor/tensor.h"

namespace tensor {
namespace {

// OwnedStorage ties the buffer to the Storage record: its destructor releases the buffer, so the
// memory is returned when the last shared_ptr owner goes away.
class OwnedStorage final : public Storage {
 public:
  OwnedStorage(DType dtype, size_t n, const detail::Buffer& buffer)
      : Storage(dtype, n, buffer.data), buffer_(buffer) {}
  ~OwnedStorage() override { detail::release_buffer(buffer_); }

 private:
  detail::Buffer buffer_;
};

}  // namespace

Storage::~Storage() = default;

size_t Storage::mapped_bytes(size_t bytes) {
  return detail::mapped_bytes(bytes);
}

Result<std::shared_ptr<Storage>> Storage::allocate(DType dtype, size_t n, bool zeroed,
                                                   Writes writes) {
  size_t bytes = 0;
  // A byte count that wraps, or one above 2^48 bytes, is refused as an error; for example, n =
  // 2^46 gives exactly 2^48 bytes and is still accepted.
  if (__builtin_mul_overflow(n, sizeof(float), &bytes) || bytes > (size_t{1} << 48))
    return base::fail(
        detail::error(fmt::format("cannot allocate {} {} elements", n, dtype_name(dtype))));
  detail::Buffer buffer = detail::acquire_buffer(bytes, writes == Writes::kWhole);
  if (buffer.data == nullptr)
    return base::fail(detail::error(fmt::format(
        "out of memory allocating {} {} elements ({} bytes)", n, dtype_name(dtype), bytes)));
  // A buffer that is already zero skips the memset; any other buffer is cleared across the workers
  // in chunks of at least 2^22 bytes.
  if (zeroed && !buffer.zero) {
    workers::parallel_for(bytes, size_t{1} << 22, 64, [&](size_t b, size_t e) {
      std::memset(static_cast<char*>(buffer.data) + b, 0, e - b);
    });
  }
  // A failed nothrow new still ends in a Result; the buffer is released here because no
  // OwnedStorage owns it yet.
  auto* storage = new (std::nothrow) OwnedStorage(dtype, n, buffer);
  if (storage == nullptr) {
    detail::release_buffer(buffer);
    return base::fail(detail::error("out of memory allocating a storage record"));
  }
  return std::shared_ptr<Storage>(storage);
}

}  // namespace tensor
