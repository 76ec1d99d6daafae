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

#include "kernels/coding.h"

namespace kernels {

// [rows, cols] in row-major order over a chain of equal, full blocks, the last of which may
// be shorter: value i lies in block i / 256 at position i % 256, and block b's header starts
// at base + b * stride. Raw weights (bits 32) are rows * cols little-endian floats from
// base, possibly unaligned.
struct BlockMatrix {
  const uint8_t* base = nullptr;
  size_t stride = 0;  // bytes from one block header to the next: 12 + payload length
  int bits = 0;       // 2, 4 or 8; 32 for raw floats
  size_t rows = 0;
  size_t cols = 0;
  // Payload bytes of the block holding the last value, when that block is shorter than the
  // others (0: as long as the others). Nothing reads past them.
  size_t last_payload = 0;
};

// Payload bytes of block b of w.
inline size_t payload_of(const BlockMatrix& w, size_t b) {
  const bool last = b == (w.rows * w.cols - 1) / kBlockValues;
  return last && w.last_payload != 0 ? w.last_payload : w.stride - kBlockHeaderBytes;
}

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

// The variants (the kernel sets choose among them). The plain one takes any shape; the
// vector ones need cols to be a multiple of 64 (so that no group straddles a row or block
// boundary, and every read of a block's codes ends inside the codes a row uses).
extern const DotKernel kPlainDotKernel;
extern const DotKernel kAvx2DotKernel;    // only on processors with AVX2 and FMA
extern const DotKernel kAvx512DotKernel;  // only on processors with AVX-512F, AVX2 and FMA

// True when the vector dot kernels take w's shape.
inline bool vector_shape(const BlockMatrix& w) {
  return w.cols % 64 == 0;
}

// Writes values [first, first + out.size()) of w (row-major positions) into out, decoded
// exactly as the active set's block decoders decode them.
void decode_values(const BlockMatrix& w, size_t first, std::span<float> out);

// Within groups of g = lanes * codes-per-byte values: out[s * lanes + l] = x[l * per_byte +
// s], the order in which a vector of `lanes` payload bytes yields its codes.
void arrange_by_code(int bits, size_t lanes, const float* x, size_t cols, float* out);

}  // namespace kernels
