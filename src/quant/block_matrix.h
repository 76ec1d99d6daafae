// A weight matrix read in place from its blocks in the mapped model file, and the kernels
// that multiply it without writing the decoded matrix out.
//
// Every weight value that enters a product is exactly the decoder's: float(code) * scale,
// rounded, then + min, rounded. Only the dot products' own sums may be ordered and fused
// freely, so kernel variants differ from each other only by summation order; a variant
// always sums one output value in the same order, whatever the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quant::detail {

inline constexpr size_t kBlockValues = 256;
inline constexpr size_t kBlockHeaderBytes = 12;

// [rows, cols] in row-major order over a chain of equal, full blocks: value i lies in block
// i / 256 at position i % 256, and block b's header starts at base + b * stride. Raw weights
// (bits 32) are rows * cols little-endian floats from base, possibly unaligned.
struct BlockMatrix {
  const uint8_t* base = nullptr;
  size_t stride = 0;  // bytes from one block header to the next: 12 + payload length
  int bits = 0;       // 2, 4 or 8; 32 for raw floats
  size_t rows = 0;
  size_t cols = 0;
};

// Code width of a kind byte: 32 (raw), 4, 8, anything else 2.
int bits_of_kind(uint8_t kind);

// One way of computing dot products of weight rows with input rows.
struct DotKernel {
  // Values of a "group" of x that the kernel reorders (1: x is used as it is).
  size_t group = 1;
  // x (cols values) rearranged for rows(): within each group of `group` values, the values
  // that meet code k of every payload byte lie together. cols is a multiple of group.
  void (*arrange)(int bits, const float* x, size_t cols, float* out) = nullptr;
  // y[i * y_stride + r] = sum over j of W[r, j] * x[i * cols + j] for r in [r0, r1) and i in
  // [0, m), with x as arrange() left it.
  void (*rows)(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
               size_t y_stride) = nullptr;
};

// The variants. The plain one takes any shape; the vector ones need cols to be a multiple
// of 64 for coded weights (so that no group straddles a row or block boundary).
const DotKernel& plain_dot_kernel();
const DotKernel* avx2_dot_kernel();    // nullptr when not built for this processor
const DotKernel* avx512_dot_kernel();  // nullptr when not built for this processor

// The fastest kernel this processor runs for w's shape. The processor is asked once.
const DotKernel& dot_kernel_for(const BlockMatrix& w);

// Writes values [first, first + out.size()) of w (row-major positions) into out, decoded
// exactly as the block decoders decode them.
void decode_values(const BlockMatrix& w, size_t first, std::span<float> out);

// Within groups of g = lanes * codes-per-byte values: out[s * lanes + l] = x[l * per_byte +
// s], the order in which a vector of `lanes` payload bytes yields its codes.
void arrange_by_code(int bits, size_t lanes, const float* x, size_t cols, float* out);

}  // namespace quant::detail
