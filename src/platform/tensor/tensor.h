// n-dimensional f32/u32 tensors on the CPU: shared storage, strided views, and the
// arithmetic a decoder-only transformer needs (matrix products through OpenBLAS).
//
// Contracts:
// - A Tensor is a cheap handle: copying it shares the storage. Views (reshape of contiguous
//   data, narrow, transpose, squeeze, unsqueeze, broadcast_as) share storage and copy nothing.
//   Every other operation returns a new tensor; no operation modifies its operands.
// - Every fallible operation returns base::Result<Tensor>; its error (kind kTensor) names the
//   operation and the shapes or dimensions involved. Nothing throws; nothing aborts on bad
//   arguments.
// - Dimension arguments are int64_t: 0..rank-1, or negative counting from the end (-1 is
//   the last dimension). Out of range is an error.
// - Tensors may be used from several threads at once for reading; operations may spread
//   their work over the library's worker threads internally and return when it is done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace tensor {

using base::Result;

enum class DType : uint8_t { kF32, kU32 };
const char* dtype_name(DType dtype);

// Sizes, outermost dimension first (row-major).
using Shape = std::vector<size_t>;
std::string shape_string(const Shape& shape);  // "[2, 3, 4]"

// Where tensors live. The library computes on the CPU only.
class Device {
 public:
  static Device cpu() { return Device(); }
  // Always fails: the library offers no GPU devices. The error text says so and names
  // the ordinal.
  static Result<Device> cuda(size_t ordinal);
  bool is_cpu() const { return true; }
  bool operator==(const Device&) const = default;
};

// Flat, 64-byte-aligned memory of one element type that tensors share. Today the only
// kind is an owned buffer; other kinds (for example decoded on demand) can be added
// behind this interface.
class Storage {
 public:
  // How much of a new buffer its user writes: all of it, or perhaps only a part (room
  // reserved ahead of a growing tensor). A large buffer written whole may be rounded up to
  // whole huge pages, each resident as a whole from its first write.
  enum class Writes { kWhole, kPart };
  // A new buffer of n elements, zero-filled when `zeroed`. Fails (no crash) when the
  // memory cannot be had.
  static Result<std::shared_ptr<Storage>> allocate(DType dtype, size_t n, bool zeroed,
                                                   Writes writes = Writes::kWhole);
  // The bytes allocate() maps for a buffer of `bytes` bytes written whole (its size class),
  // or 0 when such a buffer comes from the heap instead (a small one). For memory estimates.
  static size_t mapped_bytes(size_t bytes);
  virtual ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  DType dtype() const { return dtype_; }
  size_t size() const { return size_; }
  void* data() { return data_; }
  const void* data() const { return data_; }

 protected:
  Storage(DType dtype, size_t size, void* data) : dtype_(dtype), size_(size), data_(data) {}

 private:
  DType dtype_;
  size_t size_;
  void* data_;
};

class Tensor {
 public:
  // ---- Construction (contiguous, row-major) ----
  // Errors when data.size() differs from the shape's element count.
  static Result<Tensor> from_f32(std::vector<float> data, Shape shape, Device device = Device::cpu());
  static Result<Tensor> from_u32(std::vector<uint32_t> data, Shape shape,
                                 Device device = Device::cpu());
  // A tensor over the first numel(shape) elements of `storage` (no copy). Errors when the
  // storage is smaller than the shape needs.
  static Result<Tensor> from_storage(std::shared_ptr<Storage> storage, Shape shape,
                                     Device device = Device::cpu());
  static Result<Tensor> zeros(Shape shape, DType dtype = DType::kF32, Device device = Device::cpu());
  static Result<Tensor> ones(Shape shape, DType dtype = DType::kF32, Device device = Device::cpu());
  // The n x n identity matrix.
  static Result<Tensor> eye(size_t n, DType dtype = DType::kF32, Device device = Device::cpu());
  // The n x n matrix with ones where column >= row, zeros below the diagonal.
  static Result<Tensor> triu_ones(size_t n, DType dtype = DType::kF32,
                                  Device device = Device::cpu());

  // ---- Shape access ----
  size_t rank() const { return sizes_.size(); }
  const Shape& sizes() const { return sizes_; }
  const std::vector<size_t>& strides() const { return strides_; }  // in elements
  size_t offset() const { return offset_; }                         // in elements
  size_t numel() const;
  DType dtype() const;
  Device device() const { return Device::cpu(); }
  bool is_contiguous() const;
  Result<size_t> dim(int64_t d) const;
  // The sizes of a tensor of exactly that rank; an error for any other rank.
  Result<std::array<size_t, 2>> dims2() const;
  Result<std::array<size_t, 3>> dims3() const;
  Result<std::array<size_t, 4>> dims4() const;
  const std::shared_ptr<Storage>& storage() const { return storage_; }

