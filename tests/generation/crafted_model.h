// Hand-crafted fixture models whose greedy choices are known in advance. Every attention and
// feed-forward weight is zero, so no layer changes the residual stream, and every norm weight
// is one: the logits of a position depend only on its own token's embedding row and the
// output head. Embedding rows are one-hot, one dimension per token with a transition of its
// own (dimension 0 for all other tokens), and the output head row of each chosen id holds a
// one in that dimension: the token after t is then known from t alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/qvl_writer.h"

namespace generation_testing {

// The ids chosen after `from` (nullopt: after any token without a transition of its own).
// Several ids tie for the largest logit, so the lowest of them is the greedy choice; with
// no transition for a token every logit is zero and id 0 wins.
struct Transition {
  std::optional<uint32_t> from;
  std::vector<uint32_t> to;
};

// Writes dir/name (raw floats) and dir/config.json. Needs sizes.hidden greater than the
// number of transitions with a `from`. Returns the model path (empty on a write failure).
// `skip` names a tensor left out of the file.
std::string write_chain_model(const qvl_testing::TempDir& dir, const std::string& name,
                              const qvl_testing::ModelSizes& sizes,
                              const std::vector<Transition>& transitions,
                              const std::string& skip = "");

// A block of a chain model's tensor whose scale is NaN: the tensor is written in 8-bit codes
// and every value of block `block` (256 values a block) decodes to NaN.
struct NanBlock {
  std::string tensor;
  size_t block = 0;
};

// write_chain_model with one NaN block.
std::string write_chain_model_with_nan_block(const qvl_testing::TempDir& dir,
                                             const std::string& name,
                                             const qvl_testing::ModelSizes& sizes,
                                             const std::vector<Transition>& transitions,
                                             const NanBlock& nan_block);

// A fresh directory whose path holds no model-size word ("3b", "7b", ...): a random
// directory name could otherwise pick a preset instead of the config.json beside the model.
std::unique_ptr<qvl_testing::TempDir> model_dir();

// A raw tensor of `numel` zeros whose values are a hole: a sparse file costs no disk space.
void add_zero_tensor(qvl_testing::QvlBuilder& builder, const std::string& name, uint64_t numel);

}  // namespace generation_testing
