// The body of the vector dot-product kernels, included by each instruction set's kernel file
// and compiled with its flags. The block walk, the rows and the input arrangement are
// written once here; the instruction set's file supplies only the steps that use its
// intrinsics, as a traits struct:
//
//   struct Isa {
//     static constexpr size_t kLanes;  // floats in one vector
//     static constexpr size_t kStep;   // values of one step: four vectors
//     struct Acc { float sum() const; };                        // the step's four sums
//     static void raw_step(const float* w, const float* x, Acc& acc);
//     template <int Bits> static Consts block(const uint8_t* header);  // per block
//     template <int Bits> static void step(const uint8_t* codes, const float* x,
//                                          const Consts& k, Acc& acc);
//     // Optional: two sets of sums for a code width (default one), steps of a block
//     // alternating between them, the first set taking an odd step left over; the row's sum
//     // is then first.sum_with(second).
//     template <int Bits> static constexpr int kSumSets;
//     float Acc::sum_with(const Acc& other) const;
//     // Optional: x arranged for rows() (default arrange_by_code with kLanes lanes).
//     static void arrange(int bits, const float* x, size_t cols, float* out);
//   };
//
// A step takes kStep values from kStep * Bits / 8 payload bytes; the values are exactly the
// decoder's, so a kernel differs from the plain one only by its summation order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kernels/block_matrix.h"

namespace kernels {
namespace {

template <class Isa, int Bits>
constexpr int sum_sets() {
  if constexpr (requires { Isa::template kSumSets<Bits>; }) {
    return Isa::template kSumSets<Bits>;
  } else {
    return 1;
  }
}

template <class Isa, int Bits>
float dot_row(const BlockMatrix& w, size_t r, const float* x) {
  typename Isa::Acc acc;
  const size_t first = r * w.cols;
  if constexpr (Bits == 32) {
    const uint8_t* row = w.base + 4 * first;
    for (size_t j = 0; j < w.cols; j += Isa::kStep) {
      const auto* p = reinterpret_cast<const float*>(row + 4 * j);  // unaligned loads only
      Isa::raw_step(p, x + j, acc);
    }
    return acc.sum();
  } else {
    [[maybe_unused]] typename Isa::Acc second;  // only with two sets of sums
    for (size_t j = 0; j < w.cols;) {
      const size_t i = first + j, p = i % kBlockValues;
      const size_t n = std::min(w.cols - j, kBlockValues - p);
      const uint8_t* header = w.base + (i / kBlockValues) * w.stride;
      const uint8_t* codes = header + kBlockHeaderBytes + p * Bits / 8;
      const auto k = Isa::template block<Bits>(header);
      size_t c = 0;
      if constexpr (sum_sets<Isa, Bits>() == 2) {
        for (; c + 2 * Isa::kStep <= n; c += 2 * Isa::kStep) {
          Isa::template step<Bits>(codes + c * Bits / 8, x + j + c, k, acc);
          const size_t c1 = c + Isa::kStep;
          Isa::template step<Bits>(codes + c1 * Bits / 8, x + j + c1, k, second);
        }
      }
      for (; c < n; c += Isa::kStep) {
        Isa::template step<Bits>(codes + c * Bits / 8, x + j + c, k, acc);
      }
      j += n;
    }
    if constexpr (sum_sets<Isa, Bits>() == 2) {
      return acc.sum_with(second);
    } else {
      return acc.sum();
    }
  }
}

template <class Isa, int Bits>
void rows_of(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
             size_t y_stride) {
  for (size_t r = r0; r < r1; ++r) {
    for (size_t i = 0; i < m; ++i) y[i * y_stride + r] = dot_row<Isa, Bits>(w, r, x + i * w.cols);
  }
}

template <class Isa>
void rows(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
          size_t y_stride) {
  switch (w.bits) {
    case 32:
      return rows_of<Isa, 32>(w, r0, r1, x, m, y, y_stride);
    case 8:
      return rows_of<Isa, 8>(w, r0, r1, x, m, y, y_stride);
    case 4:
      return rows_of<Isa, 4>(w, r0, r1, x, m, y, y_stride);
    default:
      return rows_of<Isa, 2>(w, r0, r1, x, m, y, y_stride);
  }
}

template <class Isa>
void arrange(int bits, const float* x, size_t cols, float* out) {
  if constexpr (requires { Isa::arrange(bits, x, cols, out); }) {
    Isa::arrange(bits, x, cols, out);
  } else {
    arrange_by_code(bits, Isa::kLanes, x, cols, out);
  }
}

// The kernel of an instruction set: x arranged in groups of one step.
template <class Isa>
constexpr DotKernel dot_kernel() {
  return DotKernel{.group = Isa::kStep, .arrange = arrange<Isa>, .rows = rows<Isa>};
}

}  // namespace
}  // namespace kernels
