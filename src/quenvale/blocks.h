// The building blocks of a decoder layer over lazily loaded weights: RMS norm, linear
// projection (optionally with bias) and the SwiGLU feed-forward.
//
// Every forward loads its weights from the model file when it starts and lets go of them
// when it returns; nothing is cached between calls. The operations print nothing, change
// neither the record nor the input, and return a weight's load error ("Tensor not found")
// or the tensor library's error unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/llama_config.h"
#include "platform/base/error.h"
#include "platform/tensor/tensor.h"
#include "quant/lazy_weight.h"
#include "quant/quant_model.h"

namespace quenvale {

// x (b, s, in) -> (b, s, out), or x (m, in) -> (m, out): x times the transposed weight
// [out, in]. Any other rank of x is the tensor library's shape error.
base::Result<tensor::Tensor> linear_forward(const quant::LazyWeight& weight,
                                            const tensor::Tensor& x);

// linear_forward(weight, x) + residual, the tensor library's element-wise sum of equal
// shapes (formed inside the product's loop when it can be, with the same values).
base::Result<tensor::Tensor> linear_forward_add(const quant::LazyWeight& weight,
                                                const tensor::Tensor& x,
                                                const tensor::Tensor& residual);

// A projection whose bias exists only when the model file holds it.
struct LazyLinear {
  quant::LazyWeight weight;
  std::optional<quant::LazyWeight> bias;

  // A handle for `weight_name`, and one for `bias_name` only when the model's index holds
  // exactly that name; nothing else is read. Cannot fail.
  static LazyLinear create(std::string weight_name, const std::string& bias_name,
                           quant::SharedModel model, config::LlamaConfig config);

  // linear_forward on the weight, then the bias [out] added to every row when present (the
  // bias is loaded after the product exists).
  base::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// y = x / sqrt(mean(x^2 over the last dimension) + eps) * weight, computed in f32 and
// returned in x's element type and shape.
struct LazyRmsNorm {
  quant::LazyWeight weight;
  double eps = 0.0;

  base::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// down(silu(gate(x)) * up(x)), no biases; at most one of the three weights is held at a
// time.
struct LazyMlp {
  quant::LazyWeight gate_proj;
  quant::LazyWeight up_proj;
  quant::LazyWeight down_proj;

  // x (b, s, hidden) or (m, hidden) -> the same shape.
  base::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;

  // forward(x) + residual, the tensor library's element-wise sum of equal shapes (formed
  // inside the down product's loop when it can be, with the same values).
  base::Result<tensor::Tensor> forward_add(const tensor::Tensor& x,
                                           const tensor::Tensor& residual) const;

 private:
  // silu(gate(x)) * up(x): inside the gate and up products' loop when both weights are read
  // in place, else the tensor library's operations on their results.
  base::Result<tensor::Tensor> swiglu(const tensor::Tensor& x) const;
  // down(p), plus the residual when there is one.
  base::Result<tensor::Tensor> down_add(const tensor::Tensor& p,
                                        const tensor::Tensor* residual) const;
};

}  // namespace quenvale