  // ---- Layout ----
  // Same element count required. A view when contiguous, else a contiguous copy reshaped.
  Result<Tensor> reshape(Shape shape) const;
  // Elements start..start+len-1 of dimension d (a view). Errors past the end, naming the
  // dimension, start, length and the dimension's size.
  Result<Tensor> narrow(int64_t d, size_t start, size_t len) const;
  Result<Tensor> transpose(int64_t d0, int64_t d1) const;  // a view
  Result<Tensor> t() const;                                 // the last two dimensions
  Result<Tensor> squeeze(int64_t d) const;   // d must have size 1
  Result<Tensor> unsqueeze(int64_t d) const; // d in 0..rank (negative: -1 appends)
  Result<Tensor> flatten_all() const;        // to one dimension
  // The same tensor when already contiguous, else a contiguous copy.
  Result<Tensor> contiguous() const;
  // A broadcast view: right-aligned, each size equal or 1 (stride 0 for repeated axes).
  Result<Tensor> broadcast_as(const Shape& shape) const;
  // Tiles the tensor reps[i] times along dimension i (reps has rank() entries).
  Result<Tensor> repeat(const Shape& reps) const;
  // Concatenation along dimension d; all other sizes and the element types must agree.
  static Result<Tensor> cat(std::span<const Tensor> parts, int64_t d);

  // ---- Element-wise (f32; equal shapes, else a shape error) ----
  Result<Tensor> add(const Tensor& other) const;
  Result<Tensor> sub(const Tensor& other) const;
  Result<Tensor> mul(const Tensor& other) const;
  Result<Tensor> div(const Tensor& other) const;
  // Right-aligned broadcasting of both operands to a common shape.
  Result<Tensor> broadcast_add(const Tensor& other) const;
  Result<Tensor> broadcast_sub(const Tensor& other) const;
  Result<Tensor> broadcast_mul(const Tensor& other) const;
  Result<Tensor> broadcast_div(const Tensor& other) const;
  Result<Tensor> neg() const;
  Result<Tensor> sqr() const;
  Result<Tensor> sqrt() const;
  Result<Tensor> exp() const;
  Result<Tensor> sin() const;
  Result<Tensor> cos() const;
  Result<Tensor> sigmoid() const;  // 1 / (1 + e^-v)
  // v * mul + add; on f32 tensors both are converted to f32 first.
  Result<Tensor> affine(double mul, double add) const;
  // The same tensor when the type already matches.
  Result<Tensor> to_dtype(DType dtype) const;

  // ---- Reductions (f32, accumulated in f32) ----
  // Each reduced line is folded one value after the other in index order, starting from
  // its first value, so results do not depend on the thread count. Mean is that sum
  // divided by the count in f32; max and mean of an empty dimension are errors.
  Result<Tensor> sum_keepdim(int64_t d) const;
  Result<Tensor> max_keepdim(int64_t d) const;
  Result<Tensor> mean_keepdim(int64_t d) const;
  // Over the last dimension, which is removed; u32 indices, the lowest among equal maxima.
  Result<Tensor> argmax_last() const;
  // Numerically stable softmax over the last dimension.
  Result<Tensor> softmax_last() const;

  // ---- Products and lookups ----
  // Matrix product over the last two dimensions; both operands of the same rank (>= 2) with
  // equal leading (batch) dimensions; else a shape-mismatch error.
  Result<Tensor> matmul(const Tensor& rhs) const;
  // Rows of this 2-D matrix chosen by a 1-D u32 id tensor: (ids, columns). An id past the
  // last row is an error.
  Result<Tensor> embedding(const Tensor& ids) const;

  // ---- Devices and values ----
  // The same tensor for the CPU.
  Result<Tensor> to_device(Device device) const;
  // All values in row-major order, whatever the layout.
  Result<std::vector<float>> to_vec_f32() const;
  Result<std::vector<uint32_t>> to_vec_u32() const;
  // The value of a single-element tensor (any rank).
  Result<float> to_scalar_f32() const;
  Result<uint32_t> to_scalar_u32() const;

 private:
  Tensor(std::shared_ptr<Storage> storage, Shape sizes, std::vector<size_t> strides, size_t offset)
      : storage_(std::move(storage)),
        sizes_(std::move(sizes)),
        strides_(std::move(strides)),
        offset_(offset) {}
  friend class TensorAccess;  // the library's own kernels

  std::shared_ptr<Storage> storage_;
  Shape sizes_;
  std::vector<size_t> strides_;
  size_t offset_ = 0;
};

}  // namespace tensor
