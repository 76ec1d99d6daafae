// Rotary tables (one matrix product and element-wise sine and cosine) and the two ways of
// applying them: from tables for positions 0.., or computed afresh at an offset.
#include "quenvale/rotary.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace quenvale {

using tensor::Shape;
using tensor::Tensor;

namespace {

// 1 / theta^((i + i) / head_dim), each step rounded to f32.
float inverse_frequency(size_t i, float head_dim, float theta) {
  // The exponent is formed in f32 from 2i; for head_dim 64 and i = 16 it is 32 / 64 = 0.5, so with
  // theta 1000000 the frequency is 1 / 1000 = 0.001.
  const float exponent = static_cast<float>(i + i) / head_dim;
  const float power = std::pow(theta, exponent);
  return 1.0f / power;
}

// (-y2, y1) for y = (y1, y2) split at `half` along the last dimension.
base::Result<Tensor> rotate_half(const Tensor& y, size_t half) {
  // For y = (1, 2, 3, 4) and half 2: y1 = (1, 2), y2 = (3, 4), and the result is (-3, -4, 1, 2).
  TRY_ASSIGN(Tensor y1, y.narrow(-1, 0, half));
  TRY_ASSIGN(Tensor y2, y.narrow(-1, half, half));
  TRY_ASSIGN(Tensor minus_y2, y2.neg());
  const std::array<Tensor, 2> parts = {minus_y2, y1};
  return Tensor::cat(parts, -1);
}

// y * cos2 + rotate_half(y) * sin2.
base::Result<Tensor> rotate(const Tensor& y, const Tensor& cos2, const Tensor& sin2, size_t half) {
  TRY_ASSIGN(Tensor turned, rotate_half(y, half));
  TRY_ASSIGN(Tensor a, y.broadcast_mul(cos2));
  TRY_ASSIGN(Tensor b, turned.broadcast_mul(sin2));
  return a.add(b);
}

// The half-wide tables placed twice side by side, so column i and column half + i carry the same
// angle, as the rotate-half pairing needs.
base::Result<Tensor> doubled(const Tensor& t) {
  const std::array<Tensor, 2> parts = {t, t};
  return Tensor::cat(parts, -1);
}

}  // namespace

base::Result<std::pair<Tensor, Tensor>> build_rope_tables(uint64_t head_dim, float theta) {
  if (head_dim > kMaxRopeHeadDim) {
    return base::fail_message(fmt::format("head width {} is wider than the {} rotary tables allow",
                                          head_dim, kMaxRopeHeadDim));
  }
  // An odd head_dim rounds down: 129 gives 64 columns, like 128, but the frequencies are still
  // computed against 129.
  const size_t half = head_dim / 2;
  const float dim = static_cast<float>(head_dim);
  std::vector<float> inv_freq(half);
  for (size_t i = 0; i < half; ++i) inv_freq[i] = inverse_frequency(i, dim, theta);
  std::vector<float> positions(kRopeTablePositions);
  for (size_t p = 0; p < kRopeTablePositions; ++p) positions[p] = static_cast<float>(p);

  TRY_ASSIGN(Tensor freq, Tensor::from_f32(std::move(inv_freq), {half}));
  TRY_ASSIGN(Tensor pos, Tensor::from_f32(std::move(positions), {kRopeTablePositions}));
  TRY_ASSIGN(Tensor pos_column, pos.reshape({kRopeTablePositions, 1}));
  TRY_ASSIGN(Tensor freq_row, freq.reshape({1, half}));
  // Outer product of the (4096, 1) positions and the (1, half) frequencies: with inner size 1 each
  // entry is the single product p x inv_freq[i], the angle of row p, column i.
  TRY_ASSIGN(Tensor angles, pos_column.matmul(freq_row));
  TRY_ASSIGN(Tensor sin, angles.sin());
  TRY_ASSIGN(Tensor cos, angles.cos());
  return std::pair{std::move(sin), std::move(cos)};
}

base::Result<Tensor> apply_rotary_emb(const Tensor& x, const Tensor& sin, const Tensor& cos) {
  TRY_ASSIGN(auto dims, x.dims4());
  const auto [batch, heads, seq, head_dim] = dims;
  // Only rows 0..seq-1 are taken, so x is treated as starting at position 0.
  TRY_ASSIGN(Tensor sin_rows, sin.narrow(0, 0, seq));
  TRY_ASSIGN(Tensor cos_rows, cos.narrow(0, 0, seq));
  const size_t half = head_dim / 2;
  TRY_ASSIGN(Tensor x1, x.narrow(-1, 0, half));
  TRY_ASSIGN(Tensor x2, x.narrow(-1, half, half));
  // Reshaped to (1, 1, seq, half) so one table row broadcasts over every batch entry and head.
  TRY_ASSIGN(Tensor s, sin_rows.reshape({1, 1, seq, half}));
  TRY_ASSIGN(Tensor c, cos_rows.reshape({1, 1, seq, half}));

  TRY_ASSIGN(Tensor x1c, x1.broadcast_mul(c));
  TRY_ASSIGN(Tensor x2s, x2.broadcast_mul(s));
  // Each pair (x1[i], x2[i]) turns as a 2-D rotation; at angle pi/2, (1, 0) becomes (0, 1) once
  // the second half below is formed.
  TRY_ASSIGN(Tensor first, x1c.sub(x2s));
  TRY_ASSIGN(Tensor x1s, x1.broadcast_mul(s));
  TRY_ASSIGN(Tensor x2c, x2.broadcast_mul(c));
  TRY_ASSIGN(Tensor second, x1s.add(x2c));
  const std::array<Tensor, 2> parts = {first, second};
  return Tensor::cat(parts, -1);
}

