// AVX-512 panel kernel: 16 x 16 transposes pack decoded weight rows into groups of 32, and
// a tile of up to 12 input rows by 32 weight rows keeps its 24 sums in registers, one fused
// multiply-add per input value broadcast and weight vector.
#include "kernels/avx512_intrinsics.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/panel_kernels.h"

namespace kernels {
namespace {

constexpr size_t kGroup = 32;
constexpr size_t kMaxTileRows = 12;
// Widest row whose 16 rows' headers a gather's 32-bit offsets reach.
constexpr size_t kMaxGatherRowBytes = (size_t{1} << 31) / 16;

// Rows r[0..15] of 16 values become columns: out[c] holds value c of every row.
[[gnu::always_inline]] inline void transpose16(__m512 r[16]) {
  __m512 t[16];
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  auto lo = [](__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
  };
  auto hi = [](__m512 a, __m512 b) {
    return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(a), _mm512_castps_pd(b)));
  };
  for (int i = 0; i < 4; ++i) {  // r[4i + j]: in each 128-bit lane L, value 4L + j of 4 rows
    r[4 * i + 0] = lo(t[4 * i + 0], t[4 * i + 2]);
    r[4 * i + 1] = hi(t[4 * i + 0], t[4 * i + 2]);
    r[4 * i + 2] = lo(t[4 * i + 1], t[4 * i + 3]);
    r[4 * i + 3] = hi(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    const __m512 u0 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88);
    const __m512 u1 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xdd);
    const __m512 u2 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88);
    const __m512 u3 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xdd);
    t[j] = _mm512_shuffle_f32x4(u0, u2, 0x88);
    t[8 + j] = _mm512_shuffle_f32x4(u0, u2, 0xdd);
    t[4 + j] = _mm512_shuffle_f32x4(u1, u3, 0x88);
    t[12 + j] = _mm512_shuffle_f32x4(u1, u3, 0xdd);
  }
  for (int c = 0; c < 16; ++c) r[c] = t[c];
}

// 16 rows from `first` (rows at or past n are zeros) into one half of each group vector.
void pack_half(const float* seg, size_t first, size_t n, size_t kc, size_t ld, float* out) {
  __m512 r[16];
  for (size_t k0 = 0; k0 < kc; k0 += 16) {
    const size_t cols = std::min<size_t>(16, kc - k0);
    const __mmask16 mask = static_cast<__mmask16>((1u << cols) - 1);
    for (size_t i = 0; i < 16; ++i) {
      r[i] = first + i < n ? _mm512_maskz_loadu_ps(mask, seg + (first + i) * ld + k0)
                           : _mm512_setzero_ps();
    }
    transpose16(r);
    for (size_t c = 0; c < cols; ++c) _mm512_storeu_ps(out + (k0 + c) * kGroup, r[c]);
  }
}

void pack(const float* seg, size_t n, size_t kc, size_t ld, float* packed) {
  for (size_t g = 0; g * kGroup < n; ++g) {
    float* out = packed + g * kc * kGroup;
    pack_half(seg, g * kGroup, n, kc, ld, out);
    pack_half(seg, g * kGroup + 16, n, kc, ld, out + 16);
  }
}

