// AVX2 dot-product kernels over coded blocks: eight codes at a time are converted to floats,
// scaled and shifted exactly as the decoder does it (two rounded operations), then
// multiplied into the sums. x comes arranged so that the weights of one code position of 8
// payload bytes meet 8 consecutive inputs.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "kernels/block_matrix.h"

namespace kernels {
namespace {

constexpr size_t kLanes = 8;

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__m256i load_codes8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

struct Acc {
  __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps(), c = _mm256_setzero_ps(),
         d = _mm256_setzero_ps();
  float sum() const {
    const __m256 s = _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
    __m128 q = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    q = _mm_add_ps(q, _mm_movehl_ps(q, q));
    q = _mm_add_ss(q, _mm_movehdup_ps(q));
    return _mm_cvtss_f32(q);
  }
};

struct Block {
  __m256 scale, min;
  __m256 value(__m256i codes) const {
    const __m256 product = _mm256_mul_ps(_mm256_cvtepi32_ps(codes), scale);
    return _mm256_add_ps(product, min);
  }
};

// 32 values of a 4-bit block from 16 payload bytes.
inline void step4(const uint8_t* codes, const float* x, const Block& k, Acc& acc) {
  const __m256i lo = _mm256_set1_epi32(15);
  const __m256i b0 = load_codes8(codes), b1 = load_codes8(codes + 8);
  acc.a = _mm256_fmadd_ps(k.value(_mm256_and_si256(b0, lo)), _mm256_loadu_ps(x), acc.a);
  acc.b = _mm256_fmadd_ps(k.value(_mm256_srli_epi32(b0, 4)), _mm256_loadu_ps(x + 8), acc.b);
  acc.c = _mm256_fmadd_ps(k.value(_mm256_and_si256(b1, lo)), _mm256_loadu_ps(x + 16), acc.c);
  acc.d = _mm256_fmadd_ps(k.value(_mm256_srli_epi32(b1, 4)), _mm256_loadu_ps(x + 24), acc.d);
}

// 32 values of a 2-bit block from 8 payload bytes.
inline void step2(const uint8_t* codes, const float* x, const Block& k, Acc& acc) {
  const __m256i mask = _mm256_set1_epi32(3);
  const __m256i b = load_codes8(codes);
  auto code = [&](int shift) { return _mm256_and_si256(_mm256_srli_epi32(b, shift), mask); };
  acc.a = _mm256_fmadd_ps(k.value(code(0)), _mm256_loadu_ps(x), acc.a);
  acc.b = _mm256_fmadd_ps(k.value(code(2)), _mm256_loadu_ps(x + 8), acc.b);
  acc.c = _mm256_fmadd_ps(k.value(code(4)), _mm256_loadu_ps(x + 16), acc.c);
  acc.d = _mm256_fmadd_ps(k.value(code(6)), _mm256_loadu_ps(x + 24), acc.d);
}

// 32 values of an 8-bit block from 32 payload bytes.
inline void step8(const uint8_t* codes, const float* x, const Block& k, Acc& acc) {
  acc.a = _mm256_fmadd_ps(k.value(load_codes8(codes)), _mm256_loadu_ps(x), acc.a);
  acc.b = _mm256_fmadd_ps(k.value(load_codes8(codes + 8)), _mm256_loadu_ps(x + 8), acc.b);
  acc.c = _mm256_fmadd_ps(k.value(load_codes8(codes + 16)), _mm256_loadu_ps(x + 16), acc.c);
  acc.d = _mm256_fmadd_ps(k.value(load_codes8(codes + 24)), _mm256_loadu_ps(x + 24), acc.d);
}

template <int Bits>
float dot_row(const BlockMatrix& w, size_t r, const float* x) {
  Acc acc;
  const size_t first = r * w.cols;
  if constexpr (Bits == 32) {
    const uint8_t* row = w.base + 4 * first;
    for (size_t j = 0; j < w.cols; j += 32) {
      const auto* p = reinterpret_cast<const float*>(row + 4 * j);  // unaligned loads only
      acc.a = _mm256_fmadd_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(x + j), acc.a);
      acc.b = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(x + j + 8), acc.b);
      acc.c = _mm256_fmadd_ps(_mm256_loadu_ps(p + 16), _mm256_loadu_ps(x + j + 16), acc.c);
      acc.d = _mm256_fmadd_ps(_mm256_loadu_ps(p + 24), _mm256_loadu_ps(x + j + 24), acc.d);
    }
    return acc.sum();
  } else {
    for (size_t j = 0; j < w.cols;) {
      const size_t i = first + j, p = i % kBlockValues;
      const size_t n = std::min(w.cols - j, kBlockValues - p);
      const uint8_t* header = w.base + (i / kBlockValues) * w.stride;
      const uint8_t* codes = header + kBlockHeaderBytes + p * Bits / 8;
      const Block k{_mm256_set1_ps(load_f32(header)), _mm256_set1_ps(load_f32(header + 4))};
      for (size_t c = 0; c < n; c += 32) {
        if constexpr (Bits == 8) step8(codes + c, x + j + c, k, acc);
        if constexpr (Bits == 4) step4(codes + c / 2, x + j + c, k, acc);
        if constexpr (Bits == 2) step2(codes + c / 4, x + j + c, k, acc);
      }
      j += n;
    }
    return acc.sum();
  }
}

template <int Bits>
void rows_of(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
             size_t y_stride) {
  for (size_t r = r0; r < r1; ++r) {
    for (size_t i = 0; i < m; ++i) y[i * y_stride + r] = dot_row<Bits>(w, r, x + i * w.cols);
  }
}

void rows(const BlockMatrix& w, size_t r0, size_t r1, const float* x, size_t m, float* y,
          size_t y_stride) {
  switch (w.bits) {
    case 32:
      return rows_of<32>(w, r0, r1, x, m, y, y_stride);
    case 8:
      return rows_of<8>(w, r0, r1, x, m, y, y_stride);
    case 4:
      return rows_of<4>(w, r0, r1, x, m, y, y_stride);
    default:
      return rows_of<2>(w, r0, r1, x, m, y, y_stride);
  }
}

void arrange(int bits, const float* x, size_t cols, float* out) {
  arrange_by_code(bits, kLanes, x, cols, out);
}

}  // namespace

const DotKernel kAvx2DotKernel{.group = 32, .arrange = arrange, .rows = rows};

}  // namespace kernels
