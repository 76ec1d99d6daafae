// Matrix products through OpenBLAS (the only file that includes cblas.h) and the
// embedding lookup. Operands whose last two dimensions have unit stride in either
// orientation go to BLAS as they lie, with a transpose flag and their leading dimension,
// so x.matmul(w.t()) never copies w. A single-row or single-column product is a matrix-
// vector product (sgemv), much faster than a degenerate sgemm.
#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/tensor/gemm.h"
#include "platform/tensor/internal.h"
#include "platform/tensor/tensor.h"
#include "platform/workers/workers.h"

namespace tensor {
namespace {

// Every product is cut into slabs along its columns (when n >= m) or its rows, each slab one
// single-threaded BLAS call, and the worker threads take slabs of every batch entry as they
// come free (OpenBLAS's own threading of one sgemm synchronises by spinning with sched_yield,
// which on a machine with other busy processes spent more time in the kernel than in the
// products). OpenBLAS may sum a product differently for a different sub-matrix shape, so the
// slabs are fixed by the operands' shapes alone, never by the thread count: every output
// element comes from the same call at every thread count and machine load.
//
// Slabs over the whole batch, at most: two per thread of an 8-core machine, so that a thread
// starting late on a busy machine can hand part of its share to the others.
constexpr size_t kTargetSlabs = 16;
// Multiply-adds of one slab, at least (about 30 us on one core): smaller products stay whole.
constexpr size_t kMinSlabWork = size_t{1} << 20;
// Lines (rows or columns) of a slab, at least: each slab packs again the operand it does not
// split, which costs about a tenth of a 64-line slab's time (a 512 x 64 x 512 product measured
// 19 % slower on one core in 16 slabs of 32 columns, 3 % in 4 of 128).
constexpr size_t kMinSlabLines = 64;
// Slabs hold a multiple of this many lines (the last one excepted): keeps BLAS tiles full.
constexpr size_t kSlabLineStep = 16;

// One matrix operand as BLAS sees it: rows x cols stored row-major (trans false) at
// `data` with leading dimension ld, or its transpose stored row-major (trans true).
struct BlasMatrix {
  bool trans = false;
  size_t ld = 0;
  size_t row_step = 0, col_step = 0;  // element strides of the logical rows and columns
};

// How the last two dimensions (rows, cols) with strides (rs, cs) can go to BLAS, if at all.
bool blas_layout(size_t rows, size_t cols, size_t rs, size_t cs, BlasMatrix& out) {
  out.row_step = rs;
  out.col_step = cs;
  const size_t min_row = std::max<size_t>(cols, 1), min_col = std::max<size_t>(rows, 1);
  if (cols <= 1 || cs == 1) {  // rows lie one after another
    size_t ld = rows <= 1 ? min_row : rs;
    if (ld >= min_row) {
      out.trans = false;
      out.ld = ld;
      return true;
    }
  }
  if (rows <= 1 || rs == 1) {  // columns lie one after another
    size_t ld = cols <= 1 ? min_col : cs;
    if (ld >= min_col) {
      out.trans = true;
      out.ld = ld;
      return true;
    }
  }
  return false;
}

// The element offsets of every batch entry, in row-major order of the batch dimensions.
std::vector<size_t> batch_offsets(const Tensor& t) {
  const size_t lead = t.rank() - 2;
  size_t count = 1;
  for (size_t d = 0; d < lead; ++d) count *= t.sizes()[d];
  std::vector<size_t> offs(count, t.offset());
  for (size_t b = 0; b < count; ++b) {
    size_t rest = b, off = t.offset();
    for (size_t d = lead; d-- > 0;) {
      off += (rest % t.sizes()[d]) * t.strides()[d];
      rest /= t.sizes()[d];
    }
    offs[b] = off;
  }
  return offs;
}

// An operand whose layout BLAS takes (a contiguous copy when the view's layout is not).
Result<Tensor> blas_ready(const Tensor& t, BlasMatrix& m) {
  const size_t r = t.rank();
  const size_t rows = t.sizes()[r - 2], cols = t.sizes()[r - 1];
  if (blas_layout(rows, cols, t.strides()[r - 2], t.strides()[r - 1], m)) {
    // A vector operand (one row or one column) needs a non-zero step for sgemv.
    const bool zero_step =
        (rows == 1 && cols > 1 && m.col_step == 0) || (cols == 1 && rows > 1 && m.row_step == 0);
    if (!zero_step) return t;
  }
  TRY_ASSIGN(Tensor c, t.contiguous());
  if (!c.is_contiguous() || !blas_layout(rows, cols, cols, 1, m)) {
    return base::fail(detail::error("matmul: internal layout error"));
  }
  m.row_step = cols;
  m.col_step = 1;
  return c;
}

struct Product {
  size_t m, n, k;
  BlasMatrix a, b;
};

// Every BLAS call is one slab on one thread of the worker pool: OpenBLAS must never start
// threads of its own beside them. Its OpenMP build sizes its teams by the calling thread's
// OpenMP thread count, so each thread that calls BLAS sets its own count to one, once.
void blas_single_threaded() {
  thread_local const bool once = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)once;
}

// C (m x n, row-major with leading dimension ldc) = A (m x k) * B (k x n). Runs on whichever
// thread of the worker pool took the slab.
void multiply(const Product& p, const float* a, const float* b, float* c, size_t ldc) {
  blas_single_threaded();
  const auto m = static_cast<blasint>(p.m), n = static_cast<blasint>(p.n),
             k = static_cast<blasint>(p.k);
  const auto lda = static_cast<blasint>(p.a.ld), ldb = static_cast<blasint>(p.b.ld);
  if (p.m == 1) {  // c = B^T-side product with the row vector a
    const auto inc = static_cast<blasint>(p.k <= 1 ? 1 : p.a.col_step);
    if (p.b.trans) {  // B = W^T, W is n x k row-major
      cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, b, ldb, a, inc, 0.0f, c, 1);
    } else {  // B is k x n row-major
      cblas_sgemv(CblasRowMajor, CblasTrans, k, n, 1.0f, b, ldb, a, inc, 0.0f, c, 1);
    }
    return;
  }
  if (p.n == 1) {  // c = A times the column vector b, written down a column of C
    const auto ldc_step = static_cast<blasint>(ldc);
    const auto inc = static_cast<blasint>(p.k <= 1 ? 1 : p.b.row_step);
    if (p.a.trans) {  // A = X^T, X is k x m row-major
      cblas_sgemv(CblasRowMajor, CblasTrans, k, m, 1.0f, a, lda, b, inc, 0.0f, c, ldc_step);
    } else {
      cblas_sgemv(CblasRowMajor, CblasNoTrans, m, k, 1.0f, a, lda, b, inc, 0.0f, c, ldc_step);
    }
    return;
  }
  cblas_sgemm(CblasRowMajor, p.a.trans ? CblasTrans : CblasNoTrans,
              p.b.trans ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c,
              static_cast<blasint>(ldc));
}

