// AVX-512 panel kernel: 16 x 16 transposes pack decoded weight rows into groups of 32, and
// a tile of up to 12 input rows by 32 weight rows keeps its 24 sums in registers, one fused
// multiply-add per input value broadcast and weight vector.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kernels/panel_kernels.h"

namespace kernels {
namespace {

constexpr size_t kGroup = 32;
constexpr size_t kMaxTileRows = 12;

// Rows r[0..15] of 16 values become columns: out[c] holds value c of every row.
void transpose16(__m512 r[16]) {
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

// Rows [0, Rows) of x (arranged: Rows values per position) by one group of 32 weight rows,
// the lanes of m0 and m1 stored.
template <size_t Rows>
void tile(const float* xa, const float* b, size_t kc, float* y, size_t ldy, bool accumulate,
          __mmask16 m0, __mmask16 m1) {
  __m512 c0[Rows], c1[Rows];
  for (size_t i = 0; i < Rows; ++i) {
    c0[i] = accumulate ? _mm512_maskz_loadu_ps(m0, y + i * ldy) : _mm512_setzero_ps();
    c1[i] = accumulate ? _mm512_maskz_loadu_ps(m1, y + i * ldy + 16) : _mm512_setzero_ps();
  }
  for (size_t k = 0; k < kc; ++k, xa += Rows, b += kGroup) {
    const __m512 b0 = _mm512_loadu_ps(b), b1 = _mm512_loadu_ps(b + 16);
    for (size_t i = 0; i < Rows; ++i) {
      const __m512 a = _mm512_set1_ps(xa[i]);
      c0[i] = _mm512_fmadd_ps(a, b0, c0[i]);
      c1[i] = _mm512_fmadd_ps(a, b1, c1[i]);
    }
  }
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

void arrange(const float* x, size_t m, size_t cols, size_t piece, size_t t0, size_t t1,
             float* out) {
  const size_t height = tile_rows(m);
  for (size_t t = t0; t < t1; ++t) {
    const size_t i0 = t * height, h = std::min(height, m - i0);
    for (size_t k0 = 0; k0 < cols; k0 += piece) {
      const size_t kc = std::min(piece, cols - k0);
      float* dst = out + i0 * cols + k0 * h;
      for (size_t i = 0; i < h; ++i) {
        const float* src = x + (i0 + i) * cols + k0;
        for (size_t k = 0; k < kc; ++k) dst[k * h + i] = src[k];
      }
    }
  }
}

void multiply(const float* xa, size_t m, size_t cols, size_t piece, size_t k0, const float* packed,
              size_t n, size_t kc, float* y, size_t ldy, bool accumulate) {
  const size_t height = tile_rows(m);
  for (size_t i0 = 0; i0 < m; i0 += height) {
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
                                     .multiply = multiply};

}  // namespace kernels
