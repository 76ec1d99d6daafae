// LazyWeight::view and LazyWeight::rows, and the products of a weight view.
#include "quant/weight_view.h"

#include <utility>

#include "kernels/coding.h"
#include "quant/block_product.h"
#include "quant/lazy_weight.h"

namespace quant {

using tensor::Tensor;

namespace {

constexpr uint64_t kBlockHeaderBytes = detail::kBlockHeaderBytes;

// The first value of a contiguous f32 tensor; a new tensor's storage is its own to fill.
float* f32_data(const Tensor& t) {
  return static_cast<float*>(t.storage()->data()) + t.offset();
}

base::Result<Tensor> new_f32(tensor::Shape shape, size_t n) {
  TRY_ASSIGN(auto storage, tensor::Storage::allocate(tensor::DType::kF32, n, /*zeroed=*/false));
  return Tensor::from_storage(std::move(storage), std::move(shape));
}

// The output shape of x times a weight with `rows` rows: x's shape with the last size
// replaced.
tensor::Shape product_shape(const Tensor& x, size_t rows) {
  tensor::Shape shape = x.sizes();
  shape.back() = rows;
  return shape;
}

// Codes that `payload` bytes of a block hold.
uint64_t codes_in(uint64_t payload, int bits) {
  return payload * kernels::codes_per_byte(bits);
}

// The weight as a matrix read in place, when its file data allows it: the raw floats, or the
// blocks the matrix uses lie inside the file, all but the last of them with the first
// block's payload length, holding a full block of codes, and the last holding the codes the
// matrix takes from it (the writer makes a tensor's last block short).
std::optional<kernels::BlockMatrix> in_place(const QuantModel& model, const QuantModel::Entry& e,
                                             size_t rows, size_t cols) {
  const TensorInfo& info = e.info;
  const std::span<const std::byte> file = model.bytes();
  const auto* base = reinterpret_cast<const uint8_t*>(file.data());
  const int bits = kernels::coding_of_kind(info.kind).bits;
  if (bits == 32) {
    const uint64_t first = info.data_offset + kBlockHeaderBytes;
    if (info.numel == 0 || first + uint64_t{4} * info.numel > file.size()) return std::nullopt;
    return kernels::BlockMatrix{
        .base = base + first, .stride = 0, .bits = 32, .rows = rows, .cols = cols};
  }
  const BlockChain& chain = e.chain;
  const uint64_t values = uint64_t{rows} * cols;
  const uint64_t used = (values + kernels::kBlockValues - 1) / kernels::kBlockValues;
  if (!chain.in_file || used > info.num_blocks || chain.leading < used - 1) return std::nullopt;
  if (used > 1 && codes_in(chain.payload_len, bits) < kernels::kBlockValues) return std::nullopt;
  // Block used - 1: one of the leading blocks, or the chain's last.
  uint64_t last = chain.payload_len;
  if (chain.leading < used) {
    if (used != info.num_blocks) return std::nullopt;
    last = chain.last_payload_len;
  }
  if (codes_in(last, bits) < values - (used - 1) * kernels::kBlockValues) return std::nullopt;
  return kernels::BlockMatrix{.base = base + info.data_offset,
                              .stride = kBlockHeaderBytes + chain.payload_len,
                              .bits = bits,
                              .rows = rows,
                              .cols = cols,
                              .last_payload = last == chain.payload_len ? 0 : last};
}

}  // namespace

base::Result<Tensor> multiply_decoded_t(const Tensor& w, const Tensor& x) {
  TRY_ASSIGN(Tensor wt, w.t());
  if (x.rank() != 3) return x.matmul(wt);
  TRY_ASSIGN(auto dims, x.dims3());
  const auto [b, s, h] = dims;
  TRY_ASSIGN(size_t out, wt.dim(1));
  TRY_ASSIGN(Tensor rows, x.reshape({b * s, h}));
  TRY_ASSIGN(Tensor product, rows.matmul(wt));
  return product.reshape({b, s, out});
}

base::Result<WeightView> LazyWeight::view() const {
  const QuantModel::Entry* entry = entry_;
  if (entry != nullptr) {
    const auto shape = this->shape();
    if (shape && shape->size() == 2 && (*shape)[0] != 0 && (*shape)[1] != 0 &&
        uint64_t{(*shape)[0]} * (*shape)[1] <= entry->info.numel) {
      if (auto blocks = in_place(*model_, *entry, (*shape)[0], (*shape)[1])) {
        return WeightView(*this, *blocks);
      }
    }
  }
  TRY_ASSIGN(Tensor decoded, load());  // every other case, and every error, as load() has it
  return WeightView(*this, std::move(decoded));
}

base::Result<Tensor> LazyWeight::rows(const Tensor& ids) const {
  TRY_ASSIGN(WeightView v, view());
  if (v.blocks_ && ids.rank() == 1 && ids.dtype() == tensor::DType::kU32) {
    TRY_ASSIGN(std::vector<uint32_t> wanted, ids.to_vec_u32());
    const kernels::BlockMatrix& w = *v.blocks_;
    bool in_range = true;
    for (uint32_t id : wanted) in_range = in_range && id < w.rows;
    if (in_range) {
      TRY_ASSIGN(Tensor out, new_f32({wanted.size(), w.cols}, wanted.size() * w.cols));
      detail::gather_rows(w, wanted, f32_data(out));
      return out;
    }
  }
  // Ids past the table, or a weight that is not a plain matrix: the lookup's own errors.
  TRY_ASSIGN(Tensor table, v.decoded_ ? *v.decoded_ : load());
  return table.embedding(ids);
}

bool WeightView::takes_in_place(const Tensor& x) const {
  if (!blocks_ || x.dtype() != tensor::DType::kF32 || (x.rank() != 2 && x.rank() != 3)) {
    return false;
  }
  return x.sizes().back() == blocks_->cols && x.numel() != 0;
}

base::Result<Tensor> WeightView::multiply_t(const Tensor& x) const {
  const WeightView* self = this;
  TRY_ASSIGN(std::vector<Tensor> out, multiply_t_all({&self, 1}, x));
  return std::move(out.front());
}

base::Result<std::vector<Tensor>> WeightView::multiply_t_all(
    std::span<const WeightView* const> views, const Tensor& x) {
  std::vector<Tensor> out;
  bool all_in_place = true;
  for (const WeightView* v : views) all_in_place = all_in_place && v->takes_in_place(x);
  if (!all_in_place) {
    for (const WeightView* v : views) {
      if (v->decoded_) {
        TRY_ASSIGN(Tensor y, multiply_decoded_t(*v->decoded_, x));
        out.push_back(std::move(y));
      } else {  // an input the blocks cannot take in place: the decoded weight's product
        TRY_ASSIGN(Tensor w, v->weight_->load());
        TRY_ASSIGN(Tensor y, multiply_decoded_t(w, x));
        out.push_back(std::move(y));
      }
    }
    return out;
  }
  TRY_ASSIGN(Tensor xc, x.contiguous());
  const size_t m = xc.numel() / xc.sizes().back();
  std::vector<detail::ProductPart> parts;
  for (const WeightView* v : views) {
    TRY_ASSIGN(Tensor y, new_f32(product_shape(xc, v->blocks_->rows), m * v->blocks_->rows));
    parts.push_back({*v->blocks_, f32_data(y)});
    out.push_back(std::move(y));
  }
  TRY(detail::multiply(parts, f32_data(xc), m));
  return out;
}

size_t WeightView::rows() const {
  if (blocks_) return blocks_->rows;
  return decoded_->rank() == 0 ? 0 : decoded_->sizes().front();
}

base::Result<std::vector<Tensor>> WeightView::multiply_t_fused(
    std::span<const WeightView* const> views, const Tensor& x, const Epilogue& epilogue) {
  for (const WeightView* v : views) {
    if (!v->takes_in_place(x))
      return base::fail_message("A fused weight product needs weights read in place");
  }
  TRY_ASSIGN(Tensor xc, x.contiguous());
  const size_t m = xc.numel() / xc.sizes().back();
  std::vector<Tensor> out;
  std::vector<detail::ProductPart> parts;
  std::vector<float*> y;
  for (const WeightView* v : views) {
    TRY_ASSIGN(Tensor t, new_f32(product_shape(xc, v->blocks_->rows), m * v->blocks_->rows));
    parts.push_back({*v->blocks_, f32_data(t)});
    y.push_back(f32_data(t));
    out.push_back(std::move(t));
  }
  struct Bridge {
    const Epilogue* epilogue;
    std::span<float* const> y;
  } bridge{&epilogue, y};
  const detail::RowsDone done{
      .rows_done =
          [](void* context, size_t v, size_t r0, size_t r1) {
            const auto* b = static_cast<const Bridge*>(context);
            if (b->epilogue->rows_done != nullptr)
              b->epilogue->rows_done(b->epilogue->context, b->y, v, r0, r1);
          },
      .context = &bridge,
      .side_by_side = epilogue.side_by_side,
  };
  TRY(detail::multiply(parts, f32_data(xc), m, done));
  return out;
}

}  // namespace quant