// How each product of a batch is cut: `count` slabs of `lines` rows or columns (the last one
// shorter), from the shapes alone.
struct Slabs {
  bool columns = false;
  size_t lines = 0;
  size_t count = 1;
};

Slabs slabs_of(const Product& p, size_t batch) {
  Slabs s;
  s.columns = p.n >= p.m;
  const size_t extent = s.columns ? p.n : p.m;
  const size_t per_line = p.k * (s.columns ? p.m : p.n);  // multiply-adds of one line
  const size_t wanted = std::min({(kTargetSlabs + batch - 1) / batch, extent / kMinSlabLines,
                                  extent * per_line / kMinSlabWork});
  if (wanted < 2) {
    s.lines = extent;
    return s;
  }
  s.lines = (extent + wanted - 1) / wanted;
  s.lines = (s.lines + kSlabLineStep - 1) / kSlabLineStep * kSlabLineStep;
  s.count = (extent + s.lines - 1) / s.lines;
  return s;
}

// Slab `slab` of one product: its lines [slab * lines, ...) of C.
void multiply_slab(const Product& p, const Slabs& s, size_t slab, const float* a, const float* b,
                   float* c) {
  const size_t begin = slab * s.lines;
  Product q = p;
  if (s.columns) {
    q.n = std::min(s.lines, p.n - begin);
    multiply(q, a, b + begin * p.b.col_step, c + begin, p.n);
  } else {
    q.m = std::min(s.lines, p.m - begin);
    multiply(q, a + begin * p.a.row_step, b, c + begin * p.n, p.n);
  }
}

bool fits_blas(size_t v) {
  return v <= static_cast<size_t>(INT_MAX);
}

}  // namespace

