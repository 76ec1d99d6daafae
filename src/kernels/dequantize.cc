// The plain block decoders.
#include <algorithm>
#include <cmath>

#include "kernels/dequantize_variants.h"

namespace kernels {
namespace {

// One code's value: the product is rounded to float before min is added (this file is
// built without floating-point contraction, so no fused multiply-add).
inline float decode(uint32_t code, float scale, float min) {
  const float product = static_cast<float>(code) * scale;
  return product + min;
}

}  // namespace

void dequantize_nan_min(int bits, std::span<const uint8_t> payload, std::span<float> out,
                        float scale, float min) {
  // For bits 4, per_byte is 2 and mask 15; for bits 2, they are 4 and 3.
  const size_t per_byte = 8 / static_cast<size_t>(bits);
  const uint32_t mask = (1u << bits) - 1;
  // Only codes the payload holds are decoded: 3 payload bytes of 2-bit codes give 12 values, so a
  // 16-float out keeps its last 4 floats unchanged.
  const size_t n = std::min(out.size(), payload.size() * per_byte);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t code = (payload[j / per_byte] >> ((j % per_byte) * bits)) & mask;
    const float product = static_cast<float>(code) * scale;
    // A NaN product is returned as it is; otherwise product + min, which carries min's NaN.
    out[j] = std::isnan(product) ? product : product + min;
  }
}

void dequantize_2bit_plain(std::span<const uint8_t> payload, std::span<float> out, float scale,
                           float min) {
  // A NaN min goes to dequantize_nan_min so that a NaN product's bits do not depend on which NaN
  // the addition keeps.
  if (std::isnan(min)) return dequantize_nan_min(2, payload, out, scale, min);
  const size_t n = std::min(out.size(), payload.size() * 4);
  for (size_t j = 0; j < n; ++j) {
    // Code j lies in byte j / 4 at bit (j % 4) * 2, so j 6 is bits 4-5 of byte 1.
    const uint32_t code = (payload[j / 4] >> ((j % 4) * 2)) & 3u;
    out[j] = decode(code, scale, min);
  }
}

void dequantize_4bit_plain(std::span<const uint8_t> payload, std::span<float> out, float scale,
                           float min) {
  if (std::isnan(min)) return dequantize_nan_min(4, payload, out, scale, min);
  const size_t n = std::min(out.size(), payload.size() * 2);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t code = (payload[j / 2] >> ((j % 2) * 4)) & 15u;
    out[j] = decode(code, scale, min);
  }
}

void dequantize_8bit_plain(std::span<const uint8_t> payload, std::span<float> out, float scale,
                           float min) {
  if (std::isnan(min)) return dequantize_nan_min(8, payload, out, scale, min);
  const size_t n = std::min(out.size(), payload.size());
  for (size_t k = 0; k < n; ++k) out[k] = decode(payload[k], scale, min);
}

}  // namespace kernels
