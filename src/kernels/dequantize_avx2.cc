// AVX2 block decoders: eight codes per vector, converted, multiplied and added as separate
// rounded operations (no FMA: this file is built with -mavx2 only and no contraction).
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/dequantize_variants.h"

namespace kernels {
namespace {

// Multiply, then add, as two rounded operations: the same bits as the plain decode.
inline __m256 decode8(__m256i codes, __m256 scale, __m256 min) {
  const __m256 product = _mm256_mul_ps(_mm256_cvtepi32_ps(codes), scale);
  return _mm256_add_ps(product, min);
}

// memcpy reads the four payload bytes at any alignment.
inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void dequantize_2bit_avx2(std::span<const uint8_t> payload, std::span<float> out, float scale,
                          float min) {
  // Blocks with a NaN min take the shared path, so this variant writes the same bits as the plain
  // one.
  if (std::isnan(min)) return dequantize_nan_min(2, payload, out, scale, min);
  const size_t n = std::min(out.size(), payload.size() * 4);
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 vmin = _mm256_set1_ps(min);
  const __m256i mask = _mm256_set1_epi32(3);
  // Shift counts for codes 0-7 (bits 0-15 of the word) and codes 8-15 (bits 16-31).
  const __m256i low = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
  const __m256i high = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
  const uint8_t* in = payload.data();
  float* dst = out.data();
  size_t j = 0;
  // Four payload bytes give sixteen codes: bytes 0-1 to the first vector, 2-3 to the second.
  for (; j + 16 <= n; j += 16) {
    // Every lane holds the little-endian word of bytes j / 4 to j / 4 + 3; j + 16 <= n <= 4 *
    // payload size keeps those four bytes inside the payload.
    const __m256i word = _mm256_set1_epi32(static_cast<int>(load_u32(in + j / 4)));
    const __m256i c0 = _mm256_and_si256(_mm256_srlv_epi32(word, low), mask);
    const __m256i c1 = _mm256_and_si256(_mm256_srlv_epi32(word, high), mask);
    _mm256_storeu_ps(dst + j, decode8(c0, vscale, vmin));
    _mm256_storeu_ps(dst + j + 8, decode8(c1, vscale, vmin));
  }
  // Fewer than 16 values remain, and they go to the plain decoder from byte j / 4, where code j
  // starts because j is a multiple of 16: with n 20, one vector pass covers 16 values and the
  // plain decoder does 4 from byte 4.
  dequantize_2bit_plain(payload.subspan(j / 4), out.subspan(j, n - j), scale, min);
}

void dequantize_4bit_avx2(std::span<const uint8_t> payload, std::span<float> out, float scale,
                          float min) {
  if (std::isnan(min)) return dequantize_nan_min(4, payload, out, scale, min);
  const size_t n = std::min(out.size(), payload.size() * 2);
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 vmin = _mm256_set1_ps(min);
  const __m256i mask = _mm256_set1_epi32(15);
  // Lane i shifts by 4i and so takes code i of the word.
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const uint8_t* in = payload.data();
  float* dst = out.data();
  size_t j = 0;
  // Four payload bytes give eight codes, low nibble first.
  for (; j + 8 <= n; j += 8) {
    // j + 8 <= n <= 2 * payload size keeps bytes j / 2 to j / 2 + 3 inside the payload.
    const __m256i word = _mm256_set1_epi32(static_cast<int>(load_u32(in + j / 2)));
    const __m256i codes = _mm256_and_si256(_mm256_srlv_epi32(word, shifts), mask);
    _mm256_storeu_ps(dst + j, decode8(codes, vscale, vmin));
  }
  dequantize_4bit_plain(payload.subspan(j / 2), out.subspan(j, n - j), scale, min);
}

void dequantize_8bit_avx2(std::span<const uint8_t> payload, std::span<float> out, float scale,
                          float min) {
  if (std::isnan(min)) return dequantize_nan_min(8, payload, out, scale, min);
  const size_t n = std::min(out.size(), payload.size());
  const __m256 vscale = _mm256_set1_ps(scale);
  const __m256 vmin = _mm256_set1_ps(min);
  const uint8_t* in = payload.data();
  float* dst = out.data();
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    // Eight bytes at k, each widened to a 32-bit code; k + 8 <= n keeps them inside the payload.
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + k));
    const __m256i codes = _mm256_cvtepu8_epi32(bytes);
    _mm256_storeu_ps(dst + k, decode8(codes, vscale, vmin));
  }
  // The fewer than eight remaining codes are decoded one at a time.
  dequantize_8bit_plain(payload.subspan(k), out.subspan(k, n - k), scale, min);
}

}  // namespace kernels
