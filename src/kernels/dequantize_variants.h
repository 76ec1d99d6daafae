// The block decoders' variants: the plain one-value-at-a-time definition and the AVX2 ones.
// Every variant writes the same bits: float(code) * scale, rounded, then + min, rounded.
//
// NaN payloads: when exactly one operand of an operation is NaN, the processor returns that
// NaN (quieted), so the bits do not depend on operand order. Only a NaN min with a NaN
// product leaves a choice; then the product's NaN is the value (the left operand, as
// written). Blocks with a NaN min take dequantize_nan_min, which makes that choice
// explicitly, so every variant agrees.
#pragma once

#include <cstdint>
#include <span>

namespace kernels {

using BlockDecoder = void (*)(std::span<const uint8_t> payload, std::span<float> out, float scale,
                              float min);

void dequantize_2bit_plain(std::span<const uint8_t> payload, std::span<float> out, float scale,
                           float min);
void dequantize_4bit_plain(std::span<const uint8_t> payload, std::span<float> out, float scale,
                           float min);
void dequantize_8bit_plain(std::span<const uint8_t> payload, std::span<float> out, float scale,
                           float min);

// Any width (2, 4 or 8 bits) for a block whose min is NaN: each value is the product when
// that is NaN, else product + min.
void dequantize_nan_min(int bits, std::span<const uint8_t> payload, std::span<float> out,
                        float scale, float min);

// Only on processors with AVX2.
void dequantize_2bit_avx2(std::span<const uint8_t> payload, std::span<float> out, float scale,
                          float min);
void dequantize_4bit_avx2(std::span<const uint8_t> payload, std::span<float> out, float scale,
                          float min);
void dequantize_8bit_avx2(std::span<const uint8_t> payload, std::span<float> out, float scale,
                          float min);

}  // namespace kernels