void gemm_abt(size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
              float* c, size_t ldc) {
  blas_single_threaded();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(lda),
              b, static_cast<blasint>(ldb), 0.0f, c, static_cast<blasint>(ldc));
}

Result<Tensor> Tensor::matmul(const Tensor& rhs) const {
  TRY(detail::require_f32("matmul", *this));
  TRY(detail::require_f32("matmul", rhs));
  const size_t r = rank();
  bool ok = r >= 2 && rhs.rank() == r;
  for (size_t d = 0; ok && d + 2 < r; ++d) ok = sizes_[d] == rhs.sizes_[d];
  if (ok) ok = sizes_[r - 1] == rhs.sizes_[r - 2];
  if (!ok)
    return base::fail(detail::error(fmt::format("matmul: shape mismatch, lhs {}, rhs {}",
                                                shape_string(sizes_), shape_string(rhs.sizes_))));
  Product p{sizes_[r - 2], rhs.sizes_[r - 1], sizes_[r - 1], {}, {}};
  Shape out_shape = sizes_;
  out_shape[r - 1] = p.n;
  const bool empty = p.m == 0 || p.n == 0 || p.k == 0 || numel() == 0 || rhs.numel() == 0;
  TRY_ASSIGN(Tensor out, detail::new_tensor("matmul", DType::kF32, out_shape, empty));
  if (empty) return out;
  TRY_ASSIGN(Tensor a, blas_ready(*this, p.a));
  TRY_ASSIGN(Tensor b, blas_ready(rhs, p.b));
  if (!fits_blas(p.m) || !fits_blas(p.n) || !fits_blas(p.k) || !fits_blas(p.a.ld) ||
      !fits_blas(p.b.ld) || !fits_blas(p.a.row_step) || !fits_blas(p.b.row_step) ||
      !fits_blas(p.a.col_step))
    return base::fail(detail::error(fmt::format("matmul: operands {} and {} are too large for BLAS",
                                                shape_string(sizes_), shape_string(rhs.sizes_))));
  const std::vector<size_t> offs_a = batch_offsets(a), offs_b = batch_offsets(b);
  const float* pa = static_cast<const float*>(a.storage()->data());
  const float* pb = static_cast<const float*>(b.storage()->data());
  float* pc = detail::f32_data_mut(out);
  const size_t per_entry = p.m * p.n;
  const Slabs slabs = slabs_of(p, offs_a.size());
  // Whole slabs of every entry, one after the other: which thread runs a slab changes
  // nothing in it.
  workers::parallel_for(offs_a.size() * slabs.count, 1, 1, [&](size_t begin, size_t end) {
    for (size_t u = begin; u < end; ++u) {
      const size_t i = u / slabs.count;
      multiply_slab(p, slabs, u % slabs.count, pa + offs_a[i], pb + offs_b[i], pc + i * per_entry);
    }
  });
  return out;
}

Result<Tensor> Tensor::embedding(const Tensor& ids) const {
  if (rank() != 2 || ids.rank() != 1 || ids.dtype() != DType::kU32)
    return base::fail(detail::error(fmt::format(
        "embedding: needs a 2-D table and 1-D u32 ids, got {} {} and {} {}", dtype_name(dtype()),
        shape_string(sizes_), dtype_name(ids.dtype()), shape_string(ids.sizes_))));
  TRY_ASSIGN(std::vector<uint32_t> rows, ids.to_vec_u32());
  const size_t count = sizes_[0], cols = sizes_[1];
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i] >= count)
      return base::fail(detail::error(
          fmt::format("embedding: id {} at position {} is out of range for a table of {} rows",
                      rows[i], i, count)));
  }
  TRY_ASSIGN(Tensor out, detail::new_tensor("embedding", dtype(), Shape{rows.size(), cols}, false));
  const bool rows_contiguous = cols <= 1 || strides_[1] == 1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows_contiguous) {
      std::memcpy(detail::bits_data_mut(out) + i * cols,
                  detail::bits_data(*this) + rows[i] * strides_[0], cols * sizeof(uint32_t));
    } else {
      TRY_ASSIGN(Tensor src, narrow(0, rows[i], 1));
      TRY_ASSIGN(Tensor dst, out.narrow(0, i, 1));
      detail::copy_into(src, dst);
    }
  }
  return out;
}

}  // namespace tensor
