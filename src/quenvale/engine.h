// The inference engine: everything needed to answer prompts, built once per run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/llama_config.h"
#include "platform/base/error.h"
#include "platform/tensor/tensor.h"
#include "platform/tokenizer/tokenizer.h"
#include "quant/lazy_weight.h"
#include "quant/quant_model.h"
#include "quenvale/layers.h"
#include "quenvale/rotary.h"
#include "quenvale_turbo/turbo_state.h"
#include "quibe/pool_manager.h"

namespace quenvale {

// Members are declared in the reverse of their teardown order: the destructor first returns
// the allocation, then config, tokenizer, the weight handles, the model file (after every
// weight handle), the turbo state, the audit texts and last the pool manager go.
// Not copyable, not movable: create() hands out a unique_ptr. Not thread-safe.
class InferenceEngine {
 public:
  // Builds the engine, printing its start-up lines. Errors: the tokenizer's, the hub
  // client's, the configuration source's, an unusable configuration value (see
  // config::check_usable_values), the model file's and the layer weights' errors;
  // "out of memory while starting the engine" when an allocation fails.
  static base::Result<std::unique_ptr<InferenceEngine>> create(
      std::optional<uint64_t> gpu_index, std::shared_ptr<quibe::PoolManager> pool_manager,
      std::optional<std::string> model_path, std::optional<std::string> tokenizer_path);

  // Answers one prompt with at most max_tokens new tokens, greedily; the turbo path when the
  // engine holds a turbo state, else the ghost path. Errors: the tokenizer's message, a
  // weight load's or the tensor library's error, unchanged; logits holding NaN (see
  // greedy_choice); "out of memory while generating" when an allocation fails.
  base::Result<std::string> generate(std::string_view prompt, uint64_t max_tokens);

  // The logits (1, n, vocab) of the new token ids against the turbo caches, appending their
  // keys and values. Requires a turbo state.
  base::Result<tensor::Tensor> forward_turbo(const tensor::Tensor& ids,
                                             turbo::TurboState& state) const;

  // The logits (1, L, vocab) of a (1, L) id sequence, recomputed through every layer.
  base::Result<tensor::Tensor> forward_ghost(const tensor::Tensor& sequence) const;

  InferenceEngine(const InferenceEngine&) = delete;
  InferenceEngine& operator=(const InferenceEngine&) = delete;
  ~InferenceEngine();

  const config::ModelConfig& config() const { return config_; }
  const std::optional<quibe::AllocationId>& allocation_id() const { return allocation_id_; }
  bool has_turbo() const { return turbo_.has_value(); }

 private:
  // Everything construction settles, handed to the record in one piece.
  struct Parts {
    config::ModelConfig config;
    tok::Tokenizer tokenizer;
    quant::LazyWeight embed_tokens;
    std::vector<LayerWeights> layers;
    LazyRmsNorm final_norm;
    quant::LazyWeight lm_head;
    quant::SharedModel model;
    std::optional<turbo::TurboState> turbo;
    std::shared_ptr<quibe::PoolManager> pool_manager;
    std::optional<quibe::AllocationId> allocation_id;
    tensor::Device device;
  };
  explicit InferenceEngine(Parts parts);
  // create() and generate() without their guard against allocation failures.
  static base::Result<std::unique_ptr<InferenceEngine>> build(
      std::optional<uint64_t> gpu_index, std::shared_ptr<quibe::PoolManager> pool_manager,
      std::optional<std::string> model_path, std::optional<std::string> tokenizer_path);
  base::Result<std::string> answer(std::string_view prompt, uint64_t max_tokens);
  base::Result<std::vector<uint32_t>> encode_prompt(std::string_view prompt) const;
  // Embedding rows of the flattened ids, with a leading batch axis: (1, n, hidden).
  base::Result<tensor::Tensor> embed(const tensor::Tensor& ids) const;
  base::Result<std::vector<uint32_t>> generate_ghost(const std::vector<uint32_t>& prompt_ids,
                                                     uint64_t max_tokens) const;
  base::Result<std::vector<uint32_t>> generate_turbo(const std::vector<uint32_t>& prompt_ids,
                                                     uint64_t max_tokens);
  base::Result<tensor::Tensor> ghost_layer(const LayerWeights& layer,
                                           const tensor::Tensor& x) const;
  // forward_turbo with the logits of the last `logit_rows` rows only (all when fewer).
  base::Result<tensor::Tensor> turbo_pass(const tensor::Tensor& ids, turbo::TurboState& state,
                                          size_t logit_rows) const;
  base::Result<tensor::Tensor> turbo_layer(const LayerWeights& layer, const tensor::Tensor& x,
                                           turbo::TurboState& state, float scale,
                                           RotaryAnglesCache& rotary) const;
  // Takes the normed input by value and lets it go once the projections are made.
  base::Result<tensor::Tensor> turbo_attention_block(const LayerWeights& layer,
                                                     tensor::Tensor normed,
                                                     turbo::TurboState& state, float scale,
                                                     const tensor::Tensor& residual,
                                                     RotaryAnglesCache& rotary) const;

  std::shared_ptr<quibe::PoolManager> pool_manager_;
  std::string actor_;
  std::string target_;
  std::optional<std::string> parent_hash_;
  std::optional<std::string> extra_context_;
  std::optional<turbo::TurboState> turbo_;
  quant::SharedModel model_;
  quant::LazyWeight lm_head_;
  LazyRmsNorm final_norm_;
  std::vector<LayerWeights> layers_;
  quant::LazyWeight embed_tokens_;
  tok::Tokenizer tokenizer_;
  config::ModelConfig config_;
  std::optional<quibe::AllocationId> allocation_id_;
  tensor::Device device_;
};

// The chat template around a prompt, with an optional extra context before it.
std::string format_chat_prompt(const std::optional<std::string>& extra_context,
                               std::string_view prompt);

// The tokenizer from a local tokenizer.json, or from the hub repository chosen by words in
// the model path. Reading or parsing failures carry the underlying message.
base::Result<tok::Tokenizer> load_tokenizer(const std::optional<std::string>& tokenizer_path,
                                            const std::optional<std::string>& model_path);

// The greedy token of the last position of (1, L, vocab) logits: the lowest index among
// equal largest values. A last position holding NaN logits is an error naming `step` and
// how many of them are NaN: such a model gives no usable numbers.
base::Result<uint32_t> greedy_choice(const tensor::Tensor& logits, uint64_t step);

// The fixed stop set of both generation paths: 2, 128001, 151643 and 151645.
bool is_stop_token(uint32_t id);

}  // namespace quenvale
