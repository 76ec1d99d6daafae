// Decoding one tensor of the mapped model file into floats: the bounds walk over its blocks
// and the (optionally parallel) decode. LazyWeight::load wraps this with the shape and the
// tensor; it is separate so that it can be tested and measured on plain buffers.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "platform/base/error.h"
#include "quant/quant_model.h"

namespace quant {

// Writes the first out.size() values of tensor `info` of `file` into out; every position is
// written (decoded, or 0.0 where no code falls). out.size() must not exceed info.numel.
// Every block of the tensor is checked against the end of the file, also blocks whose values
// lie beyond out.size() and blocks beyond numel; raw (kind 0) tensors check all numel floats.
// Errors: a message naming the tensor (`name`) when its data runs past the end of the file.
// Large tensors are split over the worker pool's threads; the values and errors do not
// depend on the number of threads. Reads only `file`; thread-safe.
base::Status decode_tensor(std::span<const std::byte> file, const TensorInfo& info,
                           std::string_view name, std::span<float> out);

}  // namespace quant
