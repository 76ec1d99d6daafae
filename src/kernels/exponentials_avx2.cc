// AVX2 exponentials: four lanes of doubles per step, the table looked up by a gather.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/exponentials.h"

namespace kernels {
namespace {

using namespace exp_steps;

[[gnu::always_inline]] inline __m128 exp4(__m256d x) {
  const __m256d inv_ln2n = _mm256_set1_pd(kInvLn2N), shift = _mm256_set1_pd(kShift);
  // Adding 1.5 * 2^52 rounds z to the integer k, which then sits in the low significand bits that
  // ki keeps; subtracting the shift again gives k exactly as a double.
  __m256d kd = _mm256_fmadd_pd(inv_ln2n, x, shift);
  const __m256i ki = _mm256_castpd_si256(kd);
  kd = _mm256_sub_pd(kd, shift);
  const __m256d r = _mm256_fmsub_pd(inv_ln2n, x, kd);
  const __m256i index = _mm256_and_si256(ki, _mm256_set1_epi64x(31));
  const __m256i power =
      _mm256_i64gather_epi64(reinterpret_cast<const long long*>(kPowers), index, 8);
  // ki << 47 sends k / 32 into the exponent field at bit 52 and k mod 32 to bits 47-51, where the
  // entry's subtracted i << 47 cancels it: k = 37 takes entry 5 and adds 1 to the exponent, giving
  // 2^(37/32).
  const __m256i t = _mm256_add_epi64(power, _mm256_slli_epi64(ki, 47));
  const __m256d z = _mm256_fmadd_pd(_mm256_set1_pd(kC0), r, _mm256_set1_pd(kC1));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(_mm256_set1_pd(kC2), r, _mm256_set1_pd(1.0));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, _mm256_castsi256_pd(t)));
}

// Eight values from `x` into `out`.
void exp8(const float* x, float* out) {
  const __m256 v = _mm256_loadu_ps(x);
  // A lane is slow when its magnitude bits reach those of 88.0f; the bits of infinity and NaN lie
  // above, so those lanes are caught too.
  const __m256i bits = _mm256_and_si256(_mm256_castps_si256(v), _mm256_set1_epi32(0x7fffffff));
  const int slow = _mm256_movemask_ps(_mm256_castsi256_ps(
      _mm256_cmpgt_epi32(bits, _mm256_set1_epi32(static_cast<int>(kFirstSlowBits - 1)))));
  // All eight lanes are computed even when some are slow; the slow lanes' results are replaced
  // below.
  const __m128 lo = exp4(_mm256_cvtps_pd(_mm256_castps256_ps128(v)));
  const __m128 hi = exp4(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)));
  const __m256 e = _mm256_set_m128(hi, lo);
  if (slow == 0) {
    _mm256_storeu_ps(out, e);
    return;
  }
  float lanes[8];
  _mm256_storeu_ps(lanes, e);
  for (int l = 0; l < 8; ++l) {
    // x[l] is read before out is written, so this holds when out is x.
    if ((slow >> l) & 1) lanes[l] = std::exp(x[l]);
  }
  std::memcpy(out, lanes, sizeof lanes);
}

}  // namespace

void exp_values_avx2(const float* x, size_t n, float* out) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) exp8(x + i, out + i);
  if (i == n) return;
  // The zero padding is never slow, and only the n - i real results are copied out.
  float tail[8] = {};
  std::copy(x + i, x + n, tail);
  exp8(tail, tail);
  std::copy(tail, tail + (n - i), out + i);
}

}  // namespace kernels
