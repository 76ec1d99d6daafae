// Element-wise arithmetic. Each value is computed in f32 exactly as written: this file is
// compiled with -ffp-contract=off, so no multiply-add is fused, and without fast-math, so
// nothing is reassociated. Contiguous and broadcast-row operands reach loops the compiler
// vectorises; large tensors are split over the worker threads.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/tensor/internal.h"
#include "platform/tensor/strided.h"
#include "platform/tensor/tensor.h"

namespace tensor {
namespace {

// Elements per thread below which a loop stays on one thread: cheap arithmetic is memory
// bound and only pays for waking threads on large tensors; transcendental functions earlier.
constexpr size_t kCheapGrain = size_t{1} << 16;
constexpr size_t kCostlyGrain = size_t{1} << 13;

// out = op(a, b) over one run; unit and zero strides get loops of their own.
template <class Op>
void binary_run(Op op, float* o, const float* a, size_t sa, const float* b, size_t sb, size_t len) {
  if (sa == 1 && sb == 1) {
    for (size_t i = 0; i < len; ++i) o[i] = op(a[i], b[i]);
  } else if (sa == 1 && sb == 0) {
    const float y = *b;
    for (size_t i = 0; i < len; ++i) o[i] = op(a[i], y);
  } else if (sa == 0 && sb == 1) {
    const float x = *a;
    for (size_t i = 0; i < len; ++i) o[i] = op(x, b[i]);
  } else {
    for (size_t i = 0; i < len; ++i) o[i] = op(a[i * sa], b[i * sb]);
  }
}

// op over two f32 views of the same shape into a new contiguous tensor.
template <class Op>
Result<Tensor> binary_same_shape(const char* name, const Tensor& a, const Tensor& b, Op op) {
  TRY_ASSIGN(Tensor out, detail::new_tensor(name, DType::kF32, a.sizes(), false));
  const auto plan = detail::make_plan<3>(out.sizes(), {&out.strides(), &a.strides(), &b.strides()});
  float* po = detail::f32_data_mut(out);
  const float* pa = detail::f32_data(a);
  const float* pb = detail::f32_data(b);
  const size_t sa = plan.inner_stride(1), sb = plan.inner_stride(2);
  detail::walk_parallel(plan, kCheapGrain, [&](const std::array<size_t, 3>& off, size_t len) {
    binary_run(op, po + off[0], pa + off[1], sa, pb + off[2], sb, len);
  });
  return out;
}

Result<void> check_operands(const char* name, const Tensor& a, const Tensor& b) {
  TRY(detail::require_f32(name, a));
  TRY(detail::require_f32(name, b));
  return {};
}

template <class Op>
Result<Tensor> binary(const char* name, const Tensor& a, const Tensor& b, Op op) {
  TRY(check_operands(name, a, b));
  if (a.sizes() != b.sizes())
    return base::fail(detail::error(fmt::format("{}: shape mismatch, lhs {}, rhs {}", name,
                                                shape_string(a.sizes()), shape_string(b.sizes()))));
  return binary_same_shape(name, a, b, op);
}

// The common shape of right-aligned broadcasting: per dimension equal sizes, or one is 1.
Result<Shape> broadcast_shape(const char* name, const Shape& a, const Shape& b) {
  const size_t rank = std::max(a.size(), b.size());
  Shape out(rank);
  for (size_t i = 0; i < rank; ++i) {
    size_t x = i < rank - a.size() ? 1 : a[i - (rank - a.size())];
    size_t y = i < rank - b.size() ? 1 : b[i - (rank - b.size())];
    if (x != y && x != 1 && y != 1)
      return base::fail(detail::error(fmt::format("{}: cannot broadcast shapes {} and {}", name,
                                                  shape_string(a), shape_string(b))));
    out[i] = x == 1 ? y : x;
  }
  return out;
}

template <class Op>
Result<Tensor> broadcast_binary(const char* name, const Tensor& a, const Tensor& b, Op op) {
  TRY(check_operands(name, a, b));
  TRY_ASSIGN(Shape shape, broadcast_shape(name, a.sizes(), b.sizes()));
  TRY_ASSIGN(Tensor wa, a.broadcast_as(shape));
  TRY_ASSIGN(Tensor wb, b.broadcast_as(shape));
  return binary_same_shape(name, wa, wb, op);
}

template <class Op>
Result<Tensor> unary(const char* name, const Tensor& a, size_t grain, Op op) {
  TRY(detail::require_f32(name, a));
  TRY_ASSIGN(Tensor out, detail::new_tensor(name, DType::kF32, a.sizes(), false));
  const auto plan = detail::make_plan<2>(out.sizes(), {&out.strides(), &a.strides()});
  float* po = detail::f32_data_mut(out);
  const float* pa = detail::f32_data(a);
  const size_t sa = plan.inner_stride(1);
  detail::walk_parallel(plan, grain, [&](const std::array<size_t, 2>& off, size_t len) {
    float* o = po + off[0];
    const float* x = pa + off[1];
    if (sa == 1) {
      for (size_t i = 0; i < len; ++i) o[i] = op(x[i]);
    } else {
      for (size_t i = 0; i < len; ++i) o[i] = op(x[i * sa]);
    }
  });
  return out;
}

// f32 -> u32 saturates: NaN and negative values give 0, values past the range give the
// largest u32; others are truncated toward zero.
uint32_t saturate_u32(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 4294967296.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

// A new tensor of `to` from the values of `a` converted one by one.
template <class From, class To, class Convert>
Result<Tensor> convert(const char* name, const Tensor& a, DType to, Convert conv) {
  TRY_ASSIGN(Tensor out, detail::new_tensor(name, to, a.sizes(), false));
  const auto plan = detail::make_plan<2>(out.sizes(), {&out.strides(), &a.strides()});
  auto* po = static_cast<To*>(out.storage()->data());
  const auto* pa = static_cast<const From*>(a.storage()->data()) + a.offset();
  const size_t sa = plan.inner_stride(1);
  detail::walk_parallel(plan, kCheapGrain, [&](const std::array<size_t, 2>& off, size_t len) {
    for (size_t i = 0; i < len; ++i) po[off[0] + i] = conv(pa[off[1] + i * sa]);
  });
  return out;
}

}  // namespace

Result<Tensor> Tensor::add(const Tensor& o) const {
  return binary("add", *this, o, std::plus<float>());
}
Result<Tensor> Tensor::sub(const Tensor& o) const {
  return binary("sub", *this, o, std::minus<float>());
}
Result<Tensor> Tensor::mul(const Tensor& o) const {
  return binary("mul", *this, o, std::multiplies<float>());
}
Result<Tensor> Tensor::div(const Tensor& o) const {
  return binary("div", *this, o, std::divides<float>());
}

Result<Tensor> Tensor::broadcast_add(const Tensor& o) const {
  return broadcast_binary("broadcast_add", *this, o, std::plus<float>());
}
Result<Tensor> Tensor::broadcast_sub(const Tensor& o) const {
  return broadcast_binary("broadcast_sub", *this, o, std::minus<float>());
}
Result<Tensor> Tensor::broadcast_mul(const Tensor& o) const {
  return broadcast_binary("broadcast_mul", *this, o, std::multiplies<float>());
}
Result<Tensor> Tensor::broadcast_div(const Tensor& o) const {
  return broadcast_binary("broadcast_div", *this, o, std::divides<float>());
}

Result<Tensor> Tensor::neg() const {
  return unary("neg", *this, kCheapGrain, [](float v) { return -v; });
}
Result<Tensor> Tensor::sqr() const {
  return unary("sqr", *this, kCheapGrain, [](float v) { return v * v; });
}
Result<Tensor> Tensor::sqrt() const {
  return unary("sqrt", *this, kCostlyGrain, [](float v) { return std::sqrt(v); });
}
Result<Tensor> Tensor::exp() const {
  return unary("exp", *this, kCostlyGrain, [](float v) { return std::exp(v); });
}
Result<Tensor> Tensor::sin() const {
  return unary("sin", *this, kCostlyGrain, [](float v) { return std::sin(v); });
}
Result<Tensor> Tensor::cos() const {
  return unary("cos", *this, kCostlyGrain, [](float v) { return std::cos(v); });
}
Result<Tensor> Tensor::sigmoid() const {
  return unary("sigmoid", *this, kCostlyGrain,
               [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
}

Result<Tensor> Tensor::affine(double mul, double add) const {
  if (dtype() == DType::kU32) {
    return convert<uint32_t, uint32_t>("affine", *this, DType::kU32, [mul, add](uint32_t v) {
      return saturate_u32(static_cast<double>(v) * mul + add);
    });
  }
  const auto m = static_cast<float>(mul);
  const auto a = static_cast<float>(add);
  return unary("affine", *this, kCheapGrain, [m, a](float v) { return v * m + a; });
}

Result<Tensor> Tensor::to_dtype(DType to) const {
  if (to == dtype()) return *this;
  if (to == DType::kF32)
    return convert<uint32_t, float>("to_dtype", *this, to,
                                    [](uint32_t v) { return static_cast<float>(v); });
  return convert<float, uint32_t>("to_dtype", *this, to,
                                  [](float v) { return saturate_u32(static_cast<double>(v)); });
}

}  // namespace tensor
