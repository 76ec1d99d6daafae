// A token vocabulary: text to id and back, in flat open-addressing tables (the largest real
// vocabularies hold hundreds of thousands of entries, looked up for every character encoded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/tokenizer/json_fields.h"

namespace tok {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Vocab {
 public:
  // Reads a {"token": id, ...} object.
  static base::Result<Vocab> from_json(const Json& object, std::string_view where);

  // Takes (text, id) entries in file order.
  static Vocab from_entries(std::vector<std::pair<std::string, uint32_t>> entries);

  // Adds one entry. A text given twice keeps the later id; an id given twice answers with the
  // first text.
  void add(std::string_view text, uint32_t id);

  std::optional<uint32_t> find(std::string_view text) const;
  std::optional<std::string_view> token(uint32_t id) const;
  // The number of distinct texts.
  size_t size() const { return entry_ids_.size(); }
  // The byte length of the longest entry.
  size_t longest() const { return longest_; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  std::string_view text_of(uint32_t entry) const {
    return std::string_view(arena_).substr(offsets_[entry], offsets_[entry + 1] - offsets_[entry]);
  }
  int64_t find_entry(std::string_view text, uint64_t hash) const;
  void grow();
  void set_entry_of_id(uint32_t id, uint32_t entry);

  std::string arena_;                 // all texts back to back
  std::vector<uint32_t> offsets_{0};  // entry e spans arena_[offsets_[e], offsets_[e + 1])
  std::vector<uint32_t> entry_ids_;   // the id of each entry
  std::vector<uint32_t> entry_hash_;  // the upper hash bits of each entry, for regrowing
  std::vector<uint64_t> slots_;       // (upper hash bits << 32) | (entry + 1); 0 is empty
  std::vector<uint32_t> dense_ids_;   // entry of each small id, or kNone
  std::unordered_map<uint32_t, uint32_t> sparse_ids_;  // entry of ids too large for dense_ids_
  size_t longest_ = 0;
};

// Merge ranks keyed by a pair of ids, in one flat open-addressing table.
class PairTable {
 public:
  struct Value {
    uint32_t rank;
    uint32_t new_id;
  };
  void reserve(size_t n);
  // Sets the value of (a, b), replacing an earlier one.
  void insert_or_assign(uint32_t a, uint32_t b, Value v);
  const Value* find(uint32_t a, uint32_t b) const;

 private:
  struct Slot {
    uint64_t key;
    Value value;
    bool used;
  };
  static uint64_t mix(uint64_t key) {
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdull;
    key ^= key >> 33;
    return key;
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace tok
