// Added tokens: texts matched in the input before normalisation and the model see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/normalizer.h"
#include "platform/tokenizer/piece.h"
#include "platform/tokenizer/token_matcher.h"
#include "platform/tokenizer/vocab.h"

namespace tok {

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool single_word = false;  // only as a whole word (no word character on either side)
  bool lstrip = false;       // swallows the whitespace on its left
  bool rstrip = false;       // swallows the whitespace on its right
  bool normalized = true;    // matched in the normalised text rather than the raw input
  bool special = false;      // left out of decoding when special tokens are skipped
};

class AddedVocabulary {
 public:
  // Reads the "added_tokens" array (absent or null: none). Normalized tokens are matched in
  // their normalised form, so `normalizer` (may be null) is applied to them here.
  static base::Result<AddedVocabulary> from_json(const Json* list, const Normalizer* normalizer);

  // Cuts `text` into pieces: the added tokens, with the normalised text between them.
  base::Result<Pieces> split_and_normalize(std::string_view text,
                                           const Normalizer* normalizer) const;

  std::optional<uint32_t> token_to_id(std::string_view text) const;
  const std::string* id_to_token(uint32_t id) const;
  bool is_special(std::string_view text) const { return special_.contains(text); }
  const std::vector<AddedToken>& tokens() const { return tokens_; }

 private:
  // Appends the pieces of `piece` cut at the tokens found by `matcher` to `out`.
  void split_piece(const Piece& piece, const TokenMatcher& matcher, Pieces& out) const;

  std::vector<AddedToken> tokens_;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> ids_;
  std::unordered_map<uint32_t, std::string> contents_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> special_;
  TokenMatcher raw_;         // tokens with normalized = false
  TokenMatcher normalized_;  // tokens with normalized = true, in normalised form
};

}  // namespace tok
