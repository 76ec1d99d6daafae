// Tensor basics: devices, storage, construction, shape access and reading values out.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/tensor/internal.h"
#include "platform/tensor/tensor.h"

namespace tensor {
const char* dtype_name(DType dtype) {
  switch (dtype) {
    case DType::kF32:
      return "f32";
    case DType::kU32:
      return "u32";
  }
  return "?";
}

std::string shape_string(const Shape& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

Result<Device> Device::cuda(size_t ordinal) {
  return base::fail(detail::error(
      fmt::format("no CUDA device {}: this build computes on the CPU only", ordinal)));
}

namespace detail {

base::Error error(std::string text) {
  return base::Error::of(base::ErrorKind::kTensor, std::move(text));
}

// Fills from the last dimension inward, each stride being the product of the sizes to its right:
// {2, 3, 4} gives {12, 4, 1}. A zero size zeroes every stride to its left, so {2, 0, 3} gives {0,
// 3, 1}.
std::vector<size_t> contiguous_strides(const Shape& shape) {
  std::vector<size_t> strides(shape.size());
  size_t s = 1;
  for (size_t d = shape.size(); d-- > 0;) {
    strides[d] = s;
    s *= shape[d];
  }
  return strides;
}

// The empty shape counts one element and any zero size gives zero; the product is checked at each
// step, so {huge, huge, 0} still fails.
Result<size_t> checked_numel(const char* op, const Shape& shape) {
  size_t n = 1;
  for (size_t s : shape) {
    if (__builtin_mul_overflow(n, s, &n))
      return base::fail(
          error(fmt::format("{}: shape {} has too many elements", op, shape_string(shape))));
  }
  return n;
}

Result<size_t> normalize_dim(const char* op, int64_t d, const Shape& shape) {
  const auto rank = static_cast<int64_t>(shape.size());
  // Negative d counts from the end: with rank 3, -1 becomes 2, while -4 and 3 both fail; a rank-0
  // shape rejects every d.
  int64_t i = d < 0 ? d + rank : d;
  if (i < 0 || i >= rank)
    return base::fail(error(fmt::format("{}: dimension {} out of range for shape {} of rank {}", op,
                                        d, shape_string(shape), rank)));
  return static_cast<size_t>(i);
}

Result<Tensor> new_tensor(const char* op, DType dtype, const Shape& shape, bool zeroed) {
  // The count is checked before allocating, so an overflowing shape fails without asking for
  // memory.
  TRY_ASSIGN(size_t n, checked_numel(op, shape));
  auto storage = Storage::allocate(dtype, n, zeroed);
  if (!storage) return base::fail(error(fmt::format("{}: {}", op, storage.error().message())));
  // Every fresh tensor has row-major strides and offset 0, which the raw-pointer writers in this
  // file rely on.
  return TensorAccess::make(std::move(*storage), shape, contiguous_strides(shape), 0);
}

Result<void> require_f32(const char* op, const Tensor& t) {
  if (t.dtype() != DType::kF32)
    return base::fail(error(fmt::format("{}: expected an f32 tensor, got {} of shape {}", op,
                                        dtype_name(t.dtype()), shape_string(t.sizes()))));
  return {};
}

}  // namespace detail

namespace {

template <class T>
Result<Tensor> from_vector(const char* op, DType dtype, std::vector<T> data, Shape shape) {
  TRY_ASSIGN(size_t n, detail::checked_numel(op, shape));
  // The values must fill the shape exactly: six values fit {2, 3} or {6} but not {4}.
  if (data.size() != n)
    return base::fail(detail::error(fmt::format("{}: {} values do not fill shape {} ({} elements)",
                                                op, data.size(), shape_string(shape), n)));
  TRY_ASSIGN(Tensor t, detail::new_tensor(op, dtype, shape, false));
  // The copy is skipped when n is 0, as an empty vector's data pointer may be null.
  if (n != 0) std::memcpy(t.storage()->data(), data.data(), n * sizeof(T));
  return t;
}

// A square matrix with one where keep(row, column) holds, zero elsewhere.
template <class Keep>
Result<Tensor> square_mask(const char* op, size_t n, DType dtype, Keep keep) {
  // The strides for {n, n} are {n, 1}, which is why out[r * n + c] addresses element (r, c).
  TRY_ASSIGN(Tensor t, detail::new_tensor(op, dtype, Shape{n, n}, false));
  const uint32_t one = dtype == DType::kF32 ? 0x3f800000u : 1u;  // the bits of 1.0f or 1
  uint32_t* out = detail::bits_data_mut(t);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c < n; ++c) out[r * n + c] = keep(r, c) ? one : 0u;
  return t;
}

}  // namespace

Result<Tensor> Tensor::from_f32(std::vector<float> data, Shape shape, Device) {
  return from_vector("from_f32", DType::kF32, std::move(data), std::move(shape));
}

Result<Tensor> Tensor::from_u32(std::vector<uint32_t> data, Shape shape, Device) {
  return from_vector("from_u32", DType::kU32, std::move(data), std::move(shape));
}

Result<Tensor> Tensor::from_storage(std::shared_ptr<Storage> storage, Shape shape, Device) {
  // A null storage is rejected; storage larger than the shape needs is accepted, the tensor
  // viewing its first n elements from offset 0 and taking its dtype from that storage.
  if (!storage) return base::fail(detail::error("from_storage: no storage"));
  TRY_ASSIGN(size_t n, detail::checked_numel("from_storage", shape));
  if (storage->size() < n)
    return base::fail(
        detail::error(fmt::format("from_storage: shape {} needs {} elements, storage holds {}",
                                  shape_string(shape), n, storage->size())));
  auto strides = detail::contiguous_strides(shape);
  return TensorAccess::make(std::move(storage), std::move(shape), std::move(strides), 0);
}

Result<Tensor> Tensor::zeros(Shape shape, DType dtype, Device) {
  return detail::new_tensor("zeros", dtype, shape, true);
}

Result<Tensor> Tensor::ones(Shape shape, DType dtype, Device) {
  TRY_ASSIGN(Tensor t, detail::new_tensor("ones", dtype, shape, false));
  // The same bit patterns square_mask writes for one; the fill covers numel elements because the
  // new tensor is contiguous from offset 0.
  const uint32_t one = dtype == DType::kF32 ? 0x3f800000u : 1u;
  uint32_t* out = detail::bits_data_mut(t);
  std::fill(out, out + t.numel(), one);
  return t;
}

Result<Tensor> Tensor::eye(size_t n, DType dtype, Device) {
  return square_mask("eye", n, dtype, [](size_t r, size_t c) { return r == c; });
}

Result<Tensor> Tensor::triu_ones(size_t n, DType dtype, Device) {
  // Keeps the diagonal and above: triu_ones(3) has six ones, three in row 0, two in row 1, one in
  // row 2.
  return square_mask("triu_ones", n, dtype, [](size_t r, size_t c) { return c >= r; });
}

size_t Tensor::numel() const {
  // An empty shape gives 1 and any zero size gives 0.
  size_t n = 1;
  for (size_t s : sizes_) n *= s;
  return n;
}

DType Tensor::dtype() const {
  // A tensor without storage reports f32.
  return storage_ ? storage_->dtype() : DType::kF32;
}

bool Tensor::is_contiguous() const {
  // expected is the stride dimension d needs, the product of the sizes to its right. Size-1
  // dimensions are never stepped, so their stride is ignored, and a zero size means no elements at
  // all. Sizes {3, 2} with strides {1, 3} fail at the last dimension. The offset is not
  // considered.
  size_t expected = 1;
  for (size_t d = sizes_.size(); d-- > 0;) {
    if (sizes_[d] == 0) return true;
    if (sizes_[d] != 1 && strides_[d] != expected) return false;
    expected *= sizes_[d];
  }
  return true;
}

Result<size_t> Tensor::dim(int64_t d) const {
  TRY_ASSIGN(size_t i, detail::normalize_dim("dim", d, sizes_));
  return sizes_[i];
}

namespace {
template <size_t R>
Result<std::array<size_t, R>> dims_of(const Shape& sizes) {
  // The rank must equal R exactly: dims2 on {2, 3, 4} fails rather than dropping a dimension.
  if (sizes.size() != R)
    return base::fail(detail::error(fmt::format(
        "dims{}: expected a tensor of rank {}, got shape {}", R, R, shape_string(sizes))));
  std::array<size_t, R> out{};
  std::copy(sizes.begin(), sizes.end(), out.begin());
  return out;
}
}  // namespace

Result<std::array<size_t, 2>> Tensor::dims2() const {
  return dims_of<2>(sizes_);
}
Result<std::array<size_t, 3>> Tensor::dims3() const {
  return dims_of<3>(sizes_);
}
Result<std::array<size_t, 4>> Tensor::dims4() const {
  return dims_of<4>(sizes_);
}

Result<Tensor> Tensor::to_device(Device) const {
  return *this;
}

namespace {

template <class T>
Result<std::vector<T>> values(const char* op, const Tensor& t, DType want) {
  // No conversion happens here, so a u32 tensor read with to_vec_f32 fails.
  if (t.dtype() != want)
    return base::fail(detail::error(fmt::format("{}: tensor of shape {} holds {}, not {}", op,
                                                shape_string(t.sizes()), dtype_name(t.dtype()),
                                                dtype_name(want))));
  std::vector<T> out(t.numel());
  // An empty tensor returns before its storage is touched.
  if (out.empty()) return out;
  // A contiguous view is one run from its offset, so a single memcpy reads it; any other layout is
  // first copied into a contiguous tensor.
  if (t.is_contiguous()) {
    std::memcpy(out.data(), detail::bits_data(t), out.size() * sizeof(T));
  } else {
    TRY_ASSIGN(Tensor c, t.contiguous());
    std::memcpy(out.data(), detail::bits_data(c), out.size() * sizeof(T));
  }
  return out;
}

template <class T>
Result<T> scalar(const char* op, const Tensor& t, DType want) {
  // Exactly one element whatever the rank: {}, {1} and {1, 1} all pass, so v[0] exists below.
  if (t.numel() != 1)
    return base::fail(detail::error(
        fmt::format("{}: expected a single element, got shape {}", op, shape_string(t.sizes()))));
  TRY_ASSIGN(std::vector<T> v, values<T>(op, t, want));
  return v[0];
}

}  // namespace

Result<std::vector<float>> Tensor::to_vec_f32() const {
  return values<float>("to_vec_f32", *this, DType::kF32);
}
Result<std::vector<uint32_t>> Tensor::to_vec_u32() const {
  return values<uint32_t>("to_vec_u32", *this, DType::kU32);
}
Result<float> Tensor::to_scalar_f32() const {
  return scalar<float>("to_scalar_f32", *this, DType::kF32);
}
Result<uint32_t> Tensor::to_scalar_u32() const {
  return scalar<uint32_t>("to_scalar_u32", *this, DType::kU32);
}

}  // namespace tensor