RotaryAngles rotary_angles(size_t seq, uint64_t head_dim, uint64_t offset, float theta) {
  RotaryAngles angles;
  angles.half = head_dim / 2;
  const float dim = static_cast<float>(head_dim);
  std::vector<float> inv_freq(angles.half);
  for (size_t i = 0; i < angles.half; ++i) inv_freq[i] = inverse_frequency(i, dim, theta);
  angles.cos.reserve(seq * angles.half);
  angles.sin.reserve(seq * angles.half);
  for (size_t p = 0; p < seq; ++p) {
    // Row p is position offset + p: with offset 10 and seq 3 the rows hold positions 10, 11 and
    // 12, stored row-major so row p, column i sits at p x half + i.
    const float t = static_cast<float>(offset + p);
    for (size_t i = 0; i < angles.half; ++i) {
      const float angle = inv_freq[i] * t;
      angles.cos.push_back(std::cos(angle));
      angles.sin.push_back(std::sin(angle));
    }
  }
  return angles;
}

const RotaryAngles& RotaryAnglesCache::angles(size_t seq, uint64_t head_dim, uint64_t offset,
                                              float theta) {
  // theta compared bit for bit: the same float gives the same angles
  const bool same = made_ && seq == seq_ && head_dim == head_dim_ && offset == offset_ &&
                    std::bit_cast<uint32_t>(theta) == std::bit_cast<uint32_t>(theta_);
  // Any differing argument recomputes all the angles; the stored arguments are updated only after
  // the new angles are in place.
  if (!same) {
    angles_ = rotary_angles(seq, head_dim, offset, theta);
    made_ = true;
    seq_ = seq;
    head_dim_ = head_dim;
    offset_ = offset;
    theta_ = theta;
  }
  // The reference is to the cache's own member, so its contents change when a later call with
  // other arguments recomputes; a caller uses it before that next call.
  return angles_;
}

// The products and the sum in rotate()'s order: y * cos, then the turned value (-y2 or y1)
// times sin, then their sum.
void rotate_head(const float* y, const RotaryAngles& angles, size_t p, float* out) {
  // out must not overlap y: the first loop writes out[i] before the second loop reads y[i].
  const size_t half = angles.half;
  const float* c = angles.cos.data() + p * half;
  const float* s = angles.sin.data() + p * half;
  for (size_t i = 0; i < half; ++i) {
    const float turned = -y[half + i];
    out[i] = y[i] * c[i] + turned * s[i];
  }
  // Second half: y2 x cos plus y1 x sin, since the turned value of the upper half is y1.
  for (size_t i = 0; i < half; ++i) out[half + i] = y[half + i] * c[i] + y[i] * s[i];
}

base::Result<std::pair<Tensor, Tensor>> apply_rotary_at_offset(const Tensor& q, const Tensor& k,
                                                               uint64_t offset, float theta) {
  TRY_ASSIGN(auto qdims, q.dims4());
  const auto [batch, heads, seq, head_dim] = qdims;
  TRY_ASSIGN(auto kdims, k.dims4());
  // Head counts are not compared, so keys may have fewer heads than queries; both are turned by
  // the same angles.
  if (kdims[0] != batch || kdims[2] != seq || kdims[3] != head_dim) {
    return base::fail_message(
        fmt::format("Rotary keys of shape {} do not match queries of shape {}",
                    tensor::shape_string(k.sizes()), tensor::shape_string(q.sizes())));
  }
  // The angles are computed for this call alone, without the cache, then moved into tensors on q's
  // device.
  RotaryAngles angles = rotary_angles(seq, head_dim, offset, theta);
  const size_t half = angles.half;
  const Shape table_shape = {1, 1, seq, half};
  TRY_ASSIGN(Tensor cos, Tensor::from_f32(std::move(angles.cos), table_shape, q.device()));
  TRY_ASSIGN(Tensor sin, Tensor::from_f32(std::move(angles.sin), table_shape, q.device()));
  TRY_ASSIGN(Tensor cos2, doubled(cos));
  TRY_ASSIGN(Tensor sin2, doubled(sin));

  TRY_ASSIGN(Tensor rotated_q, rotate(q, cos2, sin2, half));
  TRY_ASSIGN(Tensor rotated_k, rotate(k, cos2, sin2, half));
  return std::pair{std::move(rotated_q), std::move(rotated_k)};
}

}  // namespace quenvale
