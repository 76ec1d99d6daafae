// Rotary position embedding in the rotate-half pairing: element i of a head vector turns
// together with element i + head_dim/2, by the angle position x 1 / theta^(2i/head_dim).
// All arithmetic is in f32.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/tensor/tensor.h"

namespace quenvale {

// Rows of the rotary tables: positions 0..4095, whatever the model's context length.
inline constexpr size_t kRopeTablePositions = 4096;
// The widest head build_rope_tables accepts: tables of 4096 x 32768 floats (512 MiB each).
inline constexpr uint64_t kMaxRopeHeadDim = 65536;

// The (sine, cosine) tables of shape (4096, head_dim / 2): row p, column i holds the sine
// and cosine of p / theta^((i + i) / head_dim). Errors are the tensor library's; with
// 2 <= head_dim <= kMaxRopeHeadDim there are none; a wider head is refused (a message
// error) before anything is allocated.
base::Result<std::pair<tensor::Tensor, tensor::Tensor>> build_rope_tables(uint64_t head_dim,
                                                                          float theta);

// Rotates x (batch, heads, seq, head_dim) from position 0 with the tables of
// build_rope_tables; returns (batch, heads, seq, 2 * (head_dim / 2)), so an odd last
// element is dropped. Errors (the tensor library's): x not four-dimensional, seq beyond
// the tables' rows (narrowing error), tables not head_dim / 2 wide (shape error).
base::Result<tensor::Tensor> apply_rotary_emb(const tensor::Tensor& x, const tensor::Tensor& sin,
                                              const tensor::Tensor& cos);

// The cosines and sines apply_rotary_at_offset turns by: row p, column i for the angle
// (offset + p) x 1 / theta^((i + i) / head_dim), half = head_dim / 2 columns.
struct RotaryAngles {
  size_t half = 0;
  std::vector<float> cos;  // seq x half
  std::vector<float> sin;
};
RotaryAngles rotary_angles(size_t seq, uint64_t head_dim, uint64_t offset, float theta);

// The angles of the last rotary_angles() call it made, made again only when its arguments
// change: the layers of one pass turn by the same positions.
class RotaryAnglesCache {
 public:
  const RotaryAngles& angles(size_t seq, uint64_t head_dim, uint64_t offset, float theta);

 private:
  bool made_ = false;
  size_t seq_ = 0;
  uint64_t head_dim_ = 0, offset_ = 0;
  float theta_ = 0.0f;
  RotaryAngles angles_;
};

// One head vector y of 2 * angles.half values turned by row p of the angles into out, with
// apply_rotary_at_offset's values: y * cos + rotate_half(y) * sin, element by element.
void rotate_head(const float* y, const RotaryAngles& angles, size_t p, float* out);

// Rotates q (batch, heads, seq, head_dim) and k (batch, kv_heads, seq, head_dim) as the
// absolute positions offset .. offset + seq - 1 with base theta, computing the angles afresh
// (no table, no position limit). With offset 0 and the same theta the values match
// apply_rotary_emb's. Returns (rotated q, rotated k). Errors: a k whose batch, sequence
// length or head width differ from q's (a message error); otherwise the tensor library's
// (a tensor not four-dimensional, an odd head_dim).
base::Result<std::pair<tensor::Tensor, tensor::Tensor>> apply_rotary_at_offset(
    const tensor::Tensor& q, const tensor::Tensor& k, uint64_t offset, float theta);

}  // namespace quenvale
