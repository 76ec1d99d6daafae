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
//     // Optional: rows of whole blocks two at a time, the steps of both sharing x's loads;
//     // each row's sums in exactly the order of its own dot_row.
//     template <int Bits> static constexpr bool kPairSteps;
//     template <int Bits> static void pair_step(const uint8_t* codes_a,
//                                               const uint8_t* codes_b, const float* x,
//                                               const Consts& ka, const Consts& kb,
//                                               Acc& acc_a, Acc& acc_b);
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

// How far ahead of the block being summed its stream of weights is asked for: with one or two
// threads the kernel's sums leave the hardware's prefetching behind, and the core waits on
// memory between blocks.
constexpr uintptr_t kFetchAheadBytes = 2048;

// Asks for the block kFetchAheadBytes after `header` to be brought into the first-level cache
// (the rows' blocks lie end to end, so past a row's end that is the next row's): a hint, which
// changes no value and never faults, even past the end of the weights.
[[gnu::always_inline]] inline void fetch_ahead(const uint8_t* header, size_t stride) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(header) + kFetchAheadBytes;
  for (size_t o = 0; o < stride; o += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(at + o), 0, 3);
  __builtin_prefetch(reinterpret_cast<const void*>(at + stride - 1), 0, 3);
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
      fetch_ahead(header, w.stride);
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
constexpr bool pair_steps() {
  if constexpr (requires { Isa::template kPairSteps<Bits>; }) {
    return Isa::template kPairSteps<Bits>;
  } else {
    return false;
  }
}

// dot_row of rows a and b of whole blocks, in one pass over x: *ya and *yb as dot_row gives
// them, bit for bit (the same steps into the same sums, in the same order).
template <class Isa, int Bits>
void dot_pair(const BlockMatrix& w, size_t a, size_t b, const float* x, float* ya, float* yb) {
  typename Isa::Acc acc_a, acc_b;
  [[maybe_unused]] typename Isa::Acc second_a, second_b;  // only with two sets of sums
  const size_t blocks = w.cols / kBlockValues, stride = w.stride;
  const uint8_t* ha = w.base + a * blocks * stride;
  const uint8_t* hb = w.base + b * blocks * stride;
  for (size_t j = 0; j < w.cols; j += kBlockValues, ha += stride, hb += stride) {
    fetch_ahead(ha, stride);
    fetch_ahead(hb, stride);
    const auto ka = Isa::template block<Bits>(ha), kb = Isa::template block<Bits>(hb);
    const uint8_t* ca = ha + kBlockHeaderBytes;
    const uint8_t* cb = hb + kBlockHeaderBytes;
    constexpr size_t kStepBytes = Isa::kStep * Bits / 8;
    // A block's steps unrolled: the pass is short and the loads run ahead.
    if constexpr (sum_sets<Isa, Bits>() == 2) {
#pragma GCC unroll 8
      for (size_t c = 0, o = 0; c < kBlockValues; c += 2 * Isa::kStep, o += 2 * kStepBytes) {
        Isa::template pair_step<Bits>(ca + o, cb + o, x + j + c, ka, kb, acc_a, acc_b);
        const size_t c1 = c + Isa::kStep, o1 = o + kStepBytes;
        Isa::template pair_step<Bits>(ca + o1, cb + o1, x + j + c1, ka, kb, second_a, second_b);
      }
    } else {
#pragma GCC unroll 8
      for (size_t c = 0, o = 0; c < kBlockValues; c += Isa::kStep, o += kStepBytes) {
        Isa::template pair_step<Bits>(ca + o, cb + o, x + j + c, ka, kb, acc_a, acc_b);
      }
    }
  }
  if constexpr (sum_sets<Isa, Bits>() == 2) {
    *ya = acc_a.sum_with(second_a);
    *yb = acc_b.sum_with(second_b);
  } else {
    *ya = acc_a.sum();
    *yb = acc_b.sum();
  }
}

// Rows of whole blocks, with pair steps, go two at a time: row r with row r + h, h half the
// rows, so that the pass reads two streams of weights far apart. Each row's value is the
// one dot_row gives, however the rows are split into chunks.
template <class Isa, int Bits>
void rows_of(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
             size_t y_stride) {
  size_t r = r0;
  if constexpr (pair_steps<Isa, Bits>()) {
    if (w.cols % kBlockValues == 0) {
      const size_t h = (r1 - r0) / 2;
      for (; r < r0 + h; ++r) {
        for (size_t i = 0; i < m; ++i) {
          float* yi = y + i * y_stride;
          dot_pair<Isa, Bits>(w, r, r + h, x + i * w.cols, yi + r, yi + r + h);
        }
      }
      r = r0 + 2 * h;
    }
  }
  for (; r < r1; ++r) {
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
