// Kernels that multiply input rows with decoded weight panels: the panel is packed so that
// the values of 32 consecutive weight rows at one position lie together, and the product
// runs in register tiles of a few input rows by 32 weight rows.
#pragma once

#include <cstddef>

#include "kernels/block_matrix.h"

namespace kernels {

// The input rows are arranged once per product in tiles of tile_rows(m) rows (the last may
// be shorter), each tile piece by piece: piece p (positions [p * piece, ...)) of the tile
// starting at row i0 lies at i0 * cols + p * piece * height, position-major (the tile's
// `height` values of one position together).
struct PanelKernel {
  // Weight rows per packed group; a panel's rows are padded with zeros to a multiple.
  size_t group = 32;
  size_t (*tile_rows)(size_t m) = nullptr;
  // Tiles [t0, t1) of x (m rows of cols values) into out (m * cols values).
  void (*arrange)(const float* x, size_t m, size_t cols, size_t piece, size_t t0, size_t t1,
                  float* out) = nullptr;
  // seg: n rows of kc decoded values, row r at seg + r * ld. packed: ceil(n / group) groups
  // of kc * group values; group g holds at [k * group + l] the value of row g * group + l
  // at position k (zero for rows past n).
  void (*pack)(const float* seg, size_t n, size_t kc, size_t ld, float* packed) = nullptr;
  // As decode_values() of rows [r0, r0 + n) at positions [k0, k0 + kc) and then pack(),
  // bit for bit, but straight from the blocks; false (nothing written) when the piece is not
  // one whole block of every row, or the code width is not handled: then the caller decodes
  // and packs. May be nullptr.
  bool (*pack_blocks)(const BlockMatrix& w, size_t r0, size_t n, size_t k0, size_t kc,
                      float* packed) = nullptr;
  // For i in the rows of tiles [t0, t1) (rows [t0 * h, min(m, t1 * h)), h = tile_rows(m))
  // and r in [0, n): y[i * ldy + r] = sum over k in [k0, k0 + kc) of x[i, k] * (value of
  // row r at k - k0), summed in order of k onto 0 or, when `accumulate`, onto the y already
  // there; xa as arrange() left it, k0 a multiple of `piece`. Each output's sum does not
  // depend on n, on the tiles or on which rows of y are asked for.
  void (*multiply)(const float* xa, size_t m, size_t t0, size_t t1, size_t cols, size_t piece,
                   size_t k0, const float* packed, size_t n, size_t kc, float* y, size_t ldy,
                   bool accumulate) = nullptr;
};

extern const PanelKernel kAvx512PanelKernel;  // only on processors with AVX-512F and FMA

}  // namespace kernels
