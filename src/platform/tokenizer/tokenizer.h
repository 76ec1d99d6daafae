// A tokenizer built from a `tokenizer.json` description: text to token ids and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace tok {

// Encoding runs the description's pipeline: added tokens are cut out first, then the text
// between them is normalised, pre-tokenized into words and turned into ids by the model; the
// post-processor adds its special tokens; truncation and padding apply only when the
// description configures them. Decoding maps ids to token texts and runs the decoder chain.
//
// All methods are const and safe to call from several threads at once. Every failure is a
// kTokenizer error whose message says what went wrong and where.
class Tokenizer {
 public:
  // Builds the tokenizer from the text of a description. Fails on invalid JSON ("invalid JSON
  // at line L, column C: ..."), on an unknown component type (naming it and where it sits),
  // on a missing or mistyped field, and on a pattern that does not compile (with Oniguruma's
  // message).
  static base::Result<Tokenizer> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of `text`, with the post-processor's special tokens when `add_special_tokens`.
  // Fails when `text` is not valid UTF-8 (saying where), when the model needs an unknown token
  // its vocabulary lacks, or when a pattern search fails.
  base::Result<std::vector<uint32_t>> encode(std::string_view text, bool add_special_tokens) const;

  // The text of `ids`; special tokens are left out when `skip_special_tokens`. Ids that are
  // neither in the vocabulary nor added tokens are dropped. The result is valid UTF-8.
  base::Result<std::string> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  // The id of a token text (added tokens first, then the model's vocabulary).
  std::optional<uint32_t> token_to_id(std::string_view token) const;
  // The text of a token id (added tokens first, then the model's vocabulary).
  std::optional<std::string> id_to_token(uint32_t id) const;
  // The number of distinct token ids: the model's vocabulary and the added tokens outside it.
  size_t vocab_size() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tok
