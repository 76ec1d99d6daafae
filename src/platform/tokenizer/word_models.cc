// WordPiece and WordLevel: vocabulary lookups of whole words or greedy subwords.
#include <fmt/format.h>

#include "platform/tokenizer/model.h"
#include "platform/tokenizer/text.h"

namespace tok {
namespace {

// Fails when the unknown token's text is not in the vocabulary, so a word needing it fails instead
// of being dropped.
base::Result<uint32_t> unk_id(const Vocab& vocab, const std::string& unk_token) {
  auto id = vocab.find(unk_token);
  if (!id) {
    return base::fail(
        error(fmt::format("the unknown token \"{}\" is not in the vocabulary", unk_token)));
  }
  return *id;
}

}  // namespace

// unk_token and continuing_subword_prefix keep their defaults when absent; 100 is the fallback for
// max_input_chars_per_word.
base::Result<WordPieceModel> WordPieceModel::from_json(const Json& json, BulkFields& bulk,
                                                       std::string_view where) {
  WordPieceModel m;
  TRY_ASSIGN(m.vocab, model_vocab(json, bulk, where));
  TRY_ASSIGN(auto unk, optional_string_field(json, "unk_token", where));
  if (unk) m.unk_token = *unk;
  TRY_ASSIGN(auto prefix, optional_string_field(json, "continuing_subword_prefix", where));
  if (prefix) m.continuing_subword_prefix = *prefix;
  TRY_ASSIGN(m.max_input_chars_per_word, uint_field(json, "max_input_chars_per_word", 100, where));
  return m;
}

// Counts characters by lead-byte length; a word longer than the limit becomes one unknown id
// without any vocabulary search.
base::Status WordPieceModel::tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  size_t chars = 0;
  for (size_t i = 0; i < word.size(); i += utf8_length(static_cast<unsigned char>(word[i])))
    ++chars;
  if (chars > max_input_chars_per_word) {
    TRY_ASSIGN(uint32_t unk, unk_id(vocab, unk_token));
    ids.push_back(unk);
    return {};
  }
  // Remembers where this word's ids begin so a failed word can be rolled back to a single unknown
  // id.
  size_t first = ids.size();
  std::string candidate;
  // Greedy longest match: tries the whole remainder, then shorter ones, with the prefix on every
  // piece but the first. Example with "play" and "##ing" in the vocabulary: "playing" shrinks to
  // "play", then "##ing" matches the rest.
  for (size_t start = 0; start < word.size();) {
    size_t end = word.size();
    std::optional<uint32_t> found;
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = continuing_subword_prefix;
      candidate.append(word.substr(start, end - start));
      if ((found = vocab.find(candidate))) break;
      // Drop the last character of the candidate.
      size_t cut = end - 1;
      while (cut > start && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) --cut;
      // Cutting back to a lead byte removes one whole character, never part of one.
      end = cut;
    }
    // No prefix of the remainder is in the vocabulary, so the pieces found so far are discarded
    // and the whole word becomes one unknown id.
    if (!found) {
      ids.resize(first);
      TRY_ASSIGN(uint32_t unk, unk_id(vocab, unk_token));
      ids.push_back(unk);
      return {};
    }
    ids.push_back(*found);
    start = end;
  }
  return {};
}

base::Result<WordLevelModel> WordLevelModel::from_json(const Json& json, BulkFields& bulk,
                                                       std::string_view where) {
  WordLevelModel m;
  TRY_ASSIGN(m.vocab, model_vocab(json, bulk, where));
  TRY_ASSIGN(auto unk, optional_string_field(json, "unk_token", where));
  if (unk) m.unk_token = *unk;
  return m;
}

// The whole word is looked up as one entry; anything else becomes the unknown id, or fails when
// that token is missing too.
base::Status WordLevelModel::tokenize(std::string_view word, std::vector<uint32_t>& ids) const {
  if (auto id = vocab.find(word)) {
    ids.push_back(*id);
    return {};
  }
  TRY_ASSIGN(uint32_t unk, unk_id(vocab, unk_token));
  ids.push_back(unk);
  return {};
}

}  // namespace tok
