// Fused element-wise steps. Compiled with -ffp-contract=off like the tensor library, so each
// value is computed in f32 exactly as written here, operation by operation as the library
// computes it.
#include "quenvale/fused_steps.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kernels/kernel_set.h"
#include "platform/workers/workers.h"

namespace quenvale {

using tensor::DType;
using tensor::Tensor;

namespace {

// Rows per loop chunk hold at least this many values, as the library's reductions do.
constexpr size_t kNormGrain = size_t{1} << 15;

base::Result<Tensor> new_f32(const tensor::Shape& shape, size_t n) {
  TRY_ASSIGN(auto storage, tensor::Storage::allocate(DType::kF32, n, /*zeroed=*/false));
  return Tensor::from_storage(std::move(storage), shape);
}

// One row of the norm: the sum of squares folded in index order from the first square, the
// mean and the shift as the library's affine forms them (factor and addend in f32), the
// root, then each value divided by it and multiplied by its weight.
void norm_row(const float* x, const float* w, size_t n, float factor, float eps, float* out) {
  float acc = x[0] * x[0];
  for (size_t k = 1; k < n; ++k) acc = acc + x[k] * x[k];
  const float mean = acc * factor + 0.0f;
  const float den = std::sqrt(mean * 1.0f + eps);
  for (size_t k = 0; k < n; ++k) out[k] = x[k] / den * w[k];
}

// Input rows of a product: x's values over its last size (0 without dimensions; the product
// refuses such an input).
size_t input_rows(const Tensor& x) {
  return x.rank() == 0 || x.sizes().back() == 0 ? 0 : x.numel() / x.sizes().back();
}

// g[r] = g[r] * sigmoid(g[r]) * u[r] for r in [0, n), with the tensor library's logistic
// sigmoid 1 / (1 + exp(-v)): the exponentials first, a run at a time (the kernel set's, each
// std::exp's value), then the rest of each value's operations in a loop the compiler can
// vectorise (the same operations in the same order, each rounded to f32).
void swiglu_row(float* g, const float* u, size_t n) {
  constexpr size_t kRun = 64;
  const kernels::ExpValues exp_values = kernels::active_set().exp;
  float e[kRun];
  for (size_t r0 = 0; r0 < n; r0 += kRun) {
    const size_t len = std::min(kRun, n - r0);
    for (size_t j = 0; j < len; ++j) e[j] = -g[r0 + j];
    exp_values(e, len, e);
    for (size_t j = 0; j < len; ++j) {
      const float sig = 1.0f / (1.0f + e[j]);
      const float silu = g[r0 + j] * sig;
      g[r0 + j] = silu * u[r0 + j];
    }
  }
}

}  // namespace

tensor::Shape product_shape(const Tensor& x, size_t rows) {
  tensor::Shape shape = x.sizes();
  if (!shape.empty()) shape.back() = rows;
  return shape;
}

base::Result<SplitHeads> split_and_rotate(const Tensor& q, const Tensor& k, const Tensor& v,
                                          size_t b, size_t s, size_t heads, size_t kv_heads,
                                          const RotaryAngles& angles) {
  const size_t dim = 2 * angles.half;
  TRY_ASSIGN(Tensor qh, new_f32({b, heads, s, dim}, b * heads * s * dim));
  TRY_ASSIGN(Tensor kh, new_f32({b, kv_heads, s, dim}, b * kv_heads * s * dim));
  TRY_ASSIGN(Tensor vh, new_f32({b, kv_heads, s, dim}, b * kv_heads * s * dim));
  const float* pq = f32_values(q);
  const float* pk = f32_values(k);
  const float* pv = f32_values(v);
  auto* oq = const_cast<float*>(f32_values(qh));  // new tensors: their storage is ours
  auto* ok = const_cast<float*>(f32_values(kh));
  auto* ov = const_cast<float*>(f32_values(vh));
  const size_t per_row = (heads + 2 * kv_heads) * dim;
  workers::parallel_for(b * s, std::max<size_t>(1, kNormGrain / per_row), 1,
                        [&](size_t r0, size_t r1) {
                          for (size_t r = r0; r < r1; ++r) {
                            const size_t bi = r / s, p = r % s;
                            for (size_t h = 0; h < heads; ++h) {
                              rotate_head(pq + (r * heads + h) * dim, angles, p,
                                          oq + ((bi * heads + h) * s + p) * dim);
                            }
                            for (size_t h = 0; h < kv_heads; ++h) {
                              const size_t out = ((bi * kv_heads + h) * s + p) * dim;
                              rotate_head(pk + (r * kv_heads + h) * dim, angles, p, ok + out);
                              std::copy_n(pv + (r * kv_heads + h) * dim, dim, ov + out);
                            }
                          }
                        });
  return SplitHeads{std::move(qh), std::move(kh), std::move(vh)};
}

bool adds_in_place(const Tensor& add, const tensor::Shape& shape) {
  return add.dtype() == DType::kF32 && add.sizes() == shape && add.is_contiguous();
}

std::optional<base::Result<Tensor>> rms_norm_rows(const Tensor& x, const Tensor& w, double eps) {
  if (x.dtype() != DType::kF32 || w.dtype() != DType::kF32 || x.rank() == 0) return std::nullopt;
  const size_t n = x.sizes().back();
  if (n == 0 || x.numel() == 0 || w.sizes() != tensor::Shape{n}) return std::nullopt;
  auto run = [&]() -> base::Result<Tensor> {
    TRY_ASSIGN(Tensor xc, x.contiguous());
    TRY_ASSIGN(Tensor wc, w.contiguous());
    TRY_ASSIGN(Tensor out, new_f32(x.sizes(), x.numel()));
    const float* px = f32_values(xc);
    const float* pw = f32_values(wc);
    float* po = const_cast<float*>(f32_values(out));  // a new tensor's storage is its own
    const auto factor = static_cast<float>(1.0 / static_cast<double>(n));
    const auto shift = static_cast<float>(eps);
    const size_t rows = x.numel() / n;
    workers::parallel_for(rows, std::max<size_t>(1, kNormGrain / n), 1, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) norm_row(px + i * n, pw, n, factor, shift, po + i * n);
    });
    return out;
  };
  return run();
}

