// AVX-512 dot-product kernels over coded blocks. A block's 16 (4-bit) or 4 (2-bit) possible
// values are computed once, exactly as the decoder computes them, and looked up by code with
// one permute per 16 weights; 8-bit codes are converted and scaled. x comes arranged so that
// the weights of one code position of 16 payload bytes (of 16 payload words for 4-bit codes)
// meet 16 consecutive inputs.
// GCC 12's AVX-512 headers start conversions from an "undefined" register, which its
// uninitialised-value warning mistakes for a read.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "quant/block_matrix.h"

namespace quant::detail {
namespace {

constexpr size_t kLanes = 16;

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// (code * scale) + min for the codes 0..15, two rounded operations (no contraction here).
__m512 block_values(const uint8_t* header) {
  const __m512 codes = _mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512 product = _mm512_mul_ps(codes, _mm512_set1_ps(load_f32(header)));
  return _mm512_add_ps(product, _mm512_set1_ps(load_f32(header + 4)));
}

__m512i load_codes16(const uint8_t* p) {
  return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct Acc {
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps(), c = _mm512_setzero_ps(),
         d = _mm512_setzero_ps();
  float sum() const {
    return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)));
  }
};

// 64 values of a 4-bit block from 32 payload bytes, onto four of a row's sums. Each lane
// takes one 16-bit word, four codes, and the permute reads only the low four bits of an
// index, so each code costs at most a shift; x comes arranged as for 2-bit codes (x[4l + s]
// at lane l of vector s).
inline void step4(const uint8_t* codes, const __m512 (&x)[4], __m512 table, __m512* acc) {
  const __m512i c =
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
  acc[0] = _mm512_fmadd_ps(_mm512_permutexvar_ps(c, table), x[0], acc[0]);
  acc[1] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(c, 4), table), x[1], acc[1]);
  acc[2] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(c, 8), table), x[2], acc[2]);
  acc[3] = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(c, 12), table), x[3], acc[3]);
}

inline void load_x64(const float* x, __m512 (&v)[4]) {
  for (int q = 0; q < 4; ++q) v[q] = _mm512_loadu_ps(x + 16 * q);
}

// Row r of a 4-bit weight times one input row, with eight sums (the multiply-adds' latency
// hidden): 64 values after 64 alternate between two sets of four, blocks in row order.
float dot_row4(const BlockMatrix& w, size_t r, const float* x) {
  const __m512 zero = _mm512_setzero_ps();
  __m512 acc[8] = {zero, zero, zero, zero, zero, zero, zero, zero};  // in registers, no memset
  const size_t first = r * w.cols;
  for (size_t j = 0; j < w.cols;) {
    const size_t i = first + j, p = i % kBlockValues;
    const size_t n = std::min(w.cols - j, kBlockValues - p);
    const uint8_t* header = w.base + (i / kBlockValues) * w.stride;
    const __m512 table = block_values(header);
    const uint8_t* codes = header + kBlockHeaderBytes + p / 2;
    __m512 xv[4];
    size_t k = 0;
    for (; k + 128 <= n; k += 128) {
      load_x64(x + j + k, xv);
      step4(codes + k / 2, xv, table, acc);
      load_x64(x + j + k + 64, xv);
      step4(codes + k / 2 + 32, xv, table, acc + 4);
    }
    if (k < n) {  // the last 64 values of this row's part of the block
      load_x64(x + j + k, xv);
      step4(codes + k / 2, xv, table, acc);
    }
    j += n;
  }
  const __m512 s =
      _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3])),
                    _mm512_add_ps(_mm512_add_ps(acc[4], acc[5]), _mm512_add_ps(acc[6], acc[7])));
  return _mm512_reduce_add_ps(s);
}

// 64 values of a 2-bit block from 16 payload bytes.
inline void step2(const uint8_t* codes, const float* x, __m512 table, Acc& acc) {
  const __m512i mask = _mm512_set1_epi32(3);
  const __m512i b = load_codes16(codes);
  acc.a = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_and_si512(b, mask), table),
                          _mm512_loadu_ps(x), acc.a);
  acc.b =
      _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_and_si512(_mm512_srli_epi32(b, 2), mask), table),
                      _mm512_loadu_ps(x + 16), acc.b);
  acc.c =
      _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_and_si512(_mm512_srli_epi32(b, 4), mask), table),
                      _mm512_loadu_ps(x + 32), acc.c);
  acc.d = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(b, 6), table),
                          _mm512_loadu_ps(x + 48), acc.d);
}

