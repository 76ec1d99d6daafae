// Generation: the audit record, the chat template, encoding, the ghost path and decoding.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/base/console.h"
#include "quenvale/engine.h"
#include "quenvale/rotary.h"
#include "quenvale_turbo/attention.h"
#include "vorix/audit_record.h"

namespace quenvale {

using tensor::Tensor;

// The extra context comes before the user turn, and only when it is present; an empty string still
// adds its header. The text ends on an open assistant turn, so the tokens the model produces next
// are the reply.
std::string format_chat_prompt(const std::optional<std::string>& extra_context,
                               std::string_view prompt) {
  std::string text;
  if (extra_context) text += "### EXTRA CONTEXT:\n" + *extra_context + "\n\n";
  text += "<|im_start|>user\n";
  text += prompt;
  text += "<|im_end|>\n<|im_start|>assistant\n";
  return text;
}

// Any of these ids ends generation on both paths, and the matching id is not kept in the answer.
bool is_stop_token(uint32_t id) {
  return id == 2 || id == 128001 || id == 151643 || id == 151645;
}

namespace {

// How many values are NaN: one branch-free pass that the compiler can vectorise.
size_t count_nan(const float* values, size_t n) {
  size_t count = 0;
  // NaN is the only value that is not equal to itself, so this test counts exactly the NaN values.
  // Adding 0 or 1 keeps the loop free of branches.
  for (size_t k = 0; k < n; ++k) count += values[k] != values[k] ? 1 : 0;
  return count;
}

// Refuses a row of logits that holds NaN. Rows of another element type are left to the
// argmax, which reports them.
base::Status check_no_nan(const Tensor& row, uint64_t step) {
  // Rows that are not f32, and empty rows, pass unchecked so that argmax_last reports its own
  // error for them.
  if (row.dtype() != tensor::DType::kF32 || row.numel() == 0) return {};
  TRY_ASSIGN(Tensor flat, row.contiguous());  // the last row of a product: no copy
  const float* values = static_cast<const float*>(flat.storage()->data()) + flat.offset();
  const size_t nans = count_nan(values, flat.numel());
  if (nans == 0) return {};
  return base::fail_message(
      fmt::format("NaN logits at step {} ({} of {}): the model gives no usable numbers", step, nans,
                  flat.numel()));
}

}  // namespace

// Trace for logits (1, 7, vocab): narrow keeps position 6 as (1, 1, vocab), squeeze(1) gives (1,
// vocab), argmax_last gives (1), and squeeze(0) leaves the scalar id. The NaN check runs before
// argmax, so a NaN row never yields a token.
base::Result<uint32_t> greedy_choice(const Tensor& logits, uint64_t step) {
  TRY_ASSIGN(size_t len, logits.dim(1));
  TRY_ASSIGN(Tensor last, logits.narrow(1, len - 1, 1));
  TRY_ASSIGN(Tensor row, last.squeeze(1));
  TRY(check_no_nan(row, step));
  TRY_ASSIGN(Tensor best, row.argmax_last());
  TRY_ASSIGN(Tensor scalar, best.squeeze(0));
  return scalar.to_scalar_u32();
}

base::Result<std::string> InferenceEngine::answer(std::string_view prompt, uint64_t max_tokens) {
  // The record holds the prompt text and is made before encoding. It carries the same action name
  // on the turbo path and the ghost path.
  vorix::AuditRecord audit = vorix::AuditRecord::create(
      actor_, "GhostInference", target_, nlohmann::json{{"prompt", std::string(prompt)}});
  if (parent_hash_) audit.set_parent(*parent_hash_);

  TRY_ASSIGN(std::vector<uint32_t> prompt_ids, encode_prompt(prompt));
  std::vector<uint32_t> kept;
  // The path depends only on whether a turbo state exists. Both paths return the kept ids without
  // the stop token.
  if (turbo_) {
    TRY_ASSIGN(kept, generate_turbo(prompt_ids, max_tokens));
  } else {
    TRY_ASSIGN(kept, generate_ghost(prompt_ids, max_tokens));
  }
  auto text = tokenizer_.decode(kept, /*skip_special_tokens=*/true);
  // A tokenizer error is passed on with its message only.
  if (!text) return base::fail_message(text.error().message());
  return std::move(*text);
}

// The tokenizer's own special tokens are added around the templated text, which already holds the
// chat markers.
base::Result<std::vector<uint32_t>> InferenceEngine::encode_prompt(std::string_view prompt) const {
  auto ids = tokenizer_.encode(format_chat_prompt(extra_context_, prompt),
                               /*add_special_tokens=*/true);
  if (!ids) return base::fail_message(ids.error().message());
  return std::move(*ids);
}

// Each step recomputes the whole sequence (1, L), so the cost of a step grows with L. When
// max_tokens is 0, no forward pass runs and the result is empty.
base::Result<std::vector<uint32_t>> InferenceEngine::generate_ghost(
    const std::vector<uint32_t>& prompt_ids, uint64_t max_tokens) const {
  base::out_line("🤖 Ghost Inference starting (no turbo)...");
  TRY_ASSIGN(Tensor ids, Tensor::from_u32(prompt_ids, {prompt_ids.size()}, device_));
  TRY_ASSIGN(Tensor sequence, ids.unsqueeze(0));
  std::vector<uint32_t> kept;
  for (uint64_t step = 0; step < max_tokens; ++step) {
    TRY_ASSIGN(Tensor logits, forward_ghost(sequence));
    TRY_ASSIGN(uint32_t token, greedy_choice(logits, step));
    // A stop token ends the loop before it is kept or appended, so it never reaches the sequence.
    if (is_stop_token(token)) {
      base::out_line(fmt::format("🛑 EOS token reached at step {}", step));
      break;
    }
    kept.push_back(token);
    // seq_len is the length before this token is appended: the prompt length plus step.
    base::out_line(fmt::format("🔢 Token {}: {} (seq_len={})", step, token, sequence.sizes()[1]));
    TRY_ASSIGN(Tensor next, Tensor::from_u32({token}, {1}, device_));
    TRY_ASSIGN(Tensor column, next.unsqueeze(0));
    TRY_ASSIGN(sequence, Tensor::cat(std::vector<Tensor>{sequence, column}, 1));
    // This prints at steps 0, 5, 10 and so on, reporting step + 1 tokens.
    if (step % 5 == 0) base::out_line(fmt::format("🔤 Generated {} tokens...", step + 1));
  }
  base::out_line(fmt::format("✅ Generation complete ({} tokens).", kept.size()));
  return kept;
}

base::Result<Tensor> InferenceEngine::embed(const Tensor& ids) const {
  // Only the rows the ids name are decoded.
  TRY_ASSIGN(Tensor flat, ids.flatten_all());
  TRY_ASSIGN(Tensor rows, embed_tokens_.rows(flat));
  // The ids are flattened first, so the rows come out as (n, hidden); the new leading axis then
  // gives (1, n, hidden).
  return rows.unsqueeze(0);
}

// One recompute-everything pass: embedding, every layer, final norm, output head.
base::Result<Tensor> InferenceEngine::forward_ghost(const Tensor& sequence) const {
  TRY_ASSIGN(Tensor x, embed(sequence));
  for (size_t i = 0; i < layers_.size(); ++i) {
    if (i % 10 == 0)
      base::out_line(fmt::format("👻 Ghost processing layer {}/{}...", i, layers_.size()));
    // Each layer's output is the next layer's input, in index order.
    TRY_ASSIGN(x, ghost_layer(layers_[i], x));
  }
  TRY_ASSIGN(Tensor normed, final_norm_.forward(x));
  return linear_forward(lm_head_, normed);
}

base::Result<Tensor> InferenceEngine::ghost_layer(const LayerWeights& layer,
                                                  const Tensor& x) const {
  TRY_ASSIGN(Tensor h, layer.input_layernorm.forward(x));
  TRY_ASSIGN(Tensor q, layer.q_proj.forward(h));
  TRY_ASSIGN(Tensor k, layer.k_proj.forward(h));
  TRY_ASSIGN(Tensor v, layer.v_proj.forward(h));
  // h must have exactly three dimensions; b and s are read from it.
  TRY_ASSIGN(auto dims, h.dims3());
  const size_t b = dims[0], s = dims[1];
  auto split_heads = [&](const Tensor& t, size_t heads) -> base::Result<Tensor> {
    TRY_ASSIGN(Tensor r, t.reshape({b, s, heads, layer.head_dim}));
    return r.transpose(1, 2);
  };
  TRY_ASSIGN(Tensor qh, split_heads(q, layer.num_heads));
  TRY_ASSIGN(Tensor kh, split_heads(k, layer.num_kv_heads));
  TRY_ASSIGN(Tensor vh, split_heads(v, layer.num_kv_heads));
  // The rotary tables turn q and k only; v keeps its values.
  TRY_ASSIGN(Tensor q_rot, apply_rotary_emb(qh, layer.rope_sin, layer.rope_cos));
  TRY_ASSIGN(Tensor k_rot, apply_rotary_emb(kh, layer.rope_sin, layer.rope_cos));
  // With no scale given, turbo_attention uses its own default. Causal masking lets each position
  // attend only to itself and to earlier positions.
  TRY_ASSIGN(Tensor a,
             turbo::turbo_attention(q_rot, k_rot, vh,
                                    turbo::AttentionConfig{.scale = std::nullopt, .causal = true}));
  TRY_ASSIGN(Tensor at, a.transpose(1, 2));
  TRY_ASSIGN(Tensor merged, at.reshape({b, s, layer.num_heads * layer.head_dim}));
  // The residual x is added inside the output projection; x1 then feeds both the second norm and
  // the MLP's residual.
  TRY_ASSIGN(Tensor x1, linear_forward_add(layer.o_proj, merged, x));
  TRY_ASSIGN(Tensor h2, layer.post_attention_layernorm.forward(x1));
  return layer.mlp.forward_add(h2, x1);
}

}  // namespace quenvale
