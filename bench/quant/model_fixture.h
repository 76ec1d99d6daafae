// One model file shared by the decoding benchmarks: a 5632 x 2048 tensor in each kind.
#pragma once

#include <memory>
#include <string>

#include "quant/quant_model.h"
#include "support/qvl_writer.h"

namespace quant_bench {

inline constexpr size_t kRows = 5632;
inline constexpr size_t kCols = 2048;

struct Fixture {
  qvl_testing::TempDir dir;
  quant::SharedModel model;
};

// "model.layers.0.mlp.up_proj.weight.<coding>": an up projection's shape is [5632, 2048]
// for hidden 2048 and intermediate 5632, whatever follows in the name.
std::string tensor_name(qvl_testing::Coding coding);
// Built on first use (a few seconds), kept for the process.
const Fixture& fixture();

}  // namespace quant_bench
