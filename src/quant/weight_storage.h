// Buffers for decoded weights. Every load needs a fresh buffer, and a large fresh buffer
// costs a page fault per page on first touch; large buffers therefore come from an
// anonymous mapping on 2 MiB boundaries that asks for transparent huge pages (512 times
// fewer faults). Small ones come from the tensor library's allocator.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/base/error.h"
#include "platform/tensor/tensor.h"

namespace quant {

// An f32 storage of n elements, contents unspecified (not cleared). Errors: the tensor
// library's allocation error, or the OS error of the mapping. Thread-safe.
base::Result<std::shared_ptr<tensor::Storage>> allocate_weight_storage(size_t n);

}  // namespace quant
