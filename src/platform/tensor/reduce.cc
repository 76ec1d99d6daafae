// Reductions (sum, max, mean over one dimension; argmax over the last) and the softmax of
// the last dimension. Order of accumulation: every reduced line is folded in f32 one value
// after the other in index order, starting from its first value, so results do not depend
// on the thread count. Lines are spread over the worker threads when there are enough.
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "platform/tensor/internal.h"
#include "platform/workers/workers.h"
#include "platform/tensor/tensor.h"

namespace tensor {
namespace {

constexpr size_t kGrain = size_t{1} << 15;  // input elements per thread, at least

// The input seen as (outer, n, inner) around dimension d, contiguous.
struct Lines {
  Tensor data;
  size_t outer = 1, n = 1, inner = 1, axis = 0;
};

Result<Lines> lines_around(const char* name, const Tensor& t, int64_t d) {
  TRY(detail::require_f32(name, t));
  TRY_ASSIGN(size_t axis, detail::normalize_dim(name, d, t.sizes()));
  TRY_ASSIGN(Tensor data, t.contiguous());
  Lines l{std::move(data)};
  l.axis = axis;
  for (size_t i = 0; i < l.axis; ++i) l.outer *= t.sizes()[i];
  l.n = t.sizes()[l.axis];
  for (size_t i = l.axis + 1; i < t.rank(); ++i) l.inner *= t.sizes()[i];
  return l;
}

// out[o, 0, j] = fold of in[o, 0..n-1, j] with step(acc, v), acc starting at in[o, 0, j].
template <class Step>
Result<Tensor> reduce_keepdim(const char* name, const Tensor& t, int64_t d, bool empty_ok,
                              Step step) {
  TRY_ASSIGN(Lines l, lines_around(name, t, d));
  if (l.n == 0 && !empty_ok)
    return base::fail(detail::error(
        fmt::format("{}: dimension {} of shape {} is empty", name, d, shape_string(t.sizes()))));
  Shape shape = t.sizes();
  shape[l.axis] = 1;
  TRY_ASSIGN(Tensor out, detail::new_tensor(name, DType::kF32, shape, l.n == 0));
  if (l.n == 0) return out;
  const float* in = detail::f32_data(l.data);
  float* po = detail::f32_data_mut(out);
  const size_t total = l.outer * l.inner;
  const size_t grain = std::max<size_t>(1, kGrain / l.n);
  workers::parallel_for(total, grain, 1, [&](size_t b, size_t e) {
    if (l.inner == 1) {
      for (size_t o = b; o < e; ++o) {
        const float* row = in + o * l.n;
        float acc = row[0];
        for (size_t k = 1; k < l.n; ++k) acc = step(acc, row[k]);
        po[o] = acc;
      }
      return;
    }
    for (size_t pos = b; pos < e;) {  // runs of one outer index, vectorised over inner
      const size_t o = pos / l.inner, j0 = pos % l.inner;
      const size_t j1 = std::min(l.inner, j0 + (e - pos));
      const float* base = in + o * l.n * l.inner;
      float* acc = po + o * l.inner;
      for (size_t j = j0; j < j1; ++j) acc[j] = base[j];
      for (size_t k = 1; k < l.n; ++k) {
        const float* row = base + k * l.inner;
        for (size_t j = j0; j < j1; ++j) acc[j] = step(acc[j], row[j]);
      }
      pos += j1 - j0;
    }
  });
  return out;
}

// The largest value of a row, NaN values after the first ignored. Eight running maxima
// (the compiler keeps them in vector registers) are merged at the end; maximum is exact,
// so the order does not change the result.
float row_max(const float* x, size_t n) {
  constexpr size_t kLanes = 8;
  float lanes[kLanes];
  for (float& l : lanes) l = x[0];
  size_t k = 0;
  for (; k + kLanes <= n; k += kLanes)
    for (size_t j = 0; j < kLanes; ++j) lanes[j] = x[k + j] > lanes[j] ? x[k + j] : lanes[j];
  float m = x[0];
  for (float l : lanes) m = l > m ? l : m;
  for (; k < n; ++k) m = x[k] > m ? x[k] : m;
  return m;
}

struct AddStep {
  float operator()(float acc, float v) const { return acc + v; }
};
// NaN wins, so a NaN anywhere in the line gives NaN.
struct MaxStep {
  float operator()(float acc, float v) const { return (v > acc || v != v) ? v : acc; }
};

}  // namespace

Result<Tensor> Tensor::sum_keepdim(int64_t d) const {
  return reduce_keepdim("sum_keepdim", *this, d, true, AddStep());
}

Result<Tensor> Tensor::max_keepdim(int64_t d) const {
  return reduce_keepdim("max_keepdim", *this, d, false, MaxStep());
}

Result<Tensor> Tensor::mean_keepdim(int64_t d) const {
  TRY_ASSIGN(Tensor s, reduce_keepdim("mean_keepdim", *this, d, false, AddStep()));
  TRY_ASSIGN(size_t n, dim(d));
  const float count = static_cast<float>(n);
  float* p = detail::f32_data_mut(s);
  for (size_t i = 0, e = s.numel(); i < e; ++i) p[i] = p[i] / count;
  return s;
}

Result<Tensor> Tensor::argmax_last() const {
  TRY(detail::require_f32("argmax_last", *this));
  if (rank() == 0 || sizes_.back() == 0)
    return base::fail(detail::error(fmt::format(
        "argmax_last: needs a non-empty last dimension, got shape {}", shape_string(sizes_))));
  TRY_ASSIGN(Tensor src, contiguous());
  const size_t n = sizes_.back();
  const size_t rows = numel() / n;
  TRY_ASSIGN(Tensor out, detail::new_tensor("argmax_last", DType::kU32,
                                            Shape(sizes_.begin(), sizes_.end() - 1), false));
  const float* in = detail::f32_data(src);
  uint32_t* po = detail::bits_data_mut(out);
  // The first index holding the row's largest value: the lowest among equal maxima.
  auto argmax = [](const float* row, size_t len) {
    const float m = row_max(row, len);
    for (size_t k = 0; k < len; ++k)
      if (row[k] == m) return k;
    return size_t{0};  // a NaN first value: nothing compares greater, index 0 stands
  };
  workers::parallel_for(rows, std::max<size_t>(1, kGrain / n), 1, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) po[r] = static_cast<uint32_t>(argmax(in + r * n, n));
  });
  return out;
}

