// Products of input rows with weights read in place from their blocks, spread over the
// worker pool. One row (or a few) goes through the dot-product kernels, which read each
// weight byte once from memory; many rows decode each weight once per product, panel by
// panel in cache-sized pieces, and multiply the panels with BLAS.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kernels/block_matrix.h"
#include "platform/base/error.h"

namespace quant::detail {

using kernels::BlockMatrix;
using kernels::kBlockHeaderBytes;
using kernels::kBlockValues;

// One weight of a product: y (m x w.rows, row-major) = x (m x w.cols) times w transposed.
struct ProductPart {
  BlockMatrix w;
  float* y = nullptr;
};

// Up to this many input rows go through the dot-product kernels; more are multiplied with
// decoded panels.
inline constexpr size_t kMaxDotRows = 4;

// Work on finished outputs inside a product's loop, on the thread that computed them. By
// default the parts' rows are laid end to end and, once a chunk has computed rows [r0, r1)
// of part p for all m input rows, rows_done(context, p, r0, r1) runs. With side_by_side
// every part has the same number of rows, a chunk computes the same rows [r0, r1) of every
// part, and then rows_done(context, 0, r0, r1) runs once for all of them.
struct RowsDone {
  void (*rows_done)(void* context, size_t part, size_t r0, size_t r1) = nullptr;
  void* context = nullptr;
  bool side_by_side = false;
};

// Computes every part's product with the same input rows x (m rows of the parts' common
// cols) in one parallel loop. Each output value is summed by one thread in a fixed order, so
// the results do not depend on the thread count. Errors only when memory for the input's
// working copy cannot be had.
base::Status multiply(std::span<const ProductPart> parts, const float* x, size_t m);

// multiply, with `done` run on every range of finished outputs (side by side: parts of
// unequal rows are refused with an error before anything runs).
base::Status multiply(std::span<const ProductPart> parts, const float* x, size_t m,
                      const RowsDone& done);

// Rows `ids` of w (each below w.rows), decoded, one after another into out.
void gather_rows(const BlockMatrix& w, std::span<const uint32_t> ids, float* out);

}  // namespace quant::detail
