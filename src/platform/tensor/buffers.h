// Raw memory for tensor storage: 64-byte-aligned buffers, with large ones taken from the
// kernel in huge pages where it offers them, and large and small ones kept for reuse after
// release.
#pragma once

#include <cstddef>

namespace tensor::detail {

struct Buffer {
  void* data = nullptr;
  size_t capacity = 0;  // bytes actually reserved (>= the request)
  bool zero = false;    // true when the memory is known to hold zeros
  bool huge = false;    // mapped with transparent huge pages asked for
};

// Bytes a buffer for `bytes` bytes written whole takes when it is mapped on its own (the
// pool's size class), or 0 when it comes from the heap (a small one).
size_t mapped_bytes(size_t bytes);

// A buffer of at least `bytes` bytes, or {nullptr} when the memory cannot be had;
// `written_whole` when the caller writes all of it (see Storage::Writes). Thread-safe.
Buffer acquire_buffer(size_t bytes, bool written_whole);

// Gives back a buffer from acquire_buffer. Large buffers are kept (up to a bounded total,
// oldest dropped first) for later requests of the same size class, and small ones (up to a
// smaller bound) for later requests of the same rounded size. Thread-safe.
void release_buffer(const Buffer& buffer);

}  // namespace tensor::detail
