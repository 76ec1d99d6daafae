// Forward operations of the layer blocks; each loads its weights when it needs them.
#include "quenvale/blocks.h"

#include <utility>

namespace quenvale {

using tensor::DType;
using tensor::Tensor;

base::Result<Tensor> linear_forward(const quant::LazyWeight& weight, const Tensor& x) {
  TRY_ASSIGN(quant::WeightView w, weight.view());
  return w.multiply_t(x);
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

// gate(x) and up(x): in one parallel loop when the gate's weight is read in place and takes
// x (so its product cannot fail), else one after the other, so that the first failure is
// the one reported and at most one decoded weight is held at a time.
base::Result<std::vector<Tensor>> LazyMlp::gate_and_up(const Tensor& x) const {
  {
    TRY_ASSIGN(quant::WeightView gate, gate_proj.view());
    if (gate.takes_in_place(x)) {
      TRY_ASSIGN(quant::WeightView up, up_proj.view());
      const quant::WeightView* both[] = {&gate, &up};
      return quant::WeightView::multiply_t_all(both, x);
    }
  }
  TRY_ASSIGN(Tensor g, linear_forward(gate_proj, x));
  TRY_ASSIGN(Tensor u, linear_forward(up_proj, x));
  return std::vector<Tensor>{std::move(g), std::move(u)};
}

base::Result<Tensor> LazyMlp::forward(const Tensor& x) const {
  TRY_ASSIGN(std::vector<Tensor> gu, gate_and_up(x));
  const Tensor& g = gu[0];
  TRY_ASSIGN(Tensor sg, g.sigmoid());
  TRY_ASSIGN(Tensor silu, g.mul(sg));
  TRY_ASSIGN(Tensor p, silu.mul(gu[1]));
  return linear_forward(down_proj, p);
}

}  // namespace quenvale
