// Helpers shared by the tensor library's own source files: building tensors from raw
// layouts, error texts, dimension checks and typed access to storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/tensor/tensor.h"

namespace tensor {

// The library's way into Tensor's private layout.
class TensorAccess {
 public:
  static Tensor make(std::shared_ptr<Storage> storage, Shape sizes, std::vector<size_t> strides,
                     size_t offset) {
    return Tensor(std::move(storage), std::move(sizes), std::move(strides), offset);
  }
};

namespace detail {

// An error of kind kTensor with the given text.
base::Error error(std::string text);

// Row-major strides of a shape, in elements.
std::vector<size_t> contiguous_strides(const Shape& shape);

// The element count of a shape, or an error naming `op` when it overflows size_t.
Result<size_t> checked_numel(const char* op, const Shape& shape);

// Dimension d (negative counts from the end) as an index below `rank`, or an error naming
// the operation and the shape.
Result<size_t> normalize_dim(const char* op, int64_t d, const Shape& shape);

// A new contiguous tensor of that shape (zero-filled when `zeroed`).
Result<Tensor> new_tensor(const char* op, DType dtype, const Shape& shape, bool zeroed);

// An error unless the tensor holds f32 values.
Result<void> require_f32(const char* op, const Tensor& t);

// Typed pointers to a tensor's first element (storage start + offset).
inline const float* f32_data(const Tensor& t) {
  return static_cast<const float*>(t.storage()->data()) + t.offset();
}
inline float* f32_data_mut(const Tensor& t) {
  return static_cast<float*>(t.storage()->data()) + t.offset();
}
inline const uint32_t* bits_data(const Tensor& t) {
  return static_cast<const uint32_t*>(t.storage()->data()) + t.offset();
}
inline uint32_t* bits_data_mut(const Tensor& t) {
  return static_cast<uint32_t*>(t.storage()->data()) + t.offset();
}

// Copies the elements of `src` into the (possibly strided) view `dst` of the same shape.
// Both element types are four bytes wide, so one copy serves f32 and u32.
void copy_into(const Tensor& src, const Tensor& dst);

}  // namespace detail
}  // namespace tensor
