// Forward operations of the layer blocks; each loads its weights when it needs them.
#include "quenvale/blocks.h"

#include <utility>

namespace quenvale {

using tensor::DType;
using tensor::Tensor;

namespace {

// x times the transposed (loaded) weight; a 3-D input is flattened to rows and shaped back.
base::Result<Tensor> project(const Tensor& w, const Tensor& x) {
  TRY_ASSIGN(Tensor wt, w.t());
  if (x.rank() != 3) return x.matmul(wt);
  TRY_ASSIGN(auto dims, x.dims3());
  const auto [b, s, h] = dims;
  TRY_ASSIGN(size_t out, wt.dim(1));
  TRY_ASSIGN(Tensor rows, x.reshape({b * s, h}));
  TRY_ASSIGN(Tensor product, rows.matmul(wt));
  return product.reshape({b, s, out});
}

}  // namespace

base::Result<Tensor> linear_forward(const quant::LazyWeight& weight, const Tensor& x) {
  TRY_ASSIGN(Tensor w, weight.load());
  return project(w, x);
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
  TRY_ASSIGN(Tensor w, weight.load());
  TRY_ASSIGN(Tensor product, project(w, x));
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

base::Result<Tensor> LazyMlp::forward(const Tensor& x) const {
  TRY_ASSIGN(Tensor g, linear_forward(gate_proj, x));
  TRY_ASSIGN(Tensor u, linear_forward(up_proj, x));
  TRY_ASSIGN(Tensor sg, g.sigmoid());
  TRY_ASSIGN(Tensor silu, g.mul(sg));
  TRY_ASSIGN(Tensor p, silu.mul(u));
  return linear_forward(down_proj, p);
}

}  // namespace quenvale
