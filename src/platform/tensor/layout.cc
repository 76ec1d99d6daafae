// Layout operations: views that share storage (reshape of contiguous data, narrow,
// transpose, squeeze, unsqueeze, broadcast) and the copies behind contiguous, repeat, cat.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/tensor/internal.h"
#include "platform/tensor/strided.h"
#include "platform/tensor/tensor.h"

namespace tensor {

namespace detail {
namespace {

constexpr size_t kCopyGrain = size_t{1} << 16;  // elements per thread, at least
// Tile side in elements: a tile row of 32 four-byte values spans 128 bytes.
constexpr size_t kTile = 32;

// A copy whose destination steps by 1 along the innermost dimension while the source
// steps by 1 along another one j is a transpose: it is done in kTile x kTile tiles, so that
// reads and writes both use whole cache lines. False when the plan is not of that kind.
bool copy_transposed(const StridedPlan<2>& plan, uint32_t* out, const uint32_t* in) {
  const size_t rank = plan.sizes.size();
  // Only when the destination's innermost run is unit-stride and the source's steps past single
  // elements; otherwise the caller's run loops handle the copy.
  if (rank < 2 || plan.inner_stride(0) != 1 || plan.inner_stride(1) <= 1) return false;
  size_t j = rank;
  // j becomes the last outer dimension along which the source steps by 1; if none does, the copy
  // is not a transpose.
  for (size_t d = 0; d + 1 < rank; ++d)
    if (plan.strides[1][d] == 1) j = d;
  if (j == rank) return false;
  // Element (r, c) of a slab goes to out[bo + r * out_row + c] from in[bi + r + c * in_col]: with
  // out_row 2 and in_col 3, (1, 1) goes to out[3] from in[4].
  const size_t rows = plan.sizes[j], cols = plan.inner();
  const size_t out_row = plan.strides[0][j], in_col = plan.inner_stride(1);
  std::vector<size_t> others;
  size_t count = 1;
  for (size_t d = 0; d + 1 < rank; ++d) {
    if (d == j) continue;
    others.push_back(d);
    count *= plan.sizes[d];
  }
  const size_t row_tiles = (rows + kTile - 1) / kTile;
  // Grain counts tasks of kTile * cols elements, at least 1: with cols 64 each thread takes at
  // least 32 tasks.
  const size_t grain = std::max<size_t>(1, kCopyGrain / (kTile * cols));
  workers::parallel_for(count * row_tiles, grain, 1, [&](size_t begin, size_t end) {
    for (size_t t = begin; t < end; ++t) {
      // Task t is tile row t % row_tiles of slab t / row_tiles; the slab index is decoded over the
      // other dimensions, last one fastest, into base offsets for both sides.
      size_t rest = t / row_tiles, bo = 0, bi = 0;
      for (size_t k = others.size(); k-- > 0;) {
        const size_t d = others[k], i = rest % plan.sizes[d];
        rest /= plan.sizes[d];
        bo += i * plan.strides[0][d];
        bi += i * plan.strides[1][d];
      }
      const size_t r0 = (t % row_tiles) * kTile, r1 = std::min(rows, r0 + kTile);
      // Columns are cut into kTile blocks too, so a block reads runs of consecutive r and writes
      // rows of at most kTile elements.
      for (size_t c0 = 0; c0 < cols; c0 += kTile) {
        const size_t c1 = std::min(cols, c0 + kTile);
        for (size_t r = r0; r < r1; ++r) {
          uint32_t* o = out + bo + r * out_row;
          const uint32_t* i = in + bi + r;
          for (size_t c = c0; c < c1; ++c) o[c] = i[c * in_col];
        }
      }
    }
  });
  return true;
}

}  // namespace

void copy_into(const Tensor& src, const Tensor& dst) {
  // The plan walks dst's shape with dst's strides at index 0 and src's at 1; only dst's sizes are
  // used, so src must match them.
  const auto plan = make_plan<2>(dst.sizes(), {&dst.strides(), &src.strides()});
  uint32_t* out = bits_data_mut(dst);
  const uint32_t* in = bits_data(src);
  if (copy_transposed(plan, out, in)) return;
  const size_t so = plan.inner_stride(0), si = plan.inner_stride(1);
  walk_parallel(plan, kCopyGrain, [&](const std::array<size_t, 2>& off, size_t len) {
    uint32_t* o = out + off[0];
    const uint32_t* i = in + off[1];
    // Unit strides on both sides make one memcpy per run, a unit-stride destination a gather,
    // anything else a strided copy.
    if (so == 1 && si == 1) {
      std::memcpy(o, i, len * sizeof(uint32_t));
    } else if (so == 1) {
      for (size_t k = 0; k < len; ++k) o[k] = i[k * si];
    } else {
      for (size_t k = 0; k < len; ++k) o[k * so] = i[k * si];
    }
  });
}

}  // namespace detail

Result<Tensor> Tensor::contiguous() const {
  // A contiguous tensor comes back as it is, possibly with a nonzero offset; otherwise the values
  // go into a fresh tensor of the same dtype.
  if (is_contiguous()) return *this;
  TRY_ASSIGN(Tensor out, detail::new_tensor("contiguous", dtype(), sizes_, false));
  detail::copy_into(*this, out);
  return out;
}

Result<Tensor> Tensor::reshape(Shape shape) const {
  TRY_ASSIGN(size_t n, detail::checked_numel("reshape", shape));
  if (n != numel())
    return base::fail(
        detail::error(fmt::format("reshape: cannot reshape {} ({} elements) to {} ({} elements)",
                                  shape_string(sizes_), numel(), shape_string(shape), n)));
  // A non-contiguous source is copied first, because row-major strides only describe contiguous
  // data; the result shares that storage and offset. {2, 3} may become {3, 2} or {6}, not {4}.
  TRY_ASSIGN(Tensor src, contiguous());
  auto strides = detail::contiguous_strides(shape);
  return TensorAccess::make(src.storage_, std::move(shape), std::move(strides), src.offset_);
}

Result<Tensor> Tensor::narrow(int64_t d, size_t start, size_t len) const {
  TRY_ASSIGN(size_t i, detail::normalize_dim("narrow", d, sizes_));
  // Written so start + len cannot overflow: with size 5, start 3 and length 2 pass, length 3
  // fails, start 5 with length 0 passes.
  if (start > sizes_[i] || len > sizes_[i] - start)
    return base::fail(detail::error(
        fmt::format("narrow: start {} + length {} exceeds size {} of dimension {} of shape {}",
                    start, len, sizes_[i], d, shape_string(sizes_))));
  Shape sizes = sizes_;
  sizes[i] = len;
  // An empty slice keeps the parent's offset, so start equal to the size never moves the offset
  // past the parent's elements.
  size_t offset = len == 0 ? offset_ : offset_ + start * strides_[i];
  return TensorAccess::make(storage_, std::move(sizes), strides_, offset);
}

Result<Tensor> Tensor::transpose(int64_t d0, int64_t d1) const {
  TRY_ASSIGN(size_t a, detail::normalize_dim("transpose", d0, sizes_));
  TRY_ASSIGN(size_t b, detail::normalize_dim("transpose", d1, sizes_));
  Shape sizes = sizes_;
  std::vector<size_t> strides = strides_;
  // Only sizes and strides swap; the data stay put, so the result is usually not contiguous.
  std::swap(sizes[a], sizes[b]);
  std::swap(strides[a], strides[b]);
  return TensorAccess::make(storage_, std::move(sizes), std::move(strides), offset_);
}

Result<Tensor> Tensor::t() const {
  if (rank() < 2)
    return base::fail(detail::error(
        fmt::format("t: expected a tensor of rank 2 or more, got shape {}", shape_string(sizes_))));
  return transpose(-2, -1);
}

Result<Tensor> Tensor::squeeze(int64_t d) const {
  TRY_ASSIGN(size_t i, detail::normalize_dim("squeeze", d, sizes_));
  if (sizes_[i] != 1)
    return base::fail(
        detail::error(fmt::format("squeeze: dimension {} of shape {} has size {}, not 1", d,
                                  shape_string(sizes_), sizes_[i])));
  Shape sizes = sizes_;
  std::vector<size_t> strides = strides_;
  sizes.erase(sizes.begin() + static_cast<ptrdiff_t>(i));
  strides.erase(strides.begin() + static_cast<ptrdiff_t>(i));
  return TensorAccess::make(storage_, std::move(sizes), std::move(strides), offset_);
}

Result<Tensor> Tensor::unsqueeze(int64_t d) const {
  const auto places = static_cast<int64_t>(rank()) + 1;
  int64_t i = d < 0 ? d + places : d;
  if (i < 0 || i >= places)
    return base::fail(
        detail::error(fmt::format("unsqueeze: dimension {} out of range for shape {} of rank {}", d,
                                  shape_string(sizes_), rank())));
  const auto at = static_cast<size_t>(i);
  // Keeps a contiguous input contiguous: {2, 3} with strides {3, 1} unsqueezed at 0 gives {1, 2,
  // 3} with {6, 3, 1}, at -1 gives {2, 3, 1} with {3, 1, 1}.
  size_t stride = at < rank() ? strides_[at] * sizes_[at] : 1;
  Shape sizes = sizes_;
  std::vector<size_t> strides = strides_;
  sizes.insert(sizes.begin() + i, 1);
  strides.insert(strides.begin() + i, stride);
  return TensorAccess::make(storage_, std::move(sizes), std::move(strides), offset_);
}

Result<Tensor> Tensor::flatten_all() const {
  return reshape(Shape{numel()});
}

Result<Tensor> Tensor::broadcast_as(const Shape& shape) const {
  auto fail = [&] {
    return base::fail(detail::error(fmt::format("broadcast_as: cannot broadcast shape {} to {}",
                                                shape_string(sizes_), shape_string(shape))));
  };
  if (shape.size() < rank()) return fail();
  // Sizes are right-aligned; new leading and stretched size-1 dimensions keep stride 0, so every
  // index along them reads the same element. {3} to {2, 3} gives strides {0, 1}; {2} to {2, 3}
  // fails.
  const size_t lead = shape.size() - rank();
  std::vector<size_t> strides(shape.size(), 0);
  for (size_t d = 0; d < rank(); ++d) {
    if (sizes_[d] == shape[lead + d]) {
      strides[lead + d] = strides_[d];
    } else if (sizes_[d] != 1) {
      return fail();
    }
  }
  TRY(detail::checked_numel("broadcast_as", shape));
  return TensorAccess::make(storage_, shape, std::move(strides), offset_);
}

Result<Tensor> Tensor::repeat(const Shape& reps) const {
  if (reps.size() != rank())
    return base::fail(detail::error(fmt::format("repeat: {} repetitions for shape {} of rank {}",
                                                reps.size(), shape_string(sizes_), rank())));
  // View as (r0, s0, r1, s1, ...) with stride 0 on the repetitions, copy, merge the pairs.
  Shape wide, out_shape;
  std::vector<size_t> strides;
  for (size_t d = 0; d < rank(); ++d) {
    // For sizes {2, 3} with strides {3, 1} and reps {2, 1}: wide is {2, 2, 1, 3} with strides {0,
    // 3, 0, 1}, out_shape {4, 3}.
    wide.insert(wide.end(), {reps[d], sizes_[d]});
    strides.insert(strides.end(), {0, strides_[d]});
    size_t s = 0;
    if (__builtin_mul_overflow(reps[d], sizes_[d], &s))
      return base::fail(
          detail::error(fmt::format("repeat: shape {} repeated {} has too many elements",
                                    shape_string(sizes_), shape_string(reps))));
    out_shape.push_back(s);
  }
  TRY_ASSIGN(Tensor out, detail::new_tensor("repeat", dtype(), out_shape, false));
  Tensor view = TensorAccess::make(storage_, wide, std::move(strides), offset_);
  // target is out's storage seen as wide, strides {6, 3, 3, 1}: element (r0, s0, r1, s1) lands at
  // row 2*r0 + s0, column 3*r1 + s1 of out.
  Tensor target =
      TensorAccess::make(out.storage_, std::move(wide), detail::contiguous_strides(view.sizes_), 0);
  detail::copy_into(view, target);
  return out;
}

Result<Tensor> Tensor::cat(std::span<const Tensor> parts, int64_t d) {
  if (parts.empty()) return base::fail(detail::error("cat: no tensors to concatenate"));
  const Tensor& first = parts[0];
  TRY_ASSIGN(size_t axis, detail::normalize_dim("cat", d, first.sizes_));
  Shape out_shape = first.sizes_;
  out_shape[axis] = 0;
  for (const Tensor& p : parts) {
    // Every part needs the first one's rank and dtype and equal sizes off the axis, which is
    // normalised against the first part's rank.
    bool same = p.rank() == first.rank() && p.dtype() == first.dtype();
    for (size_t i = 0; same && i < p.rank(); ++i)
      same = i == axis || p.sizes_[i] == first.sizes_[i];
    if (!same)
      return base::fail(detail::error(fmt::format(
          "cat: cannot join {} {} and {} {} along dimension {}", dtype_name(first.dtype()),
          shape_string(first.sizes_), dtype_name(p.dtype()), shape_string(p.sizes_), d)));
    out_shape[axis] += p.sizes_[axis];
  }
  TRY_ASSIGN(Tensor out, detail::new_tensor("cat", first.dtype(), out_shape, false));
  size_t at = 0;
  // Each part fills its slice of out along the axis: {2, 3} then {2, 1} on dimension -1 give {2,
  // 4}, the second filling column 3.
  for (const Tensor& p : parts) {
    TRY_ASSIGN(Tensor slot, out.narrow(static_cast<int64_t>(axis), at, p.sizes_[axis]));
    detail::copy_into(p, slot);
    at += p.sizes_[axis];
  }
  return out;
}

}  // namespace tensor
