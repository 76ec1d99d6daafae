// The model step: one word of text to token ids (BPE, WordPiece, WordLevel, Unigram).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/description_reader.h"
#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/vocab.h"

namespace tok {

// Byte-pair encoding with optional byte fallback, unknown-token fusing, subword prefix and
// word suffix. Words are memoised in a bounded cache shared by all callers (mutex-guarded).
class BpeModel {
 public:
  static base::Result<BpeModel> from_json(const Json& json, BulkFields& bulk,
                                          std::string_view where);
  // Appends the ids of `word`. Fails when the unknown token is needed but not in the vocabulary.
  base::Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const;
  const Vocab& vocab() const { return vocab_; }

 private:
  struct Cache;
  struct Merge {
    uint32_t rank;
    uint32_t new_id;
  };
  base::Status read_merges(const Json& json, BulkFields& bulk, std::string_view where);
  base::Status add_merge(std::string_view a, std::string_view b, size_t rank,
                         std::string_view where);
  base::Status merge_word(std::string_view word, std::vector<uint32_t>& ids) const;
  void apply_merges(std::vector<uint32_t>& symbols) const;
  const Merge* find_merge(uint32_t a, uint32_t b) const {
    auto it = merges_.find((uint64_t{a} << 32) | b);
    return it == merges_.end() ? nullptr : &it->second;
  }

  Vocab vocab_;
  std::unordered_map<uint64_t, Merge> merges_;
  std::optional<std::string> unk_token_;
  std::optional<std::string> continuing_subword_prefix_;
  std::optional<std::string> end_of_word_suffix_;
  bool byte_fallback_ = false;
  bool fuse_unk_ = false;
  bool ignore_merges_ = false;
  std::array<int64_t, 256> byte_ids_{};  // id of "<0xXX>", or -1
  std::shared_ptr<Cache> cache_;
};

// Greedy longest-match-first subwords with a continuation prefix; a word it cannot cover
// becomes the unknown token.
struct WordPieceModel {
  Vocab vocab;
  std::string unk_token = "[UNK]";
  std::string continuing_subword_prefix = "##";
  uint64_t max_input_chars_per_word = 100;

  static base::Result<WordPieceModel> from_json(const Json& json, BulkFields& bulk,
                                                std::string_view where);
  base::Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const;
};

// Whole words looked up in the vocabulary, else the unknown token.
struct WordLevelModel {
  Vocab vocab;
  std::string unk_token = "<unk>";

  static base::Result<WordLevelModel> from_json(const Json& json, BulkFields& bulk,
                                                std::string_view where);
  base::Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const;
};

// The most probable segmentation under per-piece log-probabilities (Viterbi), with fused
// unknown pieces and optional byte fallback.
class UnigramModel {
 public:
  static base::Result<UnigramModel> from_json(const Json& json, std::string_view where);
  base::Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const;
  const Vocab& vocab() const { return vocab_; }

 private:
  struct TrieNode {
    std::vector<std::pair<uint8_t, uint32_t>> children;  // sorted by byte
    int64_t id = -1;
  };
  void insert(std::string_view piece, uint32_t id);

  Vocab vocab_;
  std::vector<double> scores_;
  std::vector<TrieNode> trie_;
  std::optional<uint32_t> unk_id_;
  bool byte_fallback_ = false;
  double min_score_ = 0;
};

// The "vocab" object of a model, from the tree or from the bulk fields.
base::Result<Vocab> model_vocab(const Json& json, BulkFields& bulk, std::string_view where);

struct Model {
  std::variant<BpeModel, WordPieceModel, WordLevelModel, UnigramModel> kind;

  // Builds the model of a "model" object, whose vocabulary and merges may have been read into
  // `bulk` instead (they are moved out of it); errors name the unknown type or faulty field.
  static base::Result<Model> from_json(const Json& json, BulkFields& bulk, std::string_view where);
  // Appends the ids of one pre-tokenized word.
  base::Status tokenize(std::string_view word, std::vector<uint32_t>& ids) const;
  const Vocab& vocab() const;
};

}  // namespace tok