float load_f32(const uint8_t* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One half (16 rows from `first`, rows at or past `end` zeros) of a group, from block
// `block` of each row's piece: the rows' payload dwords are transposed so that one vector
// holds the same dword of 16 rows, and each code of it becomes (code * scale) + min with the
// rows' own scales and mins, two rounded operations as the decoder computes them.
template <int Bits>
void pack_half_blocks(const BlockMatrix& w, size_t first, size_t end, size_t k0, float* out) {
  constexpr int kDwords = 8 * Bits, kCodes = 32 / Bits;
  const uint8_t* payload[16] = {};
  for (size_t i = 0; i < 16 && first + i < end; ++i) {
    payload[i] = w.base + ((first + i) * w.cols + k0) / kBlockValues * w.stride + kBlockHeaderBytes;
  }
  // The rows' headers lie one row's bytes apart: scales and mins gathered (zeros past end).
  const size_t row_bytes = w.cols / kBlockValues * w.stride;
  const size_t rows = first < end ? std::min<size_t>(16, end - first) : 0;
  const auto live = static_cast<__mmask16>((1u << rows) - 1);
  __m512 scale = _mm512_setzero_ps(), min = _mm512_setzero_ps();
  if (rows != 0 && row_bytes <= kMaxGatherRowBytes) {
    const __m512i offsets =
        _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                           _mm512_set1_epi32(static_cast<int>(row_bytes)));
    const uint8_t* header = payload[0] - kBlockHeaderBytes;
    scale = _mm512_mask_i32gather_ps(scale, live, offsets, header, 1);
    min = _mm512_mask_i32gather_ps(min, live, offsets, header + 4, 1);
  } else {
    alignas(64) float scales[16] = {}, mins[16] = {};
    for (size_t i = 0; i < 16 && payload[i] != nullptr; ++i) {
      scales[i] = load_f32(payload[i] - kBlockHeaderBytes);
      mins[i] = load_f32(payload[i] - kBlockHeaderBytes + 4);
    }
    scale = _mm512_load_ps(scales);
    min = _mm512_load_ps(mins);
  }
  const __m512i mask = _mm512_set1_epi32((1 << Bits) - 1);
  // float(i mod 2^Bits) at lane i: the code in an index's low bits, as a float.
  const __m512 code_values = _mm512_cvtepi32_ps(_mm512_and_si512(
      _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), mask));
  for (int d0 = 0; d0 < kDwords; d0 += 16) {
    __m512 r[16];
    for (size_t i = 0; i < 16; ++i) {
      r[i] = payload[i] != nullptr ? _mm512_loadu_ps(payload[i] + 4 * d0) : _mm512_setzero_ps();
    }
    transpose16(r);
    for (int c = 0; c < 16; ++c) {
      const __m512i dword = _mm512_castps_si512(r[c]);
      float* at = out + static_cast<size_t>((d0 + c) * kCodes) * kGroup;
      for (int s = 0; s < kCodes; ++s, at += kGroup) {
        __m512i code = s == 0 ? dword : _mm512_srli_epi32(dword, static_cast<unsigned>(s * Bits));
        __m512 value;
        if constexpr (Bits == 8) {
          value = _mm512_cvtepi32_ps(s + 1 < kCodes ? _mm512_and_si512(code, mask) : code);
        } else {  // the permute reads only an index's low four bits: no mask
          value = _mm512_permutexvar_ps(code, code_values);
        }
        const __m512 product = _mm512_mul_ps(value, scale);
        _mm512_storeu_ps(at, _mm512_add_ps(product, min));
      }
    }
  }
}

template <int Bits>
void pack_groups_blocks(const BlockMatrix& w, size_t r0, size_t n, size_t k0, float* packed) {
  for (size_t g = 0; g * kGroup < n; ++g) {
    float* out = packed + g * kBlockValues * kGroup;
    pack_half_blocks<Bits>(w, r0 + g * kGroup, r0 + n, k0, out);
    pack_half_blocks<Bits>(w, r0 + g * kGroup + 16, r0 + n, k0, out + 16);
  }
}

bool pack_blocks(const BlockMatrix& w, size_t r0, size_t n, size_t k0, size_t kc, float* packed) {
  if (kc != kBlockValues || w.cols % kBlockValues != 0 || k0 % kBlockValues != 0) return false;
  switch (w.bits) {
    case 2:
      return pack_groups_blocks<2>(w, r0, n, k0, packed), true;
    case 4:
      return pack_groups_blocks<4>(w, r0, n, k0, packed), true;
    case 8:
      return pack_groups_blocks<8>(w, r0, n, k0, packed), true;
    default:
      return false;
  }
}

