// The parallel loop of a product over its weights' rows, and the panel path for many rows.
#include "quant/block_product.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <new>
#include <vector>

#include "kernels/kernel_set.h"
#include "platform/tensor/gemm.h"
#include "platform/tensor/tensor.h"
#include "platform/workers/workers.h"

namespace quant::detail {
namespace {

using kernels::DotKernel;
using kernels::KernelSet;
using kernels::PanelKernel;

// A chunk of the loop reads at least this many weight bytes, so that a hand-off to another
// thread (a few microseconds) stays small beside the chunk's work.
constexpr size_t kMinChunkBytes = size_t{48} << 10;
// Chunks per thread of a dot-product loop, at most: one each, so that every thread streams
// its rows of the weights from start to end; the pool's threads claim the chunk of one that is
// late to start, and the rows' streams ramp up once per loop rather than once per chunk.
constexpr size_t kDotChunksPerThread = 1;
// Rows of one decoded panel, at most, and the most floats a panel may hold: about a core's
// share of the second-level cache.
constexpr size_t kPanelRows = 64;
constexpr size_t kPanelFloats = size_t{1} << 18;
// The panel kernel's panels: up to this many weight rows, decoded and packed this many
// positions at a time. The positions of one piece are a fixed range of the row, so every
// output's sum runs in the same order whatever the chunks.
constexpr size_t kPackedRows = 128;
constexpr size_t kPieceCols = 256;
// Up to this many input rows (a piece of them, m * 256 floats, fits a core's share of the
// second-level cache) meet a packed panel one group of weight rows at a time.
constexpr size_t kGroupWiseRows = 256;
// Chunks per thread of a panel kernel's loop, at least when the rows allow, and at most:
// claimed as threads come free, small chunks let a thread slowed by other processes hold up
// the loop's end by little.
constexpr size_t kChunksPerThread = 8;
constexpr size_t kPackedChunksPerThread = 32;
// Parts of the input tiles a group of weight rows is split into in a panel loop's last chunks.
constexpr size_t kTailSplits = 2;

size_t row_bytes(const BlockMatrix& w) {
  const size_t codes = w.cols * static_cast<size_t>(w.bits) / 8;
  return w.bits == 32 ? codes : codes + (w.cols / kBlockValues + 1) * kBlockHeaderBytes;
}

// Calls run(part, r0, r1) for the rows of every part that fall in [begin, end) of the
// parts' rows laid end to end.
template <class Run>
void for_part_rows(std::span<const ProductPart> parts, size_t begin, size_t end, Run run) {
  size_t first = 0;
  for (const ProductPart& part : parts) {
    const size_t last = first + part.w.rows;
    const size_t r0 = std::max(begin, first), r1 = std::min(end, last);
    if (r0 < r1) run(part, r0 - first, r1 - first);
    first = last;
  }
}

size_t total_rows(std::span<const ProductPart> parts) {
  size_t n = 0;
  for (const ProductPart& part : parts) n += part.w.rows;
  return n;
}

// The rows the loop runs over: all parts end to end, or (side by side) one part's.
size_t loop_rows(std::span<const ProductPart> parts, const RowsDone& done) {
  return done.side_by_side ? parts.front().w.rows : total_rows(parts);
}

// Runs run(part, i0, i1) on the ranges that `walk` (for_part_rows or for_part_panels) cuts
// from loop range [begin, end) of the parts laid end to end, each followed by the finished
// rows' work of `done`; side by side, on each range of the first part for every part, then
// that range's work once.
template <class Walk, class Run>
void chunk_ranges(Walk walk, std::span<const ProductPart> parts, const RowsDone& done, size_t begin,
                  size_t end, Run run) {
  if (!done.side_by_side) {
    walk(parts, begin, end, [&](const ProductPart& part, size_t i0, size_t i1) {
      run(part, i0, i1);
      if (done.rows_done != nullptr)
        done.rows_done(done.context, static_cast<size_t>(&part - parts.data()), i0, i1);
    });
    return;
  }
  walk(parts.first(1), begin, end, [&](const ProductPart&, size_t i0, size_t i1) {
    for (const ProductPart& part : parts) run(part, i0, i1);
    if (done.rows_done != nullptr) done.rows_done(done.context, 0, i0, i1);
  });
}

// chunk_ranges over rows.
template <class Run>
void chunk_rows(std::span<const ProductPart> parts, const RowsDone& done, size_t begin, size_t end,
                Run run) {
  const auto walk = [](auto some, size_t b, size_t e, auto f) { for_part_rows(some, b, e, f); };
  chunk_ranges(walk, parts, done, begin, end, run);
}

// x as each part's kernel wants it: arranged copies shared by the parts of one kernel and
// code width.
class Inputs {
 public:
  Inputs(const float* x, size_t m, size_t cols) : x_(x), m_(m), cols_(cols) {}

