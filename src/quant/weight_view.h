// A weight made ready for products: checked exactly as LazyWeight::load checks it, and read
// in place from its blocks in the mapping when they allow it, else decoded.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "kernels/block_matrix.h"
#include "platform/base/error.h"
#include "platform/tensor/tensor.h"

namespace quant {

class LazyWeight;

// Lives no longer than the handle it came from (LazyWeight::view). Reading only; safe to
// use from several threads.
class WeightView {
 public:
  // x (m, cols) -> (m, rows), or x (b, s, cols) -> (b, s, rows): x times the transposed
  // weight [rows, cols]. Any other input fails with the tensor library's error, exactly as
  // the product with the decoded weight would.
  base::Result<tensor::Tensor> multiply_t(const tensor::Tensor& x) const;

  // multiply_t of every view with the same x. When every view takes x in place, all the
  // products run in one parallel loop; otherwise one after the other (so the first failing
  // product's error is the result).
  static base::Result<std::vector<tensor::Tensor>> multiply_t_all(
      std::span<const WeightView* const> views, const tensor::Tensor& x);

  // True when multiply_t(x) runs in place on the blocks (and so cannot fail but for memory).
  bool takes_in_place(const tensor::Tensor& x) const;

 private:
  friend class LazyWeight;
  WeightView(const LazyWeight& weight, kernels::BlockMatrix blocks)
      : weight_(&weight), blocks_(blocks) {}
  WeightView(const LazyWeight& weight, tensor::Tensor decoded)
      : weight_(&weight), decoded_(std::move(decoded)) {}

  const LazyWeight* weight_;
  std::optional<kernels::BlockMatrix> blocks_;  // in place, or
  std::optional<tensor::Tensor> decoded_;       // decoded at view time
};

// x times the transposed decoded weight w, the 3-D input flattened to rows and shaped back.
base::Result<tensor::Tensor> multiply_decoded_t(const tensor::Tensor& w, const tensor::Tensor& x);

}  // namespace quant
