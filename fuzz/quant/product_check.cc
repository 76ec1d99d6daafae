// The model-file fuzzer's checks of views, row lookups and products against the full decode.
#include "product_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "quant/block_product.h"
#include "quant/weight_view.h"

namespace quant_fuzz {
namespace {

using quant::LazyWeight;
using quant::WeightView;
using tensor::Tensor;

// Products run only for weights of at most this many values, so that one input stays quick.
constexpr size_t kMaxProductValues = size_t{1} << 18;
// Input rows of the products: one and a few (the dot-product kernels), then many (the
// panels), around the switch between them and past one 12-row tile.
constexpr size_t kFewRows = quant::detail::kMaxDotRows;
constexpr size_t kRowCounts[] = {1, 2, kFewRows, kFewRows + 1, 13};
constexpr size_t kMaxRows = std::max(kFewRows + 1, size_t{13});

[[noreturn]] void mismatch(const LazyWeight& w, const std::string& what) {
  std::fprintf(stderr, "Product check of tensor \"%s\" failed: %s\n", w.tensor_name().c_str(),
               what.c_str());
  std::abort();
}

Tensor must(base::Result<Tensor> r, const LazyWeight& w, const char* what) {
  if (!r) mismatch(w, fmt::format("{}: {}", what, r.error().message()));
  return std::move(*r);
}

std::vector<float> values_of(const Tensor& t, const LazyWeight& w) {
  auto v = t.to_vec_f32();
  if (!v) mismatch(w, "reading a tensor's values: " + v.error().message());
  return std::move(*v);
}

// Both succeed, or both fail with one message; true when both succeed.
template <class A, class B>
bool same_outcome(const base::Result<A>& got, const base::Result<B>& want, const LazyWeight& w,
                  const std::string& what) {
  if (got.has_value() != want.has_value()) {
    mismatch(w, fmt::format("{} {} but the full decode's {}", what,
                            got ? "succeeds" : "fails: " + got.error().message(),
                            want ? "succeeds" : "fails: " + want.error().message()));
  }
  if (!got && got.error().message() != want.error().message()) {
    mismatch(w, fmt::format("{} fails with \"{}\", the full decode's with \"{}\"", what,
                            got.error().message(), want.error().message()));
  }
  return got.has_value();
}

bool same_bits(std::span<const float> a, std::span<const float> b) {
  return std::ranges::equal(a, b, [](float x, float y) {
    return std::bit_cast<uint32_t>(x) == std::bit_cast<uint32_t>(y);
  });
}

// Rows of input values drawn from the seed and the width: never zero (so that an infinite or
// NaN weight always reaches the sum), never far from one.
std::vector<float> input_rows(uint64_t seed, size_t rows, size_t cols) {
  uint64_t state = seed ^ (cols * 0x9e3779b97f4a7c15u);
  auto next = [&state] {  // splitmix64
    uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  };
  std::vector<float> x(rows * cols);
  for (float& v : x) {
    const uint64_t r = next();
    const float mantissa = 0.5f + static_cast<float>(r >> 40) * 0x1p-25f;  // [0.5, 1)
    v = std::ldexp((r & 1) != 0 ? -mantissa : mantissa, -static_cast<int>((r >> 1) & 3));
  }
  return x;
}

// What the terms w[j] * x[j] of one output allow its sum to be, whatever the order.
struct DotBounds {
  double magnitude = 0;                      // sum of |w[j] * x[j]| over the finite weights
  bool nan = false;                          // a NaN weight
  bool plus_inf = false, minus_inf = false;  // an infinite term of that sign
};

DotBounds bounds_of(const float* w, const float* x, size_t n) {
  DotBounds b;
  for (size_t j = 0; j < n; ++j) {
    const double t = static_cast<double>(w[j]) * x[j];  // exact
    if (std::isnan(t)) {
      b.nan = true;
    } else if (std::isinf(t)) {
      (t > 0 ? b.plus_inf : b.minus_inf) = true;
    } else {
      b.magnitude += std::abs(t);
    }
  }
  return b;
}

// Two float sums of n terms in any order, products fused or not, differ by at most about
// 2 n units in the last place of the terms' magnitude (and subnormal roundings).
double tolerance(double magnitude, size_t n) {
  const double c = std::max(1e-5, 2.0 * static_cast<double>(n + 1) * 0x1p-24);
  return c * magnitude + 4.0 * static_cast<double>(n) * FLT_TRUE_MIN;
}

// Whether got and want (the decoded weight's product) may both be the sum these bounds
// describe. Where the sum is NaN or infinite in every order, both must be that; where
// overflow depends on the order, only finite pairs are compared.
bool agree(const DotBounds& b, size_t n, float got, float want) {
  const bool overflow_free = b.magnitude <= 0.5 * FLT_MAX;
  if (b.nan || (b.plus_inf && b.minus_inf)) return std::isnan(got) && std::isnan(want);
  if (b.plus_inf || b.minus_inf) {
    if (!overflow_free) return !std::isfinite(got) && !std::isfinite(want);
    const float inf = b.plus_inf ? INFINITY : -INFINITY;
    return got == inf && want == inf;
  }
  if (std::isfinite(got) && std::isfinite(want)) {
    return std::abs(static_cast<double>(got) - want) <= tolerance(b.magnitude, n);
  }
  return !overflow_free;
}

// One weight under check: its decoded tensor, its view and, for products, the bounds of
// every output for the first kMaxRows input rows of its width.
struct Checked {
  const LazyWeight* weight;
  Tensor decoded;
  std::optional<WeightView> view;
  size_t rows = 0, cols = 0;
  std::vector<float> x;           // kMaxRows x cols
  std::vector<DotBounds> bounds;  // kMaxRows x rows
};

Checked prepare(const LazyWeight& w, Tensor decoded, WeightView view, uint64_t seed) {
  Checked c{.weight = &w, .decoded = std::move(decoded), .view = std::move(view)};
  if (c.decoded.rank() != 2) return c;
  c.rows = c.decoded.sizes()[0];
  c.cols = c.decoded.sizes()[1];
  if (c.rows == 0 || c.cols == 0 || c.rows * c.cols > kMaxProductValues) return c;
  const std::vector<float> wv = values_of(c.decoded, w);
  c.x = input_rows(seed, kMaxRows, c.cols);
  c.bounds.resize(kMaxRows * c.rows);
  for (size_t i = 0; i < kMaxRows; ++i) {
    for (size_t r = 0; r < c.rows; ++r) {
      c.bounds[i * c.rows + r] = bounds_of(&wv[r * c.cols], &c.x[i * c.cols], c.cols);
    }
  }
  return c;
}

bool multiplies(const Checked& c) {
  return !c.bounds.empty();
}

// The first m input rows of c as a tensor of `shape` (m x cols values).
Tensor input(const Checked& c, size_t m, tensor::Shape shape) {
  std::vector<float> x(c.x.begin(), c.x.begin() + static_cast<ptrdiff_t>(m * c.cols));
  return must(Tensor::from_f32(std::move(x), std::move(shape)), *c.weight, "an input");
}

// The same m rows held transposed: a (m, cols) view that is not contiguous.
Tensor strided_input(const Checked& c, size_t m) {
  std::vector<float> xt(m * c.cols);
  for (size_t i = 0; i < m; ++i) {
    for (size_t j = 0; j < c.cols; ++j) xt[j * m + i] = c.x[i * c.cols + j];
  }
  Tensor t = must(Tensor::from_f32(std::move(xt), {c.cols, m}), *c.weight, "an input");
  return must(t.t(), *c.weight, "a transposed input");
}

// got, a product of c's view with its first m input rows, against want, the decoded
// weight's product with the same input.
void compare(const Checked& c, size_t m, const base::Result<Tensor>& got,
             const base::Result<Tensor>& want, const std::string& what) {
  const LazyWeight& w = *c.weight;
  if (!same_outcome(got, want, w, what)) return;
  if (got->sizes() != want->sizes()) {
    mismatch(w,
             fmt::format("{} has shape {}, the full decode's {}", what,
                         tensor::shape_string(got->sizes()), tensor::shape_string(want->sizes())));
  }
  const std::vector<float> g = values_of(*got, w), e = values_of(*want, w);
  if (g.size() != m * c.rows) mismatch(w, what + " has the wrong number of values");
  for (size_t i = 0; i < m; ++i) {
    for (size_t r = 0; r < c.rows; ++r) {
      const DotBounds& b = c.bounds[i * c.rows + r];
      const float gv = g[i * c.rows + r], ev = e[i * c.rows + r];
      if (!agree(b, c.cols, gv, ev)) {
        mismatch(
            w, fmt::format("{}: output ({}, {}) is {:a}, the full decode's {:a} (sum of "
                           "|w||x| {:a}{}{}{})",
                           what, i, r, gv, ev, b.magnitude, b.nan ? ", a NaN weight" : "",
                           b.plus_inf ? ", a +inf term" : "", b.minus_inf ? ", a -inf term" : ""));
      }
    }
  }
}

void check_products_of(const Checked& c) {
  const WeightView& v = *c.view;
  for (size_t m : kRowCounts) {
    const Tensor x = input(c, m, {m, c.cols});
    compare(c, m, v.multiply_t(x), quant::multiply_decoded_t(c.decoded, x),
            fmt::format("the product with {} input rows", m));
    const Tensor x3 = input(c, m, {1, m, c.cols});
    compare(c, m, v.multiply_t(x3), quant::multiply_decoded_t(c.decoded, x3),
            fmt::format("the product with {} input rows in 3-D", m));
  }
  for (size_t m : {size_t{3}, kMaxRows}) {
    const Tensor x = strided_input(c, m);
    compare(c, m, v.multiply_t(x), quant::multiply_decoded_t(c.decoded, x),
            fmt::format("the product with {} transposed input rows", m));
    const WeightView* twice[] = {&v, &v};
    const auto both = WeightView::multiply_t_all(twice, input(c, m, {m, c.cols}));
    if (!both) mismatch(*c.weight, "multiply_t_all of the view twice: " + both.error().message());
    if (both->size() != 2) mismatch(*c.weight, "multiply_t_all of two views gave other than two");
    const base::Result<Tensor> want = quant::multiply_decoded_t(c.decoded, x);
    compare(c, m, (*both)[0], want, fmt::format("multiply_t_all({} rows), first of two", m));
    compare(c, m, (*both)[1], want, fmt::format("multiply_t_all({} rows), second of two", m));
  }
  // An input of the wrong width fails as the decoded weight's product does.
  const Tensor wide = must(Tensor::zeros({2, c.cols + 1}), *c.weight, "an input");
  same_outcome(v.multiply_t(wide), quant::multiply_decoded_t(c.decoded, wide), *c.weight,
               "the product with an input of the wrong width");
}

// A weight that is not a matrix still fails or multiplies as its decoded tensor does.
void check_other_product(const Checked& c) {
  const size_t width = c.decoded.rank() == 0 ? 1 : std::max<size_t>(1, c.decoded.sizes().back());
  if (width > kMaxProductValues) return;
  const Tensor x = must(Tensor::ones({1, width}), *c.weight, "an input");
  const auto got = c.view->multiply_t(x);
  const auto want = quant::multiply_decoded_t(c.decoded, x);
  const std::string what = "the product of a weight that is not a matrix";
  if (!same_outcome(got, want, *c.weight, what)) return;
  const std::vector<float> g = values_of(*got, *c.weight), e = values_of(*want, *c.weight);
  if (got->sizes() != want->sizes() || !same_bits(g, e)) {
    mismatch(*c.weight, what + " differs from the full decode's");
  }
}

// Row lookups: the full decode's rows bit for bit, or its error, for ids inside the table,
// none, one past the table, and ids that are not a list.
void check_rows(const LazyWeight& w, const base::Result<Tensor>& loaded) {
  struct Case {
    const char* what;
    std::vector<uint32_t> ids;
    tensor::Shape shape;
  };
  const size_t n = loaded && loaded->rank() == 2 ? loaded->sizes()[0] : 0;
  const auto id = [](size_t i) { return static_cast<uint32_t>(std::min<size_t>(i, UINT32_MAX)); };
  std::vector<Case> cases = {{"no ids", {}, {0}},
                             {"the last id and one past the table", {id(n - 1), id(n)}, {2}},
                             {"ids in a matrix", {0}, {1, 1}}};
  if (n == 0) cases[1].ids = {0, 1};
  if (n > 0) cases.push_back({"ids in the table", {0, id(n - 1), id(n / 2), 0}, {4}});
  for (const Case& c : cases) {
    const std::string what = fmt::format("rows() of {}", c.what);
    const Tensor t = must(Tensor::from_u32(c.ids, c.shape), w, "an id tensor");
    const base::Result<Tensor> got = w.rows(t);
    const base::Result<Tensor> want =
        loaded ? loaded->embedding(t) : base::Result<Tensor>(base::fail(loaded.error()));
    if (!same_outcome(got, want, w, what)) continue;
    const std::vector<float> g = values_of(*got, w), e = values_of(*want, w);
    if (got->sizes() != want->sizes() || !same_bits(g, e)) {
      mismatch(w, what + " differ from the full decode's rows");
    }
  }
}

// Weights of one width multiplied together in one multiply_t_all, in place or not: each
// output as the weight's own decoded product.
void check_together(std::span<const Checked> checked) {
  for (size_t a = 0; a < checked.size(); ++a) {
    const auto same_width = [&](const Checked& c) {
      return multiplies(c) && c.cols == checked[a].cols;
    };
    if (!multiplies(checked[a]) || std::any_of(checked.begin(), checked.begin() + a, same_width))
      continue;  // not a matrix, or its width was multiplied with an earlier weight
    std::vector<const Checked*> group;
    std::vector<const WeightView*> views;
    for (const Checked& c : checked.subspan(a)) {
      if (!same_width(c)) continue;
      group.push_back(&c);
      views.push_back(&*c.view);
    }
    if (group.size() < 2) continue;
    for (size_t m : {size_t{1}, kFewRows + 1}) {
      const Tensor x = input(checked[a], m, {m, checked[a].cols});
      const std::string what =
          fmt::format("multiply_t_all({} rows) of {} weights", m, group.size());
      const auto all = WeightView::multiply_t_all(views, x);
      if (!all) mismatch(*checked[a].weight, what + " fails: " + all.error().message());
      if (all->size() != group.size()) mismatch(*checked[a].weight, what + ": too few products");
      for (size_t k = 0; k < group.size(); ++k) {
        compare(*group[k], m, (*all)[k], quant::multiply_decoded_t(group[k]->decoded, x),
                what + ", this one's");
      }
    }
  }
}

}  // namespace

void check_products(std::span<const LazyWeight> weights, uint64_t seed) {
  std::vector<Checked> checked;
  for (const LazyWeight& w : weights) {
    const base::Result<Tensor> loaded = w.load();
    base::Result<WeightView> view = w.view();
    const bool ok = same_outcome(view, loaded, w, "view()");
    check_rows(w, loaded);
    if (!ok) continue;
    const Checked& c = checked.emplace_back(prepare(w, *loaded, std::move(*view), seed));
    if (multiplies(c)) {
      check_products_of(c);
    } else if (c.decoded.rank() != 2) {
      check_other_product(c);
    }
  }
  check_together(checked);
}

}  // namespace quant_fuzz
