// e^x of many floats, each bit for bit the C library's expf on x86-64 (its FMA build): the
// vector variants redo that function's steps lane by lane, in double precision, with its
// table and polynomial, and leave to it the inputs its fast path does not take.
//
// The steps, for |x| < 88: z = x * 32 / ln 2 rounded to the integer k by adding 1.5 * 2^52
// (both fused, z itself is never rounded), r = z - k, and e^x = 2^(k/32) * (1 + C2 r +
// C1 r^2 + C0 r^3): 2^(k/32) as the table's 2^((k mod 32) / 32) with k / 32 added to its
// exponent, the polynomial as C2 * r + 1 and C0 * r + C1 joined by one more fused
// multiply-add, times the power, rounded once to f32. The plain variant calls std::exp itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kernels {

// out[i] = std::exp(x[i]) for i in [0, n); out may be x.
using ExpValues = void (*)(const float* x, size_t n, float* out);

void exp_values_plain(const float* x, size_t n, float* out);
void exp_values_avx2(const float* x, size_t n, float* out);    // only with AVX2 and FMA
void exp_values_avx512(const float* x, size_t n, float* out);  // only with AVX-512F

namespace exp_steps {

// Inputs at or past this magnitude (its bits, sign cleared), and NaNs, go to std::exp.
inline constexpr uint32_t kFirstSlowBits = 0x42b00000;  // 88.0f
inline constexpr double kInvLn2N = 0x1.71547652b82fep+0 * 32;
inline constexpr double kShift = 0x1.8p+52;
inline constexpr double kC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
inline constexpr double kC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
inline constexpr double kC2 = 0x1.62e42ff0c52d6p-1 / 32;
// The bits of 2^(i/32) rounded to double, less i << 47, so that adding k << 47 for any k
// with k % 32 == i makes 2^(k/32).
inline constexpr uint64_t kPowers[32] = {
    0x3ff0000000000000, 0x3fefd9b0d3158574, 0x3fefb5586cf9890f, 0x3fef9301d0125b51,
    0x3fef72b83c7d517b, 0x3fef54873168b9aa, 0x3fef387a6e756238, 0x3fef1e9df51fdee1,
    0x3fef06fe0a31b715, 0x3feef1a7373aa9cb, 0x3feedea64c123422, 0x3feece086061892d,
    0x3feebfdad5362a27, 0x3feeb42b569d4f82, 0x3feeab07dd485429, 0x3feea47eb03a5585,
    0x3feea09e667f3bcd, 0x3fee9f75e8ec5f74, 0x3feea11473eb0187, 0x3feea589994cce13,
    0x3feeace5422aa0db, 0x3feeb737b0cdc5e5, 0x3feec49182a3f090, 0x3feed503b23e255d,
    0x3feee89f995ad3ad, 0x3feeff76f2fb5e47, 0x3fef199bdd85529c, 0x3fef3720dcef9069,
    0x3fef5818dcfba487, 0x3fef7c97337b9b5f, 0x3fefa4afa2a490da, 0x3fefd0765b6e4540,
};

}  // namespace exp_steps
}  // namespace kernels
