// Several copies of one random TinyLlama-sized weight in one model file, so that products
// taking the next copy each time read their blocks from memory as a model's layers do.
#pragma once

#include <cstddef>
#include <vector>

#include "quant/lazy_weight.h"
#include "support/qvl_writer.h"

namespace quant_bench {

inline constexpr size_t kHidden = 2048, kIntermediate = 5632, kVocab = 32000;

struct Copies {
  qvl_testing::TempDir dir;
  quant::SharedModel model;
  std::vector<quant::LazyWeight> weights;
  size_t bytes_per_copy = 0;  // kind, counts and blocks of one copy
};

// The copies of a [rows, cols] weight in `coding`, together more than ten times a large
// last-level cache. One set is alive at a time: asking for another shape or coding drops
// the previous set, so the benchmarks of one shape and coding should run together.
const Copies& copies(size_t rows, size_t cols, qvl_testing::Coding coding);

}  // namespace quant_bench
