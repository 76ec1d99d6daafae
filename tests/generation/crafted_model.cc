// One-hot chain models and sparse zero tensors for the generation tests.
#include "crafted_model.h"

#include <fstream>
#include <limits>
#include <map>
#include <regex>

#include "engine_fixture.h"

namespace generation_testing {

using qvl_testing::ModelSizes;

namespace {

// The chain model's tensors; `skip` is left out, `nan_block` (when it names a tensor) is
// written in 8-bit codes with one block's scale NaN, everything else as raw floats.
std::string write_chain(const qvl_testing::TempDir& dir, const std::string& name,
                        const ModelSizes& sizes, const std::vector<Transition>& transitions,
                        const std::string& skip, const NanBlock& nan_block) {
  // Dimension 0 belongs to every token without a transition of its own.
  std::map<uint32_t, size_t> dim_of;
  // Each distinct `from` gets the next dimension from 1 in order of first appearance, and a
  // repeated `from` keeps its first one. kTheAStop maps 265 to 1 and 261 to 2. Transitions without
  // `from` take no dimension.
  for (const Transition& t : transitions) {
    if (t.from && !dim_of.contains(*t.from)) dim_of.emplace(*t.from, dim_of.size() + 1);
  }
  // Dimensions 0..dim_of.size() must fit in the hidden width, so two own transitions need a width
  // of at least 3; otherwise the empty path reports failure.
  if (dim_of.size() >= sizes.hidden) return {};
  const size_t h = sizes.hidden;
  // size_t{...} makes the vocab-times-width product in size_t rather than in the 32-bit type.
  std::vector<float> embedding(size_t{sizes.vocab} * h, 0.0f);
  for (uint32_t id = 0; id < sizes.vocab; ++id) {
    auto own = dim_of.find(id);
    embedding[id * h + (own == dim_of.end() ? 0 : own->second)] = 1.0f;
  }
  std::vector<float> lm_head(size_t{sizes.vocab} * h, 0.0f);
  for (const Transition& t : transitions) {
    // A transition without `from` writes column 0, which decides the choice for every token
    // without its own dimension. Several `to` ids in one transition give equal logits.
    const size_t dim = t.from ? dim_of.at(*t.from) : 0;
    for (uint32_t to : t.to) lm_head[to * h + dim] = 1.0f;
  }

  qvl_testing::QvlBuilder builder;
  // Only the names and sizes of the generated tensors are used; every value is replaced below.
  for (qvl_testing::FixtureTensor& t : qvl_testing::random_model_tensors(sizes, 1)) {
    if (t.name == skip) continue;
    if (t.name == "model.embed_tokens.weight") {
      t.values = embedding;
    } else if (t.name == "lm_head.weight") {
      t.values = lm_head;
    } else {
      // Norm weights of one and all other weights of zero leave the residual stream untouched, so
      // only the embedding and output head decide the logits.
      const bool norm = t.name.ends_with("layernorm.weight") || t.name == "model.norm.weight";
      std::fill(t.values.begin(), t.values.end(), norm ? 1.0f : 0.0f);
    }
    if (t.name != nan_block.tensor) {
      builder.tensor(t.name, qvl::Coding::kRaw, t.values);
      continue;
    }
    auto blocks = qvl::quantize(t.values, qvl::Coding::k8Bit);
    // A failed quantization or a block index past the tensor's block count gives the empty path.
    if (!blocks || nan_block.block >= blocks->size()) return {};
    // The record states coding, block count and element count before its blocks follow.
    builder.record(t.name, static_cast<uint8_t>(qvl::Coding::k8Bit),
                   static_cast<uint32_t>(blocks->size()), static_cast<uint32_t>(t.values.size()));
    for (size_t b = 0; b < blocks->size(); ++b) {
      const qvl::QuantBlock& block = (*blocks)[b];
      // Only the chosen block's scale becomes NaN; its min and packed codes stay as quantized.
      const float scale =
          b == nan_block.block ? std::numeric_limits<float>::quiet_NaN() : block.scale;
      builder.block(scale, block.min, qvl::pack_codes(block.codes, 8));
    }
  }
  const std::string path = dir.file(name);
  if (!builder.write(path)) return {};
  // config.json is written only after the model file was written successfully.
  std::ofstream(dir.file("config.json")) << engine_testing::config_json_for(sizes);
  return path;
}

}  // namespace

std::string write_chain_model(const qvl_testing::TempDir& dir, const std::string& name,
                              const ModelSizes& sizes, const std::vector<Transition>& transitions,
                              const std::string& skip) {
  return write_chain(dir, name, sizes, transitions, skip, NanBlock{});
}

std::string write_chain_model_with_nan_block(const qvl_testing::TempDir& dir,
                                             const std::string& name, const ModelSizes& sizes,
                                             const std::vector<Transition>& transitions,
                                             const NanBlock& nan_block) {
  return write_chain(dir, name, sizes, transitions, "", nan_block);
}

std::unique_ptr<qvl_testing::TempDir> model_dir() {
  const std::regex size_word("[0-9]b|llama|qwen|valequen|dellmora");
  auto dir = std::make_unique<qvl_testing::TempDir>();
  // A few tries: a TMPDIR that itself holds such a word fails the tests visibly instead.
  for (int attempt = 0; attempt < 100 && std::regex_search(dir->path(), size_word); ++attempt) {
    dir = std::make_unique<qvl_testing::TempDir>();
  }
  return dir;
}

void add_zero_tensor(qvl_testing::QvlBuilder& builder, const std::string& name, uint64_t numel) {
  // One raw block of numel*4 bytes, so 1024 zeros span 4096 bytes that the hole leaves unwritten.
  builder.record(name, static_cast<uint8_t>(qvl::Coding::kRaw), 1, static_cast<uint32_t>(numel))
      .block_header(0.0f, 0.0f, static_cast<uint32_t>(numel * sizeof(float)))
      .hole(numel * sizeof(float));
}

}  // namespace generation_testing
