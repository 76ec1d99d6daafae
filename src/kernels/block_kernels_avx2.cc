// AVX2 steps of the dot-product kernels over coded blocks: eight codes at a time are
// converted to floats, scaled and shifted exactly as the decoder does it (two rounded
// operations), then multiplied into the sums. x comes arranged so that the weights of one
// code position of 8 payload bytes meet 8 consecutive inputs.
#include <immintrin.h>

#include <cstring>

#include "kernels/dot_rows_body.h"

namespace kernels {
namespace {

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

__m256i load_codes8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

struct Sums {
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
inline void step4(const uint8_t* codes, const float* x, const Block& k, Sums& acc) {
  const __m256i lo = _mm256_set1_epi32(15);
  const __m256i b0 = load_codes8(codes), b1 = load_codes8(codes + 8);
  acc.a = _mm256_fmadd_ps(k.value(_mm256_and_si256(b0, lo)), _mm256_loadu_ps(x), acc.a);
  acc.b = _mm256_fmadd_ps(k.value(_mm256_srli_epi32(b0, 4)), _mm256_loadu_ps(x + 8), acc.b);
  acc.c = _mm256_fmadd_ps(k.value(_mm256_and_si256(b1, lo)), _mm256_loadu_ps(x + 16), acc.c);
  acc.d = _mm256_fmadd_ps(k.value(_mm256_srli_epi32(b1, 4)), _mm256_loadu_ps(x + 24), acc.d);
}

// 32 values of a 2-bit block from 8 payload bytes.
inline void step2(const uint8_t* codes, const float* x, const Block& k, Sums& acc) {
  const __m256i mask = _mm256_set1_epi32(3);
  const __m256i b = load_codes8(codes);
  auto code = [&](int shift) { return _mm256_and_si256(_mm256_srli_epi32(b, shift), mask); };
  acc.a = _mm256_fmadd_ps(k.value(code(0)), _mm256_loadu_ps(x), acc.a);
  acc.b = _mm256_fmadd_ps(k.value(code(2)), _mm256_loadu_ps(x + 8), acc.b);
  acc.c = _mm256_fmadd_ps(k.value(code(4)), _mm256_loadu_ps(x + 16), acc.c);
  acc.d = _mm256_fmadd_ps(k.value(code(6)), _mm256_loadu_ps(x + 24), acc.d);
}

// 32 values of an 8-bit block from 32 payload bytes.
inline void step8(const uint8_t* codes, const float* x, const Block& k, Sums& acc) {
  acc.a = _mm256_fmadd_ps(k.value(load_codes8(codes)), _mm256_loadu_ps(x), acc.a);
  acc.b = _mm256_fmadd_ps(k.value(load_codes8(codes + 8)), _mm256_loadu_ps(x + 8), acc.b);
  acc.c = _mm256_fmadd_ps(k.value(load_codes8(codes + 16)), _mm256_loadu_ps(x + 16), acc.c);
  acc.d = _mm256_fmadd_ps(k.value(load_codes8(codes + 24)), _mm256_loadu_ps(x + 24), acc.d);
}

struct Avx2 {
  static constexpr size_t kLanes = 8;
  static constexpr size_t kStep = 32;
  using Acc = Sums;

  // 32 raw weights.
  static void raw_step(const float* p, const float* x, Sums& acc) {
    acc.a = _mm256_fmadd_ps(_mm256_loadu_ps(p), _mm256_loadu_ps(x), acc.a);
    acc.b = _mm256_fmadd_ps(_mm256_loadu_ps(p + 8), _mm256_loadu_ps(x + 8), acc.b);
    acc.c = _mm256_fmadd_ps(_mm256_loadu_ps(p + 16), _mm256_loadu_ps(x + 16), acc.c);
    acc.d = _mm256_fmadd_ps(_mm256_loadu_ps(p + 24), _mm256_loadu_ps(x + 24), acc.d);
  }

  template <int Bits>
  static Block block(const uint8_t* header) {
    return Block{_mm256_set1_ps(load_f32(header)), _mm256_set1_ps(load_f32(header + 4))};
  }

  template <int Bits>
  static void step(const uint8_t* codes, const float* x, const Block& k, Sums& acc) {
    if constexpr (Bits == 8) step8(codes, x, k, acc);
    if constexpr (Bits == 4) step4(codes, x, k, acc);
    if constexpr (Bits == 2) step2(codes, x, k, acc);
  }
};

}  // namespace

const DotKernel kAvx2DotKernel = dot_kernel<Avx2>();

}  // namespace kernels