  // The copy starts on a cache line (the kernels' vector loads of x then never straddle
  // two lines), and so does each input row of it when cols is a multiple of 16.
  base::Status prepare(const DotKernel& k, int bits) {
    if (k.arrange == nullptr || find(k, bits) != nullptr) return {};
    std::unique_ptr<float[]> copy(new (std::nothrow) float[m_ * cols_ + kLineFloats]);
    if (!copy) return base::fail_message("Not enough memory for the input of a weight product");
    void* start = copy.get();
    size_t space = (m_ * cols_ + kLineFloats) * sizeof(float);
    auto* x = static_cast<float*>(std::align(64, m_ * cols_ * sizeof(float), start, space));
    for (size_t i = 0; i < m_; ++i) k.arrange(bits, x_ + i * cols_, cols_, x + i * cols_);
    arranged_.push_back({&k, bits, std::move(copy), x});
    return {};
  }

  const float* for_kernel(const DotKernel& k, int bits) const {
    const float* a = find(k, bits);
    return a != nullptr ? a : x_;
  }

 private:
  static constexpr size_t kLineFloats = 64 / sizeof(float);
  struct Arranged {
    const DotKernel* kernel;
    int bits;
    std::unique_ptr<float[]> storage;
    const float* x;  // inside storage, on a cache line
  };
  const float* find(const DotKernel& k, int bits) const {
    for (const Arranged& a : arranged_) {
      if (a.kernel == &k && a.bits == bits) return a.x;
    }
    return nullptr;
  }

