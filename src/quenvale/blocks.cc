// Forward operations of the layer blocks; each loads its weights when it needs them.
#include "quenvale/blocks.h"

#include <utility>

#include "quenvale/fused_steps.h"

namespace quenvale {

using tensor::DType;
using tensor::Tensor;

base::Result<Tensor> linear_forward(const quant::LazyWeight& weight, const Tensor& x) {
  TRY_ASSIGN(quant::WeightView w, weight.view());
  return w.multiply_t(x);
}

base::Result<Tensor> linear_forward_add(const quant::LazyWeight& weight, const Tensor& x,
                                        const Tensor& residual) {
  TRY_ASSIGN(quant::WeightView w, weight.view());
  if (w.takes_in_place(x) && adds_in_place(residual, product_shape(x, w.rows()))) {
    const quant::WeightView* one[] = {&w};
    TRY_ASSIGN(std::vector<Tensor> out,
               multiply_then_add(one, x, OutputAdds{.values = {f32_values(residual)}}));
    return std::move(out.front());
  }
  TRY_ASSIGN(Tensor product, w.multiply_t(x));
  return product.add(residual);
}

LazyLinear LazyLinear::create(std::string weight_name, const std::string& bias_name,
                              quant::SharedModel model, config::LlamaConfig config) {
  std::optional<quant::LazyWeight> bias;
  if (model->tensor_count() != 0 && model->find(bias_name) != nullptr) {
    bias.emplace(bias_name, model, config.copy(), tensor::Device::cpu());
  }
  return LazyLinear{
      .weight = quant::LazyWeight(std::move(weight_name), std::move(model), std::move(config),
                                  tensor::Device::cpu()),
      .bias = std::move(bias),
  };
}

base::Result<Tensor> LazyLinear::forward(const Tensor& x) const {
  TRY_ASSIGN(Tensor product, linear_forward(weight, x));
  if (!bias.has_value()) return product;
  TRY_ASSIGN(Tensor b, bias->load());
  return product.broadcast_add(b);
}

base::Result<Tensor> LazyRmsNorm::forward(const Tensor& x) const {
  TRY_ASSIGN(Tensor w, weight.load());
  if (auto fused = rms_norm_rows(x, w, eps)) return std::move(*fused);
  const DType type = x.dtype();
  TRY_ASSIGN(Tensor xf, x.to_dtype(DType::kF32));
  TRY_ASSIGN(size_t n, xf.dim(-1));
  TRY_ASSIGN(Tensor sq, xf.sqr());
  TRY_ASSIGN(Tensor sum, sq.sum_keepdim(-1));
  TRY_ASSIGN(Tensor mean, sum.affine(1.0 / static_cast<double>(n), 0.0));
  TRY_ASSIGN(Tensor shifted, mean.affine(1.0, eps));
  TRY_ASSIGN(Tensor den, shifted.sqrt());
  TRY_ASSIGN(Tensor normed, xf.broadcast_div(den));
  TRY_ASSIGN(Tensor scaled, normed.broadcast_mul(w));
  return scaled.to_dtype(type);
}

namespace {

// silu(g) * u through the tensor library.
base::Result<Tensor> silu_times(const Tensor& g, const Tensor& u) {
  TRY_ASSIGN(Tensor sg, g.sigmoid());
  TRY_ASSIGN(Tensor silu, g.mul(sg));
  return silu.mul(u);
}

}  // namespace

// gate(x) and up(x) in one parallel loop when the gate's weight is read in place and takes x
// (so its product cannot fail), else one after the other, so that the first failure is the
// one reported and at most one decoded weight is held at a time. When the up weight too is
// read in place with the gate's rows, silu(g) * u is formed inside that loop.
base::Result<Tensor> LazyMlp::swiglu(const Tensor& x) const {
  {
    TRY_ASSIGN(quant::WeightView gate, gate_proj.view());
    if (gate.takes_in_place(x)) {
      TRY_ASSIGN(quant::WeightView up, up_proj.view());
      if (up.takes_in_place(x) && up.rows() == gate.rows()) return multiply_swiglu(gate, up, x);
      const quant::WeightView* both[] = {&gate, &up};
      TRY_ASSIGN(std::vector<Tensor> gu, quant::WeightView::multiply_t_all(both, x));
      return silu_times(gu[0], gu[1]);
    }
  }
  TRY_ASSIGN(Tensor g, linear_forward(gate_proj, x));
  TRY_ASSIGN(Tensor u, linear_forward(up_proj, x));
  return silu_times(g, u);
}

base::Result<Tensor> LazyMlp::down_add(const Tensor& p, const Tensor* residual) const {
  TRY_ASSIGN(quant::WeightView down, down_proj.view());
  if (residual != nullptr && down.takes_in_place(p) &&
      adds_in_place(*residual, product_shape(p, down.rows()))) {
    const quant::WeightView* one[] = {&down};
    TRY_ASSIGN(std::vector<Tensor> out,
               multiply_then_add(one, p, OutputAdds{.values = {f32_values(*residual)}}));
    return std::move(out.front());
  }
  TRY_ASSIGN(Tensor m, down.multiply_t(p));
  if (residual == nullptr) return m;
  return m.add(*residual);
}

base::Result<Tensor> LazyMlp::forward(const Tensor& x) const {
  TRY_ASSIGN(Tensor p, swiglu(x));
  return down_add(p, nullptr);
}

base::Result<Tensor> LazyMlp::forward_add(const Tensor& x, const Tensor& residual) const {
  TRY_ASSIGN(Tensor p, swiglu(x));
  return down_add(p, &residual);
}

}  // namespace quenvale
