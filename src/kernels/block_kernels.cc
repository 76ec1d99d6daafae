// The plain dot-product kernel and exact value decoding of any range.
#include <algorithm>
#include <cstring>

#include "kernels/block_matrix.h"
#include "kernels/kernel_set.h"

namespace kernels {
namespace {

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One row's dot product, value by value in row order; the values as the plain decoder
// computes them (this file is built without floating-point contraction).
float plain_dot(const BlockMatrix& w, size_t r, const float* x) {
  float acc = 0.0f;
  const size_t first = r * w.cols;
  if (w.bits == 32) {
    for (size_t j = 0; j < w.cols; ++j) {
      const float product = load_f32(w.base + 4 * (first + j)) * x[j];
      acc += product;
    }
    return acc;
  }
  const size_t per_byte = codes_per_byte(w.bits);
  const uint32_t mask = (1u << w.bits) - 1;
  for (size_t j = 0; j < w.cols;) {
    // p is the value's place in its block and n the values left before the row or the block ends:
    // with cols 300 and r 1, i is 300, p 44 and n 212, then the next pass starts block 2 at p 0
    // with n 88.
    const size_t i = first + j, p = i % kBlockValues;
    const size_t n = std::min(w.cols - j, kBlockValues - p);
    const uint8_t* header = w.base + (i / kBlockValues) * w.stride;
    const float scale = load_f32(header), min = load_f32(header + 4);
    const uint8_t* codes = header + kBlockHeaderBytes;
    for (size_t k = p; k < p + n; ++k, ++j) {
      // Code k sits in byte k / per_byte at bit (k % per_byte) * bits, lowest bits first: for
      // 4-bit codes, k 5 is the high nibble of byte 2.
      const uint32_t code = (codes[k / per_byte] >> ((k % per_byte) * w.bits)) & mask;
      const float value = static_cast<float>(code) * scale + min;
      const float product = value * x[j];
      acc += product;
    }
  }
  return acc;
}

void plain_rows(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
                size_t y_stride) {
  for (size_t r = r0; r < r1; ++r) {
    // Input row i starts at x + i * cols and its outputs at y + i * y_stride; rows outside [r0,
    // r1) are not written.
    for (size_t i = 0; i < m; ++i) y[i * y_stride + r] = plain_dot(w, r, x + i * w.cols);
  }
}

}  // namespace

const DotKernel kPlainDotKernel{.group = 1, .arrange = nullptr, .rows = plain_rows};

void decode_values(const BlockMatrix& w, size_t first, std::span<float> out) {
  if (w.bits == 32) {
    std::memcpy(out.data(), w.base + 4 * first, out.size() * sizeof(float));
    return;
  }
  const BlockDecoder decode = active_set().decoders[coding_index_of_bits(w.bits)];
  float* dst = out.data();
  for (size_t i = first, end = first + out.size(); i < end;) {
    const size_t p = i % kBlockValues, n = std::min(end - i, kBlockValues - p);
    const uint8_t* header = w.base + (i / kBlockValues) * w.stride;
    const std::span<const uint8_t> codes(header + kBlockHeaderBytes,
                                         payload_of(w, i / kBlockValues));
    const float scale = load_f32(header), min = load_f32(header + 4);
    // A range that begins at position p decodes p + n values into a local block and keeps only the
    // last n; p + n never exceeds kBlockValues.
    if (p == 0) {
      decode(codes, {dst, n}, scale, min);
    } else {  // the decoders start at a block's first value
      float block[kBlockValues];
      decode(codes, {block, p + n}, scale, min);
      std::memcpy(dst, block + p, n * sizeof(float));
    }
    dst += n;
    i += n;
  }
}

void arrange_by_code(int bits, size_t lanes, const float* x, size_t cols, float* out) {
  // Raw floats count as one code per byte, so group is lanes and out is x copied unchanged.
  const size_t per_byte = bits == 32 ? 1 : codes_per_byte(bits);
  const size_t group = lanes * per_byte;
  for (size_t g = 0; g < cols; g += group) {
    for (size_t s = 0; s < per_byte; ++s) {
      // With bits 2 and lanes 8, per_byte is 4 and group 32, so out[g + 1] is x[g + 4]; cols must
      // be a multiple of group, as DotKernel::arrange requires.
      for (size_t l = 0; l < lanes; ++l) out[g + s * lanes + l] = x[g + l * per_byte + s];
    }
  }
}

}  // namespace kernels