// 64 values of an 8-bit block from 64 payload bytes.
inline void step8(const uint8_t* codes, const float* x, __m512 scale, __m512 min, Acc& acc) {
  auto value = [&](const uint8_t* p) {
    const __m512 product = _mm512_mul_ps(_mm512_cvtepi32_ps(load_codes16(p)), scale);
    return _mm512_add_ps(product, min);
  };
  acc.a = _mm512_fmadd_ps(value(codes), _mm512_loadu_ps(x), acc.a);
  acc.b = _mm512_fmadd_ps(value(codes + 16), _mm512_loadu_ps(x + 16), acc.b);
  acc.c = _mm512_fmadd_ps(value(codes + 32), _mm512_loadu_ps(x + 32), acc.c);
  acc.d = _mm512_fmadd_ps(value(codes + 48), _mm512_loadu_ps(x + 48), acc.d);
}

template <int Bits>
float dot_row(const BlockMatrix& w, size_t r, const float* x) {
  Acc acc;
  const size_t first = r * w.cols;
  if constexpr (Bits == 32) {
    const uint8_t* row = w.base + 4 * first;
    for (size_t j = 0; j < w.cols; j += 64) {
      const auto* p = reinterpret_cast<const float*>(row + 4 * j);  // unaligned loads only
      acc.a = _mm512_fmadd_ps(_mm512_loadu_ps(p), _mm512_loadu_ps(x + j), acc.a);
      acc.b = _mm512_fmadd_ps(_mm512_loadu_ps(p + 16), _mm512_loadu_ps(x + j + 16), acc.b);
      acc.c = _mm512_fmadd_ps(_mm512_loadu_ps(p + 32), _mm512_loadu_ps(x + j + 32), acc.c);
      acc.d = _mm512_fmadd_ps(_mm512_loadu_ps(p + 48), _mm512_loadu_ps(x + j + 48), acc.d);
    }
    return acc.sum();
  } else if constexpr (Bits == 4) {
    return dot_row4(w, r, x);
  } else {
    for (size_t j = 0; j < w.cols;) {
      const size_t i = first + j, p = i % kBlockValues;
      const size_t n = std::min(w.cols - j, kBlockValues - p);
      const uint8_t* header = w.base + (i / kBlockValues) * w.stride;
      const uint8_t* codes = header + kBlockHeaderBytes + p * Bits / 8;
      if constexpr (Bits == 8) {
        const __m512 scale = _mm512_set1_ps(load_f32(header));
        const __m512 min = _mm512_set1_ps(load_f32(header + 4));
        for (size_t k = 0; k < n; k += 64) step8(codes + k, x + j + k, scale, min, acc);
      } else {
        const __m512 table = block_values(header);
        for (size_t k = 0; k < n; k += 64) step2(codes + k / 4, x + j + k, table, acc);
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

// arrange_by_code(2, 16, ...) with permutes: within each 64 values, vector s takes
// x[4l + s] for its lanes l, eight lanes from each half.
void arrange_by_four(const float* x, size_t cols, float* out) {
  __m512i index[4];
  for (int s = 0; s < 4; ++s) {
    index[s] = _mm512_add_epi32(
        _mm512_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28, 0, 4, 8, 12, 16, 20, 24, 28),
        _mm512_set1_epi32(s));
  }
  for (size_t g = 0; g < cols; g += 64) {
    const __m512 a = _mm512_loadu_ps(x + g), b = _mm512_loadu_ps(x + g + 16),
                 c = _mm512_loadu_ps(x + g + 32), d = _mm512_loadu_ps(x + g + 48);
    for (int s = 0; s < 4; ++s) {
      const __m512 low = _mm512_permutex2var_ps(a, index[s], b);
      const __m512 high = _mm512_permutex2var_ps(c, index[s], d);
      _mm512_storeu_ps(out + g + 16 * s, _mm512_mask_blend_ps(0xff00, low, high));
    }
  }
}

// 4-bit codes are read four to a 16-bit word (step4), as 2-bit codes are read four to a byte.
void arrange(int bits, const float* x, size_t cols, float* out) {
  if (bits == 2 || bits == 4) return arrange_by_four(x, cols, out);
  arrange_by_code(bits, kLanes, x, cols, out);
}

const DotKernel kAvx512{.group = 64, .arrange = arrange, .rows = rows};

}  // namespace

const DotKernel* avx512_dot_kernel() {
  static const bool kSupported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0;
  }();
  return kSupported ? &kAvx512 : nullptr;
}

}  // namespace quant::detail