base::Result<std::vector<Tensor>> multiply_then_add(std::span<const quant::WeightView* const> views,
                                                    const Tensor& x, const OutputAdds& adds) {
  struct Context {
    const OutputAdds* adds;
    std::vector<size_t> widths;
    size_t m;
  } context{&adds, {}, input_rows(x)};
  for (const quant::WeightView* v : views) context.widths.push_back(v->rows());
  const quant::WeightView::Epilogue epilogue{
      .rows_done =
          [](void* c, std::span<float* const> y, size_t v, size_t r0, size_t r1) {
            const auto* ctx = static_cast<const Context*>(c);
            const size_t width = ctx->widths[v];
            const float* values = v < ctx->adds->values.size() ? ctx->adds->values[v] : nullptr;
            const float* row = v < ctx->adds->rows.size() ? ctx->adds->rows[v] : nullptr;
            for (size_t i = 0; i < ctx->m; ++i) {
              float* out = y[v] + i * width;
              if (values != nullptr) {
                const float* add = values + i * width;
                for (size_t r = r0; r < r1; ++r) out[r] = out[r] + add[r];
              }
              if (row != nullptr) {
                for (size_t r = r0; r < r1; ++r) out[r] = out[r] + row[r];
              }
            }
          },
      .context = &context,
  };
  return quant::WeightView::multiply_t_fused(views, x, epilogue);
}

base::Result<Tensor> multiply_swiglu(const quant::WeightView& gate, const quant::WeightView& up,
                                     const Tensor& x) {
  struct Context {
    size_t width, m;
  } context{gate.rows(), input_rows(x)};
  const quant::WeightView::Epilogue epilogue{
      .rows_done =
          [](void* c, std::span<float* const> y, size_t, size_t r0, size_t r1) {
            const auto* ctx = static_cast<const Context*>(c);
            for (size_t i = 0; i < ctx->m; ++i) {
              swiglu_row(y[0] + i * ctx->width + r0, y[1] + i * ctx->width + r0, r1 - r0);
            }
          },
      .context = &context,
      .side_by_side = true,
  };
  const quant::WeightView* both[] = {&gate, &up};
  TRY_ASSIGN(std::vector<Tensor> gu, quant::WeightView::multiply_t_fused(both, x, epilogue));
  return std::move(gu.front());
}

}  // namespace quenvale
