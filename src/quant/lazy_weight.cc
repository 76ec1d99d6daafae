// LazyWeight::load: look the tensor up, decode it straight from the mapping into a new
// buffer of the derived shape's size, and wrap that buffer as a tensor.
#include "quant/lazy_weight.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "kernels/kernel_set.h"
#include "quant/tensor_decode.h"

namespace quant {
namespace {

std::optional<size_t> element_count(const tensor::Shape& shape) {
  size_t n = 1;
  for (size_t d : shape) {
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

}  // namespace

LazyWeight::LazyWeight(std::string tensor_name, SharedModel model, config::LlamaConfig config,
                       tensor::Device device)
    : tensor_name_(std::move(tensor_name)),
      model_(std::move(model)),
      config_(std::move(config)),
      device_(device) {
  if (model_ != nullptr) entry_ = model_->find_entry(tensor_name_);
  const auto shape = tensor_shape_for_name(tensor_name_, config_);
  if (shape && !shape->empty() && shape->size() <= sizes_.size()) {
    rank_ = shape->size();
    std::copy(shape->begin(), shape->end(), sizes_.begin());
  }
}

base::Result<tensor::Shape> LazyWeight::shape() const {
  if (rank_ != 0) return tensor::Shape(sizes_.begin(), sizes_.begin() + rank_);
  return tensor_shape_for_name(tensor_name_, config_);
}

base::Result<tensor::Tensor> LazyWeight::load() const {
  if (entry_ == nullptr) return base::fail_message("Tensor not found");
  const TensorInfo* info = &entry_->info;
  const auto shape = this->shape();
  const std::optional<size_t> elements = shape ? element_count(*shape) : std::nullopt;
  if (!shape || !elements || *elements > info->numel) {
    // The data's own bounds are reported first, as a full decode would meet them first.
    TRY(decode_tensor(model_->bytes(), *info, tensor_name_, {}));
    if (!shape) return base::fail(shape.error());
    return base::fail_message(
        fmt::format("Tensor {} holds {} values, fewer than its shape {} needs", tensor_name_,
                    info->numel, tensor::shape_string(*shape)));
  }
  // Only the values the shape keeps need a buffer; decode_tensor writes every one of them
  // (zeros where no code falls), so the buffer need not be cleared first. The tensor
  // library reuses large buffers, so a load of a weight that was just dropped takes no new
  // page faults.
  auto storage = tensor::Storage::allocate(tensor::DType::kF32, *elements, /*zeroed=*/false);
  if (!storage)
    return base::fail(storage.error().with_context(fmt::format("Tensor {}", tensor_name_)));
  TRY(decode_tensor(model_->bytes(), *info, tensor_name_,
                    {static_cast<float*>((*storage)->data()), *elements}));
  TRY_ASSIGN(tensor::Tensor t, tensor::Tensor::from_storage(std::move(*storage), *shape));
  return t.to_device(device_);
}

void dequantize_2bit(std::span<const uint8_t> payload, std::span<float> out, float scale,
                     float min) {
  kernels::decoder_for_kind(kernels::active_set(), 2)(payload, out, scale, min);
}

void dequantize_4bit(std::span<const uint8_t> payload, std::span<float> out, float scale,
                     float min) {
  kernels::decoder_for_kind(kernels::active_set(), 4)(payload, out, scale, min);
}

void dequantize_8bit(std::span<const uint8_t> payload, std::span<float> out, float scale,
                     float min) {
  kernels::decoder_for_kind(kernels::active_set(), 8)(payload, out, scale, min);
}

}  // namespace quant
