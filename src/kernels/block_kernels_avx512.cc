// AVX-512 steps of the dot-product kernels over coded blocks. A block's 16 (4-bit) or 4 (2-bit)
// possible values are computed once, exactly as the decoder computes them, and looked up by code
// with one permute per 16 weights; 8-bit codes are converted and scaled. x comes arranged so that
// the weights of one code position of 16 payload bytes (of 16 payload words for 4-bit codes)
// meet 16 consecutive inputs.
#include "kernels/avx512_intrinsics.h"

#include <cstring>

#include "kernels/dot_rows_body.h"

namespace kernels {
namespace {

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

struct Sums {
  __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps(), c = _mm512_setzero_ps(),
         d = _mm512_setzero_ps();
  __m512 total() const { return _mm512_add_ps(_mm512_add_ps(a, b), _mm512_add_ps(c, d)); }
  float sum() const { return _mm512_reduce_add_ps(total()); }
  float sum_with(const Sums& other) const {
    return _mm512_reduce_add_ps(_mm512_add_ps(total(), other.total()));
  }
};

// 64 values of a 4-bit block from 32 payload bytes. Each lane takes one 16-bit word, four
// codes, and the permute reads only the low four bits of an index, so each code costs at most
// a shift; x comes arranged as for 2-bit codes (x[4l + s] at lane l of vector s).
inline void step4(const uint8_t* codes, const float* x, __m512 table, Sums& acc) {
  const __m512i c =
      _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes)));
  acc.a = _mm512_fmadd_ps(_mm512_permutexvar_ps(c, table), _mm512_loadu_ps(x), acc.a);
  acc.b = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(c, 4), table),
                          _mm512_loadu_ps(x + 16), acc.b);
  acc.c = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(c, 8), table),
                          _mm512_loadu_ps(x + 32), acc.c);
  acc.d = _mm512_fmadd_ps(_mm512_permutexvar_ps(_mm512_srli_epi32(c, 12), table),
                          _mm512_loadu_ps(x + 48), acc.d);
}

// step4 of two rows at once, x's loads shared.
inline void pair_step4(const uint8_t* codes_a, const uint8_t* codes_b, const float* x,
                       __m512 table_a, __m512 table_b, Sums& a, Sums& b) {
  auto load = [](const uint8_t* p) {
    return _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  };
  const __m512i ca = load(codes_a), cb = load(codes_b);
  const __m512 x0 = _mm512_loadu_ps(x), x1 = _mm512_loadu_ps(x + 16), x2 = _mm512_loadu_ps(x + 32),
               x3 = _mm512_loadu_ps(x + 48);
  auto value = [](__m512i codes, int shift, __m512 table) {
    return _mm512_permutexvar_ps(_mm512_srli_epi32(codes, shift), table);
  };
  a.a = _mm512_fmadd_ps(_mm512_permutexvar_ps(ca, table_a), x0, a.a);
  b.a = _mm512_fmadd_ps(_mm512_permutexvar_ps(cb, table_b), x0, b.a);
  a.b = _mm512_fmadd_ps(value(ca, 4, table_a), x1, a.b);
  b.b = _mm512_fmadd_ps(value(cb, 4, table_b), x1, b.b);
  a.c = _mm512_fmadd_ps(value(ca, 8, table_a), x2, a.c);
  b.c = _mm512_fmadd_ps(value(cb, 8, table_b), x2, b.c);
  a.d = _mm512_fmadd_ps(value(ca, 12, table_a), x3, a.d);
  b.d = _mm512_fmadd_ps(value(cb, 12, table_b), x3, b.d);
}

// 64 values of a 2-bit block from 16 payload bytes.
inline void step2(const uint8_t* codes, const float* x, __m512 table, Sums& acc) {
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
inline void step8(const uint8_t* codes, const float* x, __m512 scale, __m512 min, Sums& acc) {
  auto value = [&](const uint8_t* p) {
    const __m512 product = _mm512_mul_ps(_mm512_cvtepi32_ps(load_codes16(p)), scale);
    return _mm512_add_ps(product, min);
  };
  acc.a = _mm512_fmadd_ps(value(codes), _mm512_loadu_ps(x), acc.a);
  acc.b = _mm512_fmadd_ps(value(codes + 16), _mm512_loadu_ps(x + 16), acc.b);
  acc.c = _mm512_fmadd_ps(value(codes + 32), _mm512_loadu_ps(x + 32), acc.c);
  acc.d = _mm512_fmadd_ps(value(codes + 48), _mm512_loadu_ps(x + 48), acc.d);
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

struct Avx512 {
  static constexpr size_t kLanes = 16;
  static constexpr size_t kStep = 64;
  using Acc = Sums;
  // 4-bit rows keep eight sums, so that the multiply-adds' latency is hidden, and go two at a
  // time when they can, the steps of both using the same loads of x.
  template <int Bits>
  static constexpr int kSumSets = Bits == 4 ? 2 : 1;
  template <int Bits>
  static constexpr bool kPairSteps = Bits == 4;

  // 4-bit codes are read four to a 16-bit word (step4), as 2-bit codes are four to a byte.
  static void arrange(int bits, const float* x, size_t cols, float* out) {
    if (bits == 2 || bits == 4) return arrange_by_four(x, cols, out);
    arrange_by_code(bits, kLanes, x, cols, out);
  }

  // 64 raw weights.
  static void raw_step(const float* p, const float* x, Sums& acc) {
    acc.a = _mm512_fmadd_ps(_mm512_loadu_ps(p), _mm512_loadu_ps(x), acc.a);
    acc.b = _mm512_fmadd_ps(_mm512_loadu_ps(p + 16), _mm512_loadu_ps(x + 16), acc.b);
    acc.c = _mm512_fmadd_ps(_mm512_loadu_ps(p + 32), _mm512_loadu_ps(x + 32), acc.c);
    acc.d = _mm512_fmadd_ps(_mm512_loadu_ps(p + 48), _mm512_loadu_ps(x + 48), acc.d);
  }

  struct Affine {
    __m512 scale, min;
  };

  // 8-bit codes are scaled and shifted; 2- and 4-bit codes look their value up in a table.
  template <int Bits>
  static auto block(const uint8_t* header) {
    if constexpr (Bits == 8) {
      return Affine{_mm512_set1_ps(load_f32(header)), _mm512_set1_ps(load_f32(header + 4))};
    } else {
      return block_values(header);
    }
  }

  template <int Bits, class Consts>
  static void step(const uint8_t* codes, const float* x, const Consts& k, Sums& acc) {
    if constexpr (Bits == 8) step8(codes, x, k.scale, k.min, acc);
    if constexpr (Bits == 4) step4(codes, x, k, acc);
    if constexpr (Bits == 2) step2(codes, x, k, acc);
  }

  template <int Bits>
  static void pair_step(const uint8_t* codes_a, const uint8_t* codes_b, const float* x,
                        __m512 table_a, __m512 table_b, Sums& a, Sums& b) {
    pair_step4(codes_a, codes_b, x, table_a, table_b, a, b);
  }
};

}  // namespace

const DotKernel kAvx512DotKernel = dot_kernel<Avx512>();

}  // namespace kernels
