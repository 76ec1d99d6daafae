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

  // Work on the outputs of multiply_t_fused inside its parallel loop, on the thread that
  // computed them: once rows [r0, r1) of view v's product are done for every input row,
  // rows_done(context, y, v, r0, r1) runs, y[i] pointing at view i's output (m x its rows,
  // row-major). With side_by_side the views have equal rows, a chunk computes rows [r0, r1)
  // of every view, and rows_done runs once for them with v = 0.
  struct Epilogue {
    void (*rows_done)(void* context, std::span<float* const> y, size_t v, size_t r0,
                      size_t r1) = nullptr;
    void* context = nullptr;
    bool side_by_side = false;
  };

  // multiply_t_all in one parallel loop with the epilogue's work inside it. Needs every view
  // to take x in place (and, side by side, equal rows); otherwise an error before anything
  // runs.
  static base::Result<std::vector<tensor::Tensor>> multiply_t_fused(
      std::span<const WeightView* const> views, const tensor::Tensor& x, const Epilogue& epilogue);

  // The weight's rows (its product's width), read in place or decoded: [rows, cols].
  size_t rows() const;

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