  const float* x_;
  size_t m_, cols_;
  std::vector<Arranged> arranged_;
};

base::Status multiply_by_rows(const KernelSet& set, std::span<const ProductPart> parts,
                              const float* x, size_t m, const RowsDone& done) {
  const size_t cols = parts.front().w.cols;
  Inputs inputs(x, m, cols);
  for (const ProductPart& part : parts) {
    TRY(inputs.prepare(kernels::dot_kernel_for(set, part.w), part.w.bits));
  }
  const size_t side = done.side_by_side ? parts.size() : 1;
  const size_t grain =
      std::max<size_t>(1, kMinChunkBytes / std::max<size_t>(1, side * row_bytes(parts.front().w)));
  workers::parallel_for(
      loop_rows(parts, done), grain, 1,
      [&](size_t begin, size_t end) {
        chunk_rows(parts, done, begin, end, [&](const ProductPart& part, size_t r0, size_t r1) {
          const DotKernel& k = kernels::dot_kernel_for(set, part.w);
          k.rows(part.w, r0, r1, inputs.for_kernel(k, part.w.bits), m, part.y, part.w.rows);
        });
      },
      kDotChunksPerThread);
  return {};
}

// A pool thread's panel buffer, kept for the thread's lifetime; nullptr when the memory
// cannot be had (the caller then multiplies row by row).
float* panel_buffer(size_t floats) {
  thread_local std::unique_ptr<float[]> buffer;
  thread_local size_t capacity = 0;
  if (capacity < floats) {
    buffer.reset(new (std::nothrow) float[floats]);
    capacity = buffer ? floats : 0;
  }
  return buffer.get();
}

// Rows of one decoded panel for weights of `cols` columns.
size_t panel_rows(size_t cols) {
  return std::clamp<size_t>(kPanelFloats / cols, 1, kPanelRows);
}

// Calls run(part, p0, p1) for panels [begin, end) of the parts' panels laid end to end. A
// part's panels are fixed: rows [k * panel_rows, (k + 1) * panel_rows) from its first row,
// the last one shorter, whatever the chunks of the loop.
template <class Run>
void for_part_panels(std::span<const ProductPart> parts, size_t begin, size_t end, Run run) {
  size_t first = 0;
  for (const ProductPart& part : parts) {
    const size_t height = panel_rows(part.w.cols);
    const size_t last = first + (part.w.rows + height - 1) / height;
    for (size_t p = std::max(begin, first); p < std::min(end, last); ++p) {
      const size_t p0 = (p - first) * height;
      run(part, p0, std::min(part.w.rows, p0 + height));
    }
    first = last;
  }
}

size_t total_panels(std::span<const ProductPart> parts) {
  size_t n = 0;
  for (const ProductPart& part : parts) {
    const size_t height = panel_rows(part.w.cols);
    n += (part.w.rows + height - 1) / height;
  }
  return n;
}

// The panels the loop runs over: all parts' end to end, or (side by side) one part's.
size_t loop_panels(std::span<const ProductPart> parts, const RowsDone& done) {
  return total_panels(done.side_by_side ? parts.first(1) : parts);
}

// chunk_ranges over panels.
template <class Run>
void chunk_panels(std::span<const ProductPart> parts, const RowsDone& done, size_t begin,
                  size_t end, Run run) {
  const auto walk = [](auto some, size_t b, size_t e, auto f) { for_part_panels(some, b, e, f); };
  chunk_ranges(walk, parts, done, begin, end, run);
}

// Panel rows [p0, p1) of one part decoded and multiplied through BLAS.
void multiply_panel(const ProductPart& part, size_t p0, size_t p1, const float* x, size_t m) {
  const BlockMatrix& w = part.w;
  float* panel = panel_buffer(panel_rows(w.cols) * w.cols);
  if (panel == nullptr) return kernels::kPlainDotKernel.rows(w, p0, p1, x, m, part.y, w.rows);
  kernels::decode_values(w, p0 * w.cols, {panel, (p1 - p0) * w.cols});
  tensor::gemm_abt(m, p1 - p0, w.cols, x, w.cols, panel, w.cols, part.y + p0, w.rows);
}

// Asks for the block at position k0 of rows [r0, r0 + n) of w (whole blocks of 256 values
// per row, as pack_blocks reads them) to be brought into the second-level cache: a hint,
// which changes no value and never faults. Inlined: a function of prefetches alone has no
// effects the compiler sees, and it drops calls to it.
[[gnu::always_inline]] inline void prefetch_blocks(const BlockMatrix& w, size_t r0, size_t n,
                                                   size_t k0) {
  constexpr size_t kLine = 64;
  const size_t row_bytes = w.cols / kBlockValues * w.stride;
  const uint8_t* first = w.base + (r0 * w.cols + k0) / kBlockValues * w.stride;
  for (size_t r = 0; r < n; ++r) {
    const uint8_t* block = first + r * row_bytes;
    for (size_t b = 0; b < w.stride; b += kLine) __builtin_prefetch(block + b, 0, 2);
    __builtin_prefetch(block + w.stride - 1, 0, 2);
  }
}

// Input tiles [t0, t1) of a panel product (whole tiles of the kernel's tile_rows(m) rows).
struct Tiles {
  size_t t0, t1;
};

// Rows [r0, r1) of one part, for the input rows of `tiles`, through the panel kernel: each
// panel is decoded and packed a piece of positions at a time, and every input row meets the
// piece while it is in cache. Pieces the kernel packs straight from the blocks go, for up to
// kGroupWiseRows input rows, one group of weight rows at a time, so that the group's packed
// values are still in the first-level cache when the input rows meet them; more input rows
// meet the whole panel's piece, so that they stream past the weights once.
void multiply_packed(const PanelKernel& kernel, const ProductPart& part, size_t r0, size_t r1,
                     const float* x, const float* xa, size_t m, Tiles tiles) {
  const BlockMatrix& w = part.w;
  const size_t piece = std::min(kPieceCols, w.cols);
  float* seg = panel_buffer(2 * kPackedRows * piece);
  if (seg == nullptr) {
    const size_t height = kernel.tile_rows(m);
    const size_t i0 = tiles.t0 * height, i1 = std::min(m, tiles.t1 * height);
    return kernels::kPlainDotKernel.rows(w, r0, r1, x + i0 * w.cols, i1 - i0, part.y + i0 * w.rows,
                                         w.rows);
  }
  float* packed = seg + kPackedRows * piece;
  for (size_t p0 = r0; p0 < r1; p0 += kPackedRows) {
    const size_t n = std::min(kPackedRows, r1 - p0);
    for (size_t k0 = 0; k0 < w.cols; k0 += piece) {
      const size_t kc = std::min(piece, w.cols - k0);
      const auto multiply_rows = [&](size_t q0, size_t nq) {
        kernel.multiply(xa, m, tiles.t0, tiles.t1, w.cols, piece, k0, packed, nq, kc, part.y + q0,
                        w.rows, k0 != 0);
      };
      size_t q0 = p0, nq = m <= kGroupWiseRows ? std::min(kernel.group, n) : n;
      if (kernel.pack_blocks != nullptr && kernel.pack_blocks(w, q0, nq, k0, kc, packed)) {
        // While the rows multiply, the blocks packed next are fetched: this piece's next
        // group, else the panel's rows at the next piece, else the next panel's first piece.
        for (;;) {
          const size_t next = q0 + nq;
          if (next < p0 + n) {
            prefetch_blocks(w, next, std::min(nq, p0 + n - next), k0);
          } else if (k0 + piece < w.cols) {
            prefetch_blocks(w, p0, std::min(nq, n), k0 + piece);
          } else if (p0 + n < r1) {
            prefetch_blocks(w, p0 + n, std::min(nq, r1 - p0 - n), 0);
          }
          multiply_rows(q0, nq);
          if ((q0 = next) >= p0 + n) break;
          nq = std::min(kernel.group, p0 + n - q0);
          kernel.pack_blocks(w, q0, nq, k0, kc, packed);
        }
        continue;
      }
      for (size_t r = 0; r < n; ++r)
        kernels::decode_values(w, (p0 + r) * w.cols + k0, {seg + r * kc, kc});
      kernel.pack(seg, n, kc, kc, packed);
      multiply_rows(p0, n);
    }
  }
}

// chunk_rows in two steps: run on every range of loop rows [begin, end), then the finished
// rows' work of `done` on them.
template <class Run>
void run_rows(std::span<const ProductPart> parts, const RowsDone& done, size_t begin, size_t end,
              Run run) {
  if (!done.side_by_side) return for_part_rows(parts, begin, end, run);
  for_part_rows(parts.first(1), begin, end, [&](const ProductPart&, size_t i0, size_t i1) {
    for (const ProductPart& part : parts) run(part, i0, i1);
  });
}

void finish_rows(std::span<const ProductPart> parts, const RowsDone& done, size_t begin,
                 size_t end) {
  if (done.rows_done == nullptr) return;
  const std::span<const ProductPart> walked = done.side_by_side ? parts.first(1) : parts;
  for_part_rows(walked, begin, end, [&](const ProductPart& part, size_t i0, size_t i1) {
    done.rows_done(done.context, static_cast<size_t>(&part - parts.data()), i0, i1);
  });
}

// The panel loop over groups of weight rows, in chunks of `chunk` rows for every input row.
// Its last chunks (about one per thread) are each one group for one of kTailSplits parts of
// the input tiles, so that the threads finishing early share the end of the loop; a group's
// finished-rows work then runs once, on the thread that finishes the group's last part.
void multiply_groups(const PanelKernel& kernel, std::span<const ProductPart> parts,
                     const RowsDone& done, const float* x, const float* xa, size_t m, size_t tiles,
                     size_t chunk) {
  const size_t group = kernel.group, rows = loop_rows(parts, done);
  const size_t groups = (rows + group - 1) / group;
  const size_t splits = std::min(kTailSplits, tiles);
  std::unique_ptr<std::atomic<uint8_t>[]> parts_done(
      splits > 1 ? new (std::nothrow) std::atomic<uint8_t>[groups]() : nullptr);
  const size_t split = parts_done ? splits : 1;  // units per group
  const Tiles all{0, tiles};
  workers::parallel_for_tapered(
      groups * split, chunk / group * split, 1, [&](size_t u0, size_t u1) {
        if (u0 % split == 0 && u1 % split == 0) {
          chunk_rows(parts, done, u0 / split * group, std::min(rows, u1 / split * group),
                     [&](const ProductPart& part, size_t r0, size_t r1) {
                       multiply_packed(kernel, part, r0, r1, x, xa, m, all);
                     });
          return;
        }
        const size_t g = u0 / split, s = u0 % split;  // one unit: part s of group g's tiles
        const Tiles some{s * tiles / split, (s + 1) * tiles / split};
        const size_t begin = g * group, end = std::min(rows, begin + group);
        run_rows(parts, done, begin, end, [&](const ProductPart& part, size_t r0, size_t r1) {
          multiply_packed(kernel, part, r0, r1, x, xa, m, some);
        });
        if (size_t{parts_done[g].fetch_add(1, std::memory_order_acq_rel)} + 1 == split)
          finish_rows(parts, done, begin, end);
      });
}

bool fits_blas(std::span<const ProductPart> parts, size_t m) {
  for (const ProductPart& part : parts) {
    if (part.w.rows > INT_MAX || part.w.cols > INT_MAX || m > INT_MAX) return false;
  }
  return true;
}

}  // namespace

base::Status multiply(std::span<const ProductPart> parts, const float* x, size_t m) {
  return multiply(parts, x, m, RowsDone{});
}

base::Status multiply(std::span<const ProductPart> parts, const float* x, size_t m,
                      const RowsDone& done) {
  if (parts.empty() || m == 0) return {};
  if (done.side_by_side) {
    for (const ProductPart& part : parts) {
      if (part.w.rows != parts.front().w.rows) {
        return base::fail_message("Weights multiplied side by side differ in their rows");
      }
    }
  }
  const KernelSet& set = kernels::active_set();
  if (m <= kMaxDotRows) return multiply_by_rows(set, parts, x, m, done);
  const PanelKernel* kernel = set.panel;
  if (kernel == nullptr && !fits_blas(parts, m)) return multiply_by_rows(set, parts, x, m, done);
  const size_t cols = parts.front().w.cols;
  // Each chunk is a few whole panels; a panel's decode is paid once for all m rows.
  const size_t side = done.side_by_side ? parts.size() : 1;
  const size_t flops_per_row = 2 * m * cols * side;
  const size_t grain = std::max<size_t>(kPanelRows / 4, (size_t{4} << 20) / flops_per_row);
  if (kernel == nullptr) {
    const size_t grain_panels = std::max<size_t>(1, grain / panel_rows(cols));
    workers::parallel_for(loop_panels(parts, done), grain_panels, 1, [&](size_t begin, size_t end) {
      chunk_panels(parts, done, begin, end, [&](const ProductPart& part, size_t p0, size_t p1) {
        multiply_panel(part, p0, p1, x, m);
      });
    });
    return {};
  }
  // x arranged once for every chunk, tiles spread over the pool (in a tensor buffer, which
  // the next product of the same size reuses without touching fresh memory)
  auto storage = tensor::Storage::allocate(tensor::DType::kF32, m * cols, /*zeroed=*/false);
  if (!storage) return base::fail_message("Not enough memory for the input of a weight product");
  float* const arranged = static_cast<float*>((*storage)->data());
  const size_t height = kernel->tile_rows(m), tiles = (m + height - 1) / height;
  const size_t piece = std::min(kPieceCols, cols);
  // A chunk arranges at least 64 KiB of x: the loop is short, and chunks of one tile (12
  // rows of a 2048-wide input are 96 KiB) keep every thread on it.
  const size_t min_tiles = std::max<size_t>(1, (size_t{16} << 10) / (height * cols));
  workers::parallel_for(tiles, min_tiles, 1, [&](size_t t0, size_t t1) {
    kernel->arrange(x, m, cols, piece, t0, t1, arranged);
  });
  // Chunks of whole groups (a part of group-multiple rows never computes padded lanes): a
  // whole panel's rows, whose groups then share each piece of x in cache, when every thread
  // still gets kChunksPerThread chunks, else fewer rows, down to one group (two when more
  // input rows than go group-wise meet each piece in one pass), so that threads finish
  // together; and at most kPackedChunksPerThread chunks per thread.
  const size_t group = kernel->group, rows = loop_rows(parts, done);
  const auto threads = static_cast<size_t>(workers::thread_count());
  const size_t share = rows / (threads * kChunksPerThread);
  const size_t least = m <= kGroupWiseRows ? group : 2 * group;
  const size_t fewest =
      (rows + threads * kPackedChunksPerThread - 1) / (threads * kPackedChunksPerThread);
  const size_t chunk =
      std::max({std::clamp(share / group * group, least, kPackedRows),
                (grain + group - 1) / group * group, (fewest + group - 1) / group * group});
  multiply_groups(*kernel, parts, done, x, arranged, m, tiles, chunk);
  return {};
}

void gather_rows(const BlockMatrix& w, std::span<const uint32_t> ids, float* out) {
  for (size_t i = 0; i < ids.size(); ++i) {
    kernels::decode_values(w, size_t{ids[i]} * w.cols, {out + i * w.cols, w.cols});
  }
}

}  // namespace quant::detail