// Rows [0, Rows) of x (arranged: Rows values per position) by one group of 32 weight rows,
// the lanes of m0 and m1 stored.
template <size_t Rows>
void tile(const float* xa, const float* b, size_t kc, float* y, size_t ldy, bool accumulate,
          __mmask16 m0, __mmask16 m1) {
  __m512 c0[Rows], c1[Rows];
  if (accumulate) {
#pragma GCC unroll 16
    for (size_t i = 0; i < Rows; ++i) {
      c0[i] = _mm512_maskz_loadu_ps(m0, y + i * ldy);
      c1[i] = _mm512_maskz_loadu_ps(m1, y + i * ldy + 16);
    }
  } else {
#pragma GCC unroll 16
    for (size_t i = 0; i < Rows; ++i) c0[i] = c1[i] = _mm512_setzero_ps();
  }
  for (size_t k = 0; k < kc; ++k, xa += Rows, b += kGroup) {
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
#pragma GCC unroll 16
    for (size_t i = 0; i < Rows; ++i) {
      const __m512 a = _mm512_set1_ps(xa[i]);
      c0[i] = _mm512_fmadd_ps(a, b0, c0[i]);
      c1[i] = _mm512_fmadd_ps(a, b1, c1[i]);
    }
  }
#pragma GCC unroll 16
  for (size_t i = 0; i < Rows; ++i) {
    _mm512_mask_storeu_ps(y + i * ldy, m0, c0[i]);
    _mm512_mask_storeu_ps(y + i * ldy + 16, m1, c1[i]);
  }
}

using TileFn = void (*)(const float*, const float*, size_t, float*, size_t, bool, __mmask16,
                        __mmask16);

template <size_t... R>
constexpr auto make_tiles(std::index_sequence<R...>) {
  return std::array<TileFn, sizeof...(R)>{&tile<R + 1>...};
}
constexpr auto kTiles = make_tiles(std::make_index_sequence<kMaxTileRows>{});

__mmask16 lanes_mask(size_t lanes) {
  return lanes >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << lanes) - 1);
}

// Tiles of nearly equal height: 16 rows run as 8 + 8 rather than 12 + 4.
size_t tile_rows(size_t m) {
  const size_t tiles = (m + kMaxTileRows - 1) / kMaxTileRows;
  return (m + tiles - 1) / tiles;
}

// Each run of 16 positions of a tile's rows (zeros below the tile) is transposed, and
// position c's h values stored together.
void arrange(const float* x, size_t m, size_t cols, size_t piece, size_t t0, size_t t1,
             float* out) {
  const size_t height = tile_rows(m);
  for (size_t t = t0; t < t1; ++t) {
    const size_t i0 = t * height, h = std::min(height, m - i0);
    const __mmask16 tile_lanes = lanes_mask(h);
    for (size_t k0 = 0; k0 < cols; k0 += piece) {
      const size_t kc = std::min(piece, cols - k0);
      float* dst = out + i0 * cols + k0 * h;
      for (size_t k = 0; k < kc; k += 16) {
        const size_t n = std::min<size_t>(16, kc - k);
        const __mmask16 mask = lanes_mask(n);
        __m512 r[16];
        for (size_t i = 0; i < 16; ++i) {
          r[i] = i < h ? _mm512_maskz_loadu_ps(mask, x + (i0 + i) * cols + k0 + k)
                       : _mm512_setzero_ps();
        }
        transpose16(r);
        for (size_t c = 0; c < n; ++c) _mm512_mask_storeu_ps(dst + (k + c) * h, tile_lanes, r[c]);
      }
    }
  }
}

// Tile by tile, so that a tile's input rows stay in the first-level cache while the
// groups stream past them (a caller with few input rows passes one group at a time, whose
// packed values then stay in that cache instead).
void multiply(const float* xa, size_t m, size_t t0, size_t t1, size_t cols, size_t piece, size_t k0,
              const float* packed, size_t n, size_t kc, float* y, size_t ldy, bool accumulate) {
  const size_t height = tile_rows(m), end = std::min(m, t1 * height);
  for (size_t i0 = t0 * height; i0 < end; i0 += height) {
    const size_t h = std::min(height, m - i0);
    const TileFn run = kTiles[h - 1];
    const float* x_tile = xa + i0 * cols + k0 * h;
    for (size_t g = 0; g * kGroup < n; ++g) {
      const size_t lanes = std::min(kGroup, n - g * kGroup);
      run(x_tile, packed + g * kc * kGroup, kc, y + i0 * ldy + g * kGroup, ldy, accumulate,
          lanes_mask(lanes), lanes_mask(lanes > 16 ? lanes - 16 : 0));
    }
  }
  (void)piece;
}

}  // namespace

const PanelKernel kAvx512PanelKernel{.group = kGroup,
                                     .tile_rows = tile_rows,
                                     .arrange = arrange,
                                     .pack = pack,
                                     .pack_blocks = pack_blocks,
                                     .multiply = multiply};

}  // namespace kernels
