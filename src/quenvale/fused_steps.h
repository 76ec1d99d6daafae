// Element-wise steps of a decoder layer done in one pass, or inside the parallel loop of the
// product that feeds them, with exactly the values of the tensor-library operations they
// stand for: the RMS norm of f32 rows, a residual or bias added to a product's outputs, and
// the SwiGLU silu(gate) * up of the gate and up products.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/base/error.h"
#include "platform/tensor/tensor.h"
#include "quant/weight_view.h"
#include "quenvale/rotary.h"

namespace quenvale {

// x / sqrt(sum(x^2 over the last dimension) * (1/n) + eps) * w for an f32 x of n > 0 values
// per row and an f32 w of shape [n]: the value of the tensor library's sqr, sum_keepdim,
// two affines, sqrt, broadcast_div and broadcast_mul, in one pass per row (rows spread over
// the worker pool when there are many). nullopt for any other input (the caller composes
// the library's operations, which report their own errors).
std::optional<base::Result<tensor::Tensor>> rms_norm_rows(const tensor::Tensor& x,
                                                          const tensor::Tensor& w, double eps);

// What is added to each view's outputs inside its product: an (m x rows) f32 block added
// element-wise (a residual), a [rows] row added to every input row (a bias), or nothing.
struct OutputAdds {
  std::vector<const float*> values;  // per view: m x rows, or nullptr
  std::vector<const float*> rows;    // per view: rows, or nullptr
};

// The products of `views` with x, each output plus what `adds` holds for its view, in one
// parallel loop. Every view must take x in place (see WeightView::multiply_t_fused).
base::Result<std::vector<tensor::Tensor>> multiply_then_add(
    std::span<const quant::WeightView* const> views, const tensor::Tensor& x,
    const OutputAdds& adds);

// silu(gate(x)) * up(x) = g * sigmoid(g) * u, computed inside the gate and up products, which
// run side by side in one parallel loop. Both views must take x in place and have the same
// rows.
base::Result<tensor::Tensor> multiply_swiglu(const quant::WeightView& gate,
                                             const quant::WeightView& up, const tensor::Tensor& x);

// The head split and rotation of the turbo layer in one pass: q (b*s rows of heads x
// head_dim) and k, v (b*s rows of kv_heads x head_dim), contiguous f32, become q and k
// turned by `angles` (row p for position p of each sequence) and v, each (b, heads, s,
// head_dim) and contiguous: the values of reshape, transpose(1, 2), contiguous and
// apply_rotary_at_offset. head_dim is 2 * angles.half.
struct SplitHeads {
  tensor::Tensor q, k, v;
};
base::Result<SplitHeads> split_and_rotate(const tensor::Tensor& q, const tensor::Tensor& k,
                                          const tensor::Tensor& v, size_t b, size_t s, size_t heads,
                                          size_t kv_heads, const RotaryAngles& angles);

// True when `add` can be added element-wise inside a product whose output has `shape`: an
// f32 tensor of exactly that shape, contiguous.
bool adds_in_place(const tensor::Tensor& add, const tensor::Shape& shape);

// The first value of an f32 tensor.
inline const float* f32_values(const tensor::Tensor& t) {
  return static_cast<const float*>(t.storage()->data()) + t.offset();
}

// The output shape of a product of x with a weight of `rows` rows.
tensor::Shape product_shape(const tensor::Tensor& x, size_t rows);

}  // namespace quenvale
