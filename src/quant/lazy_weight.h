// Weight handles that dequantise their tensor from the model file on every use, the block
// decoders, and the rule that derives a tensor's shape from its name.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config/llama_config.h"
#include "platform/base/error.h"
#include "platform/tensor/tensor.h"
#include "quant/quant_model.h"
#include "quant/weight_view.h"

namespace quant {

// Names one tensor of an open model file. Building one reads none of the tensor's data: it
// finds the tensor's index entry and derives its shape once (the index and the configuration
// never change); load() decodes the tensor afresh each time and keeps no values. Loads only
// read shared immutable state, so concurrent loads are safe.
class LazyWeight {
 public:
  LazyWeight(std::string tensor_name, SharedModel model, config::LlamaConfig config,
             tensor::Device device);

  // A new f32 tensor of the shape tensor_shape_for_name gives. Errors: "Tensor not found",
  // data past the end of the model file, no attention heads, a shape larger than the
  // tensor's values, an allocation failure, or the tensor library's error.
  base::Result<tensor::Tensor> load() const;

  // The weight checked exactly as load() checks it (the same errors), ready to multiply: read
  // in place from its blocks when they form one chain of full, equal blocks inside the file,
  // the last perhaps shorter (or raw floats), else decoded. Nothing is decoded for the
  // in-place case.
  base::Result<WeightView> view() const;

  // Rows `ids` of this weight: load().embedding(ids), with only the named rows decoded when
  // the weight is read in place. The same errors as that lookup.
  base::Result<tensor::Tensor> rows(const tensor::Tensor& ids) const;

  const std::string& tensor_name() const { return tensor_name_; }
  const SharedModel& model() const { return model_; }
  const config::LlamaConfig& config() const { return config_; }

 private:
  // The shape tensor_shape_for_name gives for this name and configuration.
  base::Result<tensor::Shape> shape() const;

  std::string tensor_name_;
  SharedModel model_;
  config::LlamaConfig config_;
  tensor::Device device_;
  const QuantModel::Entry* entry_ = nullptr;  // the name's index entry, or none
  // The derived shape, held in place (it has one or two sizes) when its derivation succeeds;
  // a failing one is derived again, for its error, at each use.
  std::array<size_t, 2> sizes_{};
  size_t rank_ = 0;  // 0: not held
};

// [vocab, hidden], [hidden], [kv_dim], [kv_dim, hidden], [hidden, hidden],
// [intermediate, hidden], [hidden, intermediate] or [0], by the first matching name rule.
// Errors only for zero attention heads when a k/v rule is reached.
base::Result<tensor::Shape> tensor_shape_for_name(std::string_view name,
                                                  const config::LlamaConfig& config);

// Block decoders: write min(out.size(), codes in payload) values (c * scale) + min, the
// multiply and the add rounded separately. out.size() is the block's count (<= 256).
void dequantize_2bit(std::span<const uint8_t> payload, std::span<float> out, float scale,
                     float min);
void dequantize_4bit(std::span<const uint8_t> payload, std::span<float> out, float scale,
                     float min);
void dequantize_8bit(std::span<const uint8_t> payload, std::span<float> out, float scale,
                     float min);

}  // namespace quant
