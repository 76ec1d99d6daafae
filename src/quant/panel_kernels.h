// Kernels that multiply input rows with decoded weight panels: the panel is packed so that
// the values of 32 consecutive weight rows at one position lie together, and the product
// runs in register tiles of a few input rows by 32 weight rows.
#pragma once

#include <cstddef>

namespace quant::detail {

struct PanelKernel {
  // Weight rows per packed group; a panel's rows are padded with zeros to a multiple.
  size_t group = 32;
  // seg: n rows of kc decoded values, row r at seg + r * ld. packed: ceil(n / group) groups
  // of kc * group values; group g holds at [k * group + l] the value of row g * group + l
  // at position k (zero for rows past n).
  void (*pack)(const float* seg, size_t n, size_t kc, size_t ld, float* packed) = nullptr;
  // For i in [0, m) and r in [0, n): y[i * ldy + r] = sum over k in [0, kc) of
  // x[i * ldx + k] * (value of row r at k), summed in order of k onto 0 or, when
  // `accumulate`, onto the y already there. Each output's sum does not depend on m or n.
  void (*multiply)(const float* x, size_t ldx, size_t m, const float* packed, size_t n,
                   size_t kc, float* y, size_t ldy, bool accumulate) = nullptr;
};

const PanelKernel* avx512_panel_kernel();  // nullptr when not built for this processor

// The panel kernel this processor runs, or nullptr: then panels go through BLAS. The
// processor is asked once.
const PanelKernel* panel_kernel();

}  // namespace quant::detail
