// Walking N strided operands of one shape together: the dimensions are coalesced where
// every operand is contiguous across them, and the innermost run is handed to a kernel
// with one offset per operand, so that kernels see long unit-stride (or zero-stride) runs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "platform/workers/workers.h"

namespace tensor::detail {

template <size_t N>
struct StridedPlan {
  std::vector<size_t> sizes;                   // outermost first; at least one entry
  std::array<std::vector<size_t>, N> strides;  // per operand, one per entry of sizes
  size_t numel = 1;

  size_t inner() const { return sizes.back(); }
  size_t inner_stride(size_t k) const { return strides[k].back(); }
};

// The plan for a shape and the strides of N operands viewed with that shape. Dimensions of
// size 1 are dropped; neighbours are merged when every operand steps over them as one.
template <size_t N>
StridedPlan<N> make_plan(const std::vector<size_t>& shape,
                         const std::array<const std::vector<size_t>*, N>& strides) {
  StridedPlan<N> plan;
  for (size_t d = 0; d < shape.size(); ++d) {
    plan.numel *= shape[d];
    if (shape[d] == 1) continue;
    bool merge = !plan.sizes.empty();
    for (size_t k = 0; k < N && merge; ++k)
      merge = plan.strides[k].back() == (*strides[k])[d] * shape[d];
    if (merge) {
      plan.sizes.back() *= shape[d];
      for (size_t k = 0; k < N; ++k) plan.strides[k].back() = (*strides[k])[d];
    } else {
      plan.sizes.push_back(shape[d]);
      for (size_t k = 0; k < N; ++k) plan.strides[k].push_back((*strides[k])[d]);
    }
  }
  if (plan.sizes.empty()) {
    plan.sizes.push_back(1);
    for (size_t k = 0; k < N; ++k) plan.strides[k].push_back(1);
  }
  if (plan.numel == 0) plan.sizes.assign(1, 0);
  for (size_t k = 0; k < N && plan.numel == 0; ++k) plan.strides[k].assign(1, 1);
  return plan;
}

// Calls run(offsets, len) for every innermost run that covers flat positions [begin, end)
// of the plan's index space; offsets[k] is operand k's element offset of the run's start.
template <size_t N, class Run>
void walk_range(const StridedPlan<N>& plan, size_t begin, size_t end, Run&& run) {
  const size_t rank = plan.sizes.size();
  const size_t inner = plan.inner();
  if (inner == 0 || begin >= end) return;
  std::vector<size_t> idx(rank, 0);
  std::array<size_t, N> base{};
  size_t row = begin / inner;
  size_t col = begin % inner;
  for (size_t d = rank - 1; d-- > 0;) {
    idx[d] = row % plan.sizes[d];
    row /= plan.sizes[d];
    for (size_t k = 0; k < N; ++k) base[k] += idx[d] * plan.strides[k][d];
  }
  size_t pos = begin;
  while (pos < end) {
    size_t len = std::min(inner - col, end - pos);
    std::array<size_t, N> offs;
    for (size_t k = 0; k < N; ++k) offs[k] = base[k] + col * plan.strides[k][rank - 1];
    run(offs, len);
    pos += len;
    col = 0;
    for (size_t d = rank - 1; d-- > 0;) {  // advance the outer odometer
      for (size_t k = 0; k < N; ++k) base[k] += plan.strides[k][d];
      if (++idx[d] < plan.sizes[d]) break;
      for (size_t k = 0; k < N; ++k) base[k] -= plan.sizes[d] * plan.strides[k][d];
      idx[d] = 0;
    }
  }
}

// walk_range over the whole plan, spread over worker threads when it has at least
// 2 * min_per_thread elements.
template <size_t N, class Run>
void walk_parallel(const StridedPlan<N>& plan, size_t min_per_thread, Run&& run) {
  workers::parallel_for(plan.numel, min_per_thread, 16,
               [&](size_t b, size_t e) { walk_range(plan, b, e, run); });
}

}  // namespace tensor::detail
