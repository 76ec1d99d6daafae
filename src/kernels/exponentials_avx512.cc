// AVX-512 exponentials: eight lanes of doubles per step, the table looked up by permutes.
#include "kernels/avx512_intrinsics.h"

#include <cmath>

#include "kernels/exponentials.h"

namespace kernels {
namespace {

using namespace exp_steps;

[[gnu::always_inline]] inline __m256 exp8(__m512d x) {
  const __m512d inv_ln2n = _mm512_set1_pd(kInvLn2N), shift = _mm512_set1_pd(kShift);
  __m512d kd = _mm512_fmadd_pd(inv_ln2n, x, shift);
  const __m512i ki = _mm512_castpd_si512(kd);
  kd = _mm512_sub_pd(kd, shift);
  const __m512d r = _mm512_fmsub_pd(inv_ln2n, x, kd);
  // ki % 32: bits 0-3 pick within a half of the table, bit 4 the half.
  const __m512i low =
      _mm512_permutex2var_epi64(_mm512_loadu_si512(kPowers), ki, _mm512_loadu_si512(kPowers + 8));
  const __m512i high = _mm512_permutex2var_epi64(_mm512_loadu_si512(kPowers + 16), ki,
                                                 _mm512_loadu_si512(kPowers + 24));
  // Bit 4 of k set means k mod 32 is 16 or more, so the lane takes high: k = 21 picks lane 5 of
  // the third table quarter, entry 21.
  const __mmask8 upper = _mm512_test_epi64_mask(ki, _mm512_set1_epi64(16));
  const __m512i t =
      _mm512_add_epi64(_mm512_mask_blend_epi64(upper, low, high), _mm512_slli_epi64(ki, 47));
  const __m512d z = _mm512_fmadd_pd(_mm512_set1_pd(kC0), r, _mm512_set1_pd(kC1));
  const __m512d r2 = _mm512_mul_pd(r, r);
  __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(kC2), r, _mm512_set1_pd(1.0));
  y = _mm512_fmadd_pd(z, r2, y);
  return _mm512_cvtpd_ps(_mm512_mul_pd(y, _mm512_castsi512_pd(t)));
}

}  // namespace

void exp_values_avx512(const float* x, size_t n, float* out) {
  const __m512i magnitude = _mm512_set1_epi32(0x7fffffff);
  const __m512i first_slow = _mm512_set1_epi32(static_cast<int>(kFirstSlowBits));
  for (size_t i = 0; i < n; i += 16) {
    // live marks the lanes still in range: with 5 values left it is 0x1f; n - i is below 16 in
    // that branch, so the shift stays within the 32-bit width.
    const auto live = static_cast<__mmask16>(n - i >= 16 ? 0xffff : (1u << (n - i)) - 1);
    // Lanes past n load as zeros, which are never slow and never stored.
    const __m512 v = _mm512_maskz_loadu_ps(live, x + i);
    // lo widens floats 0-7 and hi floats 8-15 to doubles; the insert below puts hi's results back
    // in the upper half, so the lane order is kept.
    const __m512d lo = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
    const __m512d hi =
        _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
    const __m512i bits = _mm512_and_si512(_mm512_castps_si512(v), magnitude);
    // An unsigned compare on the sign-cleared bits: a live lane is slow from 88.0f up, with
    // infinity and NaN included.
    const __mmask16 slow = _mm512_mask_cmpge_epu32_mask(live, bits, first_slow);
    const __m512 e = _mm512_castpd_ps(_mm512_insertf64x4(
        _mm512_castps_pd(_mm512_castps256_ps512(exp8(lo))), _mm256_castps_pd(exp8(hi)), 1));
    if (slow == 0) {
      _mm512_mask_storeu_ps(out + i, live, e);
      continue;
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, e);
    for (unsigned l = 0; l < 16; ++l) {
      // Only live lanes can be slow, so x is never read past n, and each x[i + l] is read before
      // the store, so out may be x.
      if ((slow >> l) & 1u) lanes[l] = std::exp(x[i + l]);
    }
    _mm512_mask_storeu_ps(out + i, live, _mm512_load_ps(lanes));
  }
}

}  // namespace kernels