Result<Tensor> Tensor::softmax_last() const {
  TRY(detail::require_f32("softmax_last", *this));
  if (rank() == 0) return base::fail(detail::error("softmax_last: a scalar has no last dimension"));
  TRY_ASSIGN(Tensor src, contiguous());
  TRY_ASSIGN(Tensor out, detail::new_tensor("softmax_last", DType::kF32, sizes_, false));
  const size_t n = sizes_.back();
  if (n == 0) return out;
  const size_t rows = numel() / n;
  const float* in = detail::f32_data(src);
  float* po = detail::f32_data_mut(out);
  // Per row: m = the largest value, e_i = exp(v_i - m), s = the sequential sum of e_i,
  // result e_i / s. Subtracting m keeps exp from overflowing.
  workers::parallel_for(rows, std::max<size_t>(1, kGrain / (4 * n)), 1, [&](size_t b, size_t e) {
    for (size_t r = b; r < e; ++r) {
      const float* x = in + r * n;
      float* y = po + r * n;
      const float m = row_max(x, n);
      float s = 0.0f;
      for (size_t k = 0; k < n; ++k) {
        y[k] = std::exp(x[k] - m);
        s += y[k];
      }
      for (size_t k = 0; k < n; ++k) y[k] = y[k] / s;
    }
  });
  return out;
}

}  // namespace tensor
